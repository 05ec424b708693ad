// The list box control: a list view over a model that keeps its items in
// order, answering the LB_* messages.
#ifndef CDF_PLATFORM_LIST_BOX_H
#define CDF_PLATFORM_LIST_BOX_H

#include <windows.h>

#include <QAbstractListModel>
#include <QListView>
#include <QString>

#include <cstdint>
#include <functional>

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

namespace platform {

// The items of a list box. A sorted list keeps them ordered ignoring case
// (then by case, then by arrival); an unsorted one in arrival order. The
// items live in an order-statistics tree, so adding an item and finding
// the item at a row both take O(log n): filling a sorted list with n items
// costs O(n log n), whatever order they come in.
class ListModel : public QAbstractListModel {
public:
    explicit ListModel(bool sorted, QObject *parent);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    // Inserts `text` in its place and returns its row, or -1 when full.
    int Add(const QString &text);
    // The text at `row`, which must be below rowCount().
    const QString &At(int row) const;

private:
    struct Item {
        QString text;
        std::uint64_t serial; // arrival number: equal texts keep their order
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
    std::uint64_t nextSerial_ = 0;
};

class ListBox : public QListView {
public:
    // `notify` receives LBN_* codes when the style asks for notifications.
    ListBox(DWORD style, QWidget *parent, std::function<void(int)> notify);

    // Handles one LB_* message as the platform's list box does.
    LRESULT Message(UINT message, WPARAM wParam, LPARAM lParam);

private:
    int SelectedRow() const;

    ListModel *model_;
    std::function<void(int)> notify_;
    bool selecting_ = false; // inside LB_SETCURSEL: no notification
};

// Item text from the bytes of a zero-terminated string, one Latin-1
// character per byte, and back.
QString ItemText(const char *bytes);
QByteArray ItemBytes(const QString &text);

} // namespace platform

#endif
