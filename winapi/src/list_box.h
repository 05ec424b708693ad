// The list box control: a list view over a model that keeps its items in
// order, answering the LB_* messages.
#ifndef CDF_WINAPI_LIST_BOX_H
#define CDF_WINAPI_LIST_BOX_H

#include <windows.h>

#include <QAbstractListModel>
#include <QByteArray>
#include <QListView>
#include <QString>

#include <cstdint>
#include <functional>

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

namespace winapi {

// The items of a list box: each one's bytes as given, and the text the list
// shows for them (DisplayName). A sorted list keeps them ordered by that text
// ignoring case (then by case, by bytes, by arrival); an unsorted one in
// arrival order. The
// items live in an order-statistics tree, so adding an item and finding
// the item at a row both take O(log n): filling a sorted list with n items
// costs O(n log n), whatever order they come in.
class ListModel : public QAbstractListModel {
public:
    explicit ListModel(bool sorted, QObject *parent);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    // Inserts `bytes` in its place and returns its row, or -1 when full.
    int Add(const QByteArray &bytes);
    // The bytes at `row`, which must be below rowCount().
    const QByteArray &At(int row) const;
    // The first row from `from` on, wrapping round to the top, whose text
    // starts with `prefix` ignoring case; -1 for none. In a sorted list
    // those rows lie together and are found by binary search.
    int FindPrefix(const QString &prefix, int from) const;

private:
    // How the text of `row` compares with `prefix` over the prefix's length,
    // ignoring case.
    int ComparePrefix(int row, const QString &prefix) const;

    struct Item {
        QByteArray bytes;
        QString shown;
        std::uint64_t serial; // arrival number: equal items keep their order
    };
    struct ItemOrder {
        bool sorted;
        bool operator()(const Item &a, const Item &b) const;
    };
    using ItemTree =
        __gnu_pbds::tree<Item, __gnu_pbds::null_type, ItemOrder,
                         __gnu_pbds::rb_tree_tag,
                         __gnu_pbds::tree_order_statistics_node_update>;

    ItemTree items_;
    bool sorted_;
    std::uint64_t nextSerial_ = 0;
};

class ListBox : public QListView {
public:
    // `notify` receives LBN_* codes when the style asks for notifications.
    ListBox(DWORD style, QWidget *parent, std::function<void(int)> notify);

    // Handles one LB_* message as the platform's list box does.
    LRESULT Message(UINT message, WPARAM wParam, LPARAM lParam);

    // Places the list at `rect` of its dialog. Unless its style has
    // LBS_NOINTEGRALHEIGHT it is made shorter to show whole rows only, as
    // the platform's list box sizes itself.
    void Place(const QRect &rect);

    // The height of one row in pixels.
    int RowHeight() const;

protected:
    // Type-ahead: the keys typed within the platform's interval of one
    // another, by the times the keys were pressed (not when they are
    // handled, which a long list may delay), make one prefix, searched
    // from the current item on; the same letter again goes to the next item
    // that starts with it.
    void keyPressEvent(QKeyEvent *event) override;
    void keyboardSearch(const QString &search) override;

private:
    int SelectedRow() const;

    DWORD style_;
    ListModel *model_;
    std::function<void(int)> notify_;
    bool selecting_ = false; // inside LB_SETCURSEL: no notification
    QString typed_;          // the type-ahead prefix so far
    qint64 typedAt_ = -1;    // when its last key was pressed, ms; -1: none yet
    qint64 keyAt_ = 0;       // when the key being handled was pressed, ms
};

// What the list shows for an item's bytes: valid UTF-8 as UTF-8, anything
// else as Windows-1252 (what the Windows build shows), and every control
// character as a visible symbol (U+2401-U+241F for 0x01-0x1F, U+2421 for
// DEL, U+FFFD for the C1 controls, line and paragraph separators and the
// direction controls), so a name is one row and reads as it is stored.
QString DisplayName(const QByteArray &bytes);

} // namespace winapi

#endif
