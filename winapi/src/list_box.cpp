#include "list_box.h"

#include <QApplication>
#include <QDateTime>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QStyledItemDelegate>

#include <algorithm>

#include <climits>
#include <cmath>
#include <cstring>

#include "cdf_format.h"

namespace winapi {
namespace {

// A character that would not show as itself on one row.
QChar Visible(QChar c) {
    char16_t code = c.unicode();
    if (code < 0x20) {
        return QChar(static_cast<char16_t>(0x2400 + code)); // U+2401 ... U+241F
    }
    if (code == 0x7F) {
        return QChar(0x2421);
    }
    if (CdfIsControl(code) || CdfIsLayoutControl(code)) {
        return QChar(0xFFFD);
    }
    return c;
}

} // namespace

QString DisplayName(const QByteArray &bytes) {
    QString text = QString::fromStdString(CdfNameAsText(bytes.constData()));
    for (QChar &c : text) {
        c = Visible(c);
    }
    return text;
}

bool ListModel::ItemOrder::operator()(const Item &a, const Item &b) const {
    if (sorted) {
        int order = QString::compare(a.shown, b.shown, Qt::CaseInsensitive);
        if (order == 0) {
            order = QString::compare(a.shown, b.shown, Qt::CaseSensitive);
        }
        if (order == 0) {
            order = a.bytes.compare(b.bytes);
        }
        if (order != 0) {
            return order < 0;
        }
    }
    return a.serial < b.serial;
}

ListModel::ListModel(bool sorted, QObject *parent)
    : QAbstractListModel(parent), items_(ItemOrder{sorted}), sorted_(sorted) {}

int ListModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant ListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || role != Qt::DisplayRole) {
        return {};
    }
    return items_.find_by_order(static_cast<std::size_t>(index.row()))->shown;
}

int ListModel::Add(const QByteArray &bytes) {
    if (items_.size() >= static_cast<std::size_t>(INT_MAX)) {
        return -1;
    }
    Item item{bytes, DisplayName(bytes), nextSerial_++};
    // The new item's row is the number of items before it.
    int row = static_cast<int>(items_.order_of_key(item));
    beginInsertRows(QModelIndex(), row, row);
    items_.insert(std::move(item));
    endInsertRows();
    return row;
}

const QByteArray &ListModel::At(int row) const {
    return items_.find_by_order(static_cast<std::size_t>(row))->bytes;
}

int ListModel::ComparePrefix(int row, const QString &prefix) const {
    const QString &shown = items_.find_by_order(static_cast<std::size_t>(row))->shown;
    return QStringView(shown).left(prefix.size()).compare(prefix, Qt::CaseInsensitive);
}

int ListModel::FindPrefix(const QString &prefix, int from) const {
    int count = rowCount();
    if (count == 0 || prefix.isEmpty()) {
        return -1;
    }
    from = from < 0 || from >= count ? 0 : from;
    if (!sorted_) {
        for (int step = 0; step < count; ++step) {
            int row = (from + step) % count;
            if (ComparePrefix(row, prefix) == 0) {
                return row;
            }
        }
        return -1;
    }
    // Sorted ignoring case, the rows' first characters are in order too:
    // those that start with the prefix run from the first row not below it
    // to the first row above it.
    auto firstRow = [&](auto past) {
        int low = 0;
        int high = count;
        while (low < high) {
            int middle = low + (high - low) / 2;
            if (past(ComparePrefix(middle, prefix))) {
                high = middle;
            } else {
                low = middle + 1;
            }
        }
        return low;
    };
    int first = firstRow([](int order) { return order >= 0; });
    int end = firstRow([](int order) { return order > 0; });
    if (first == end) {
        return -1;
    }
    return from >= first && from < end ? from : first;
}

// Every row as high as one line of the list's font: the rows never grow
// (a name shows on one line), and the list knows their height before it has
// any (Place).
class RowDelegate : public QStyledItemDelegate {
public:
    RowDelegate(const ListBox *list) : QStyledItemDelegate(const_cast<ListBox *>(list)), list_(list) {}

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(list_->RowHeight());
        return size;
    }

