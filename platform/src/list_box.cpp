/*
 * Runs a list box as a Qt list view that is driven by LB_* messages. ListBox::Message turns the
 * numbers and pointers of a message into calls on the model and the selection. ListModel keeps its
 * items in an ordered tree, so a row is an item's rank there and is never stored. Selection
 * changes and double clicks leave through notify_, while selecting_ mutes the changes that
 * LB_SETCURSEL makes itself.
 */
#include "list_box.h"

#include <QItemSelectionModel>

#include <climits>
#include <cstring>

namespace platform {

QString ItemText(const char *bytes) {
    return QString::fromLatin1(bytes, static_cast<qsizetype>(std::strlen(bytes)));
}

// Gives back exactly the bytes that ItemText read, as each became the character of the same value.
QByteArray ItemBytes(const QString &text) { return text.toLatin1(); }

bool ListModel::ItemOrder::operator()(const Item &a, const Item &b) const {
    if (sorted) {
        int order = QString::compare(a.text, b.text, Qt::CaseInsensitive);
        if (order == 0) {
            order = QString::compare(a.text, b.text, Qt::CaseSensitive);
        }
        if (order != 0) {
            return order < 0;
        }
    }
    // Serials differ, so no two items compare equal; the tree holds unique keys and would
    // otherwise drop a repeated text. Adding "b", "a", "A", "A" to a sorted list gives "A", "A",
    // "a", "b".
    return a.serial < b.serial;
}

ListModel::ListModel(bool sorted, QObject *parent)
    : QAbstractListModel(parent), items_(ItemOrder{sorted}) {}

int ListModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant ListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || role != Qt::DisplayRole) {
        return {};
    }
    return At(index.row());
}

int ListModel::Add(const QString &text) {
    // Rows are ints, so the count must stay within INT_MAX for rowCount's cast to hold.
    if (items_.size() >= static_cast<std::size_t>(INT_MAX)) {
        return -1;
    }
    Item item{text, nextSerial_++};
    // The new item's row is the number of items before it.
    int row = static_cast<int>(items_.order_of_key(item));
    // Qt needs the row announced before the tree changes. With "a" and "c" in a sorted list, "b"
    // is announced as row 1.
    beginInsertRows(QModelIndex(), row, row);
    items_.insert(std::move(item));
    endInsertRows();
    return row;
}

const QString &ListModel::At(int row) const {
    return items_.find_by_order(static_cast<std::size_t>(row))->text;
}

ListBox::ListBox(DWORD style, QWidget *parent, std::function<void(int)> notify)
    : QListView(parent), model_(new ListModel((style & LBS_SORT) != 0, this)),
      notify_(std::move(notify)) {
    setModel(model_);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // All rows are one line of text: the view then never measures every
    // item, which keeps long lists fast.
    setUniformItemSizes(true);
    setHorizontalScrollBarPolicy((style & WS_HSCROLL) != 0 ? Qt::ScrollBarAsNeeded
                                                           : Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy((style & WS_VSCROLL) != 0 ? Qt::ScrollBarAsNeeded
                                                         : Qt::ScrollBarAlwaysOff);
    if ((style & WS_BORDER) == 0) {
        setFrameShape(QFrame::NoFrame);
    }
    // This must follow setModel, which creates the selection model connected here.
    if ((style & LBS_NOTIFY) != 0) {
        connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
                [this] {
                    if (!selecting_) {
                        notify_(LBN_SELCHANGE);
                    }
                });
        connect(this, &QAbstractItemView::doubleClicked, this,
                [this] { notify_(LBN_DBLCLK); });
    }
}

int ListBox::SelectedRow() const {
    const QModelIndexList rows = selectionModel()->selectedIndexes();
    return rows.isEmpty() ? -1 : rows.first().row();
}

LRESULT ListBox::Message(UINT message, WPARAM wParam, LPARAM lParam) {
    int count = model_->rowCount();
    // Item indices arrive as WPARAM; anything at or past the count is none.
    auto row = [&](int &out) {
        // The comparison is unsigned, so an index of -1 arrives as a huge value and is refused
        // too. With three items, 0 to 2 pass.
        if (wParam >= static_cast<WPARAM>(count)) {
            return false;
        }
        out = static_cast<int>(wParam);
        return true;
    };
    int at = 0;
    switch (message) {
    case LB_ADDSTRING: {
        if (lParam == 0) {
            return LB_ERR;
        }
        int added = model_->Add(ItemText(reinterpret_cast<const char *>(lParam)));
        return added < 0 ? LB_ERRSPACE : added;
    }
    case LB_GETCOUNT:
        return count;
    case LB_GETCURSEL: {
        int selected = SelectedRow();
        return selected < 0 ? LB_ERR : selected;
    }
    case LB_SETCURSEL: {
        // The selection signal fires inside the calls below, so the flag must span them.
        selecting_ = true;
        if (row(at)) {
            QModelIndex index = model_->index(at);
            selectionModel()->setCurrentIndex(index,
                                              QItemSelectionModel::ClearAndSelect);
            scrollTo(index);
        } else {
            selectionModel()->clear();
        }
        selecting_ = false;
        // Clearing the selection also ends here with LB_ERR, even when -1 was passed to ask for
        // it.
        return row(at) ? at : LB_ERR;
    }
    case LB_GETTEXTLEN:
        return row(at) ? static_cast<LRESULT>(model_->At(at).size()) : LB_ERR;
    case LB_GETTEXT: {
        if (!row(at) || lParam == 0) {
            return LB_ERR;
        }
        // The caller's buffer holds the text and its zero: LB_GETTEXTLEN
        // tells how long it must be.
        QByteArray bytes = ItemBytes(model_->At(at));
        // The extra byte is the zero that QByteArray keeps after its data: "abc" copies 4 bytes
        // and returns 3.
        std::memcpy(reinterpret_cast<char *>(lParam), bytes.constData(),
                    static_cast<std::size_t>(bytes.size()) + 1);
        return static_cast<LRESULT>(bytes.size());
    }
    default:
        return 0;
    }
}

} // namespace platform
