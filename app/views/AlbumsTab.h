#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractItemModel>
#include <QWidget>

#include "app/views/ViewTexts.h"
#include "photo-engine/scan/LibraryScanResult.h"

class QLabel;
class QStackedWidget;
class QTreeView;

namespace snapwarden {

class ItemTable;

// The sidebar of the albums tab: "All Items", "In No Album", then the
// "Albums" heading with the album and folder tree below it. Rows carry their
// selection value (Qt::UserRole); only the heading cannot be selected.
class AlbumTreeModel : public QAbstractItemModel {
    Q_OBJECT

public:
    enum Column { title, count, columnCount_ };

    AlbumTreeModel(std::vector<ViewTexts::AlbumNode> tree, const OriginalsReport& originals, QObject* parent = nullptr);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    QModelIndex albumsHeading() const { return index(2, 0); }
    // The index whose selection value is `id`; invalid when none.
    QModelIndex indexOf(std::int64_t id) const;
    std::size_t nodeCount() const { return nodes_.size(); }

private:
    // Flattened: entry 0..1 the fixed rows, 2 the heading, then every node.
    struct Entry {
        int parent = -1;                 // index into entries_, -1 for the top
        int row = 0;                     // row under its parent
        std::vector<int> children;       // indexes into entries_
        const ViewTexts::AlbumNode* node = nullptr;
        int withoutOriginal = 0;
    };
    void add(const ViewTexts::AlbumNode& node, int parent);

    std::vector<ViewTexts::AlbumNode> tree_;
    std::vector<Entry> entries_;
    std::vector<int> top_;  // the top rows
    std::vector<const ViewTexts::AlbumNode*> nodes_;
    bool empty_ = false;
};

// The albums tab: the sidebar, and the items of the selected entry with what
// is on the disk for each. The item lists are made on worker threads.
class AlbumsTab : public QWidget {
    Q_OBJECT

public:
    explicit AlbumsTab(std::shared_ptr<const LibraryScanResult> scan, QWidget* parent = nullptr);

    void select(std::optional<std::int64_t> selection);
    std::optional<std::int64_t> selection() const { return selection_; }
    bool isLoading() const { return loading_; }
    // The detail pane's state: "loading", "choose", "folder", "empty", "items".
    QString detailState() const;
    QString countLine() const;
    AlbumTreeModel* treeModel() const { return treeModel_; }
    QTreeView* sidebar() const { return sidebar_; }
    ItemTable* table() const { return table_; }

private:
    void load(std::optional<std::int64_t> selection);
    void showDetail();

    std::shared_ptr<const LibraryScanResult> scan_;
    AlbumTreeModel* treeModel_;
    QTreeView* sidebar_;
    QStackedWidget* detail_;
    QLabel* countLine_;
    ItemTable* table_;
    std::optional<std::int64_t> selection_;
    std::vector<ItemRow> rows_;
    bool loading_ = false;
    bool rowsPending_ = false;  // rows_ holds a list the table has not taken yet
    bool isFolder_ = false;
};

}  // namespace snapwarden