private:
    const ListBox *list_;
};

ListBox::ListBox(DWORD style, QWidget *parent, std::function<void(int)> notify)
    : QListView(parent), style_(style), model_(new ListModel((style & LBS_SORT) != 0, this)),
      notify_(std::move(notify)) {
    setModel(model_);
    setItemDelegate(new RowDelegate(this));
    // A long name is cut at its end on its one row.
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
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

int ListBox::RowHeight() const { return fontMetrics().height() + 2; }

namespace {

// The nearest of `edge`, `edge + step`, ... that lies on a whole device
// pixel at `ratio`; `edge` itself past a few tries.
int WholePixel(int edge, int step, qreal ratio) {
    for (int moved = 0; moved < 4; ++moved) {
        qreal device = (edge + step * moved) * ratio;
        if (std::abs(device - std::round(device)) < 0.01) {
            return edge + step * moved;
        }
    }
    return edge;
}

} // namespace

void ListBox::Place(const QRect &rect) {
    QRect placed = rect;
    if ((style_ & LBS_NOINTEGRALHEIGHT) == 0) {
        int frame = 2 * frameWidth();
        int rows = std::max(1, (rect.height() - frame) / RowHeight());
        placed.setHeight(std::min(rect.height(), frame + rows * RowHeight()));
    }
    // The frame's outermost lines start at the list's first and last
    // pixels; at a scale such as 1.5 a line that starts between device
    // pixels is lost. The list is widened by a pixel or two so that all
    // four start on whole device pixels.
    qreal ratio = devicePixelRatioF();
    int left = WholePixel(placed.left(), -1, ratio);
    int top = WholePixel(placed.top(), -1, ratio);
    int right = WholePixel(placed.right(), 1, ratio);
    int bottom = WholePixel(placed.bottom(), 1, ratio);
    setGeometry(QRect(QPoint(left, top), QPoint(right, bottom)));
}

void ListBox::keyPressEvent(QKeyEvent *event) {
    // Key events of a window system carry the time the key was pressed;
    // those made up in a program may not.
    keyAt_ = event->timestamp() != 0 ? static_cast<qint64>(event->timestamp())
                                     : QDateTime::currentMSecsSinceEpoch();
    QListView::keyPressEvent(event);
}

void ListBox::keyboardSearch(const QString &search) {
    if (search.isEmpty()) {
        return;
    }
    bool fresh = typedAt_ < 0 || keyAt_ < typedAt_ ||
                 keyAt_ - typedAt_ > QApplication::keyboardInputInterval();
    typed_ = fresh ? search : typed_ + search;
    typedAt_ = keyAt_;
    // One letter pressed again and again steps through the items that
    // start with it; a new search starts after the current item too.
    bool sameLetter = true;
    for (QChar c : typed_) {
        sameLetter = sameLetter && c.toCaseFolded() == typed_[0].toCaseFolded();
    }
    QString prefix = sameLetter ? typed_.left(1) : typed_;
    int current = currentIndex().isValid() ? currentIndex().row() : -1;
    int from = current < 0 ? 0 : sameLetter ? current + 1 : current;
    int row = model_->FindPrefix(prefix, from);
    if (row >= 0) {
        QModelIndex index = model_->index(row);
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
        scrollTo(index);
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
        int added = model_->Add(QByteArray(reinterpret_cast<const char *>(lParam)));
        return added < 0 ? LB_ERRSPACE : added;
    }
    case LB_GETCOUNT:
        return count;
    case LB_GETCURSEL: {
        int selected = SelectedRow();
        return selected < 0 ? LB_ERR : selected;
    }
    case LB_SETCURSEL: {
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
        const QByteArray &bytes = model_->At(at);
        std::memcpy(reinterpret_cast<char *>(lParam), bytes.constData(),
                    static_cast<std::size_t>(bytes.size()) + 1);
        return static_cast<LRESULT>(bytes.size());
    }
    default:
        return 0;
    }
}

} // namespace winapi
