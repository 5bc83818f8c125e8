/*
 * Builds the albums tab from two parts: a tree model that flattens the album tree into one vector
 * of entries, and a widget that pairs a sidebar view of that model with a stacked detail pane.
 * Each model index stores its entry's position in that vector as its internal id, so parent, row
 * and child lookups are plain vector reads. Picking a sidebar row yields a selection value. select
 * passes it to load, which either settles the pane at once or lists the items on a worker thread
 * and hands them to the table through showDetail. showDetail and detailState depend on the same
 * page order.
 */
#include "app/views/AlbumsTab.h"

#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QSplitter>
#include <QStackedWidget>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/model/WorkerRun.h"
#include "app/views/ItemTable.h"
#include "app/views/Widgets.h"

namespace snapwarden {

namespace {
// Entries 0 to 2 are these rows. Entries from 3 on hold album nodes or the placeholder line, and
// data and flags tell the two groups apart by this bound.
constexpr int fixedRows = 3;  // All Items, In No Album, the Albums heading
const QString noAlbumsText = QStringLiteral("This library has no albums of its own, or none could be read.");
}  // namespace

// ---- AlbumTreeModel

AlbumTreeModel::AlbumTreeModel(std::vector<ViewTexts::AlbumNode> tree, const OriginalsReport& originals, QObject* parent)
    : QAbstractItemModel(parent), tree_(std::move(tree)) {
    // Seeds the fixed rows as the only top-level rows, with no parent, at rows 0, 1 and 2 in entry
    // order.
    entries_.resize(fixedRows);
    for (int i = 0; i < fixedRows; ++i) {
        entries_[static_cast<std::size_t>(i)].row = i;
        top_.push_back(i);
    }
    // Every node hangs below the heading, which is entry 2. tree_ was moved in before this loop,
    // so the node pointers that add stores point into the member and stay valid as long as it is
    // left unchanged.
    for (const auto& node : tree_) add(node, 2);
    empty_ = tree_.empty();
    // With no nodes, an entry without a node becomes the heading's only child. data shows
    // noAlbumsText for it and flags makes it unselectable.
    if (empty_) {
        // One line of text under the heading.
        Entry line;
        line.parent = 2;
        line.row = 0;
        entries_.push_back(line);
        entries_[2].children.push_back(static_cast<int>(entries_.size()) - 1);
    }
    // Only album-kind nodes get a count of items without an original. Folders keep 0, so they
    // never show the warning.
    for (auto& entry : entries_)
        if (entry.node && entry.node->album.kind.is(Album::Kind::Case::album))
            entry.withoutOriginal = ViewTexts::withoutOriginalCount(entry.node->album, originals);
}

// Appends depth-first, parent before children. Example: with an empty heading, an album A holding
// album B gives A entry 3, parent 2, row 0, and B entry 4, parent 3, row 0. Entries link by index
// rather than by pointer because push_back may move the vector.
void AlbumTreeModel::add(const ViewTexts::AlbumNode& node, int parent) {
    Entry entry;
    entry.parent = parent;
    entry.node = &node;
    entry.row = static_cast<int>(entries_[static_cast<std::size_t>(parent)].children.size());
    entries_.push_back(entry);
    const int self = static_cast<int>(entries_.size()) - 1;
    entries_[static_cast<std::size_t>(parent)].children.push_back(self);
    nodes_.push_back(&node);
    for (const auto& child : node.children) add(child, self);
}

// Under an invalid parent the rows come from top_. Otherwise they come from the children of the
// entry named by the parent's internal id. The new index stores the child's entry position as its
// id.
QModelIndex AlbumTreeModel::index(int row, int column, const QModelIndex& parent) const {
    if (row < 0 || column < 0 || column >= columnCount_) return {};
    const std::vector<int>& rows =
        parent.isValid() ? entries_[static_cast<std::size_t>(parent.internalId())].children : top_;
    if (row >= static_cast<int>(rows.size())) return {};
    return createIndex(row, column, static_cast<quintptr>(rows[static_cast<std::size_t>(row)]));
}

// Parent indexes are made in column 0, matching rowCount, which gives children only to the title
// column.
QModelIndex AlbumTreeModel::parent(const QModelIndex& child) const {
    if (!child.isValid()) return {};
    const int parent = entries_[static_cast<std::size_t>(child.internalId())].parent;
    if (parent < 0) return {};
    return createIndex(entries_[static_cast<std::size_t>(parent)].row, 0, static_cast<quintptr>(parent));
}

int AlbumTreeModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) return static_cast<int>(top_.size());
    // A count-column index reports no children, so views do not try to expand it.
    if (parent.column() != 0) return 0;
    return static_cast<int>(entries_[static_cast<std::size_t>(parent.internalId())].children.size());
}

int AlbumTreeModel::columnCount(const QModelIndex&) const { return columnCount_; }

QVariant AlbumTreeModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const auto id = static_cast<std::size_t>(index.internalId());
    const Entry& entry = entries_[id];
    // Fixed rows have text only in the title column. Only All Items and In No Album carry a
    // selection value, so choosing the heading clears the selection.
    if (id < fixedRows) {
        if (index.column() != title) return {};
        static const QString titles[] = {QStringLiteral("All Items"), QStringLiteral("In No Album"),
                                         QStringLiteral("Albums")};
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: return titles[id];
        case Qt::DecorationRole:
            if (id == 0) return Icons::allItems();
            if (id == 1) return Icons::tray();
            return {};
        case Qt::FontRole:
            if (id == 2) {
                QFont font;
                font.setBold(true);
                return font;
            }
            return {};
        case Qt::UserRole:
            if (id == 0) return static_cast<qlonglong>(ViewTexts::allItemsID);
            if (id == 1) return static_cast<qlonglong>(ViewTexts::inNoAlbumID);
            return {};
        default: return {};
        }
    }
    // The placeholder line under an empty heading shows its text in the title column and nothing
    // else.
    if (!entry.node) {
        if (role == Qt::DisplayRole && index.column() == title) return noAlbumsText;
        return {};
    }
    const Album& album = entry.node->album;
    const bool isAlbum = album.kind.is(Album::Kind::Case::album);
    QString detail;
    // The count column shows the album's item count, plus lost entries when there are any. Folders
    // leave the column blank.
    if (isAlbum) {
        detail = ViewTexts::groupedCount(static_cast<std::int64_t>(album.assetPKs.size()));
        if (album.lostEntries >= 1) detail += QStringLiteral("  %1 entries lost").arg(album.lostEntries);
    }
    const QString warning = entry.withoutOriginal >= 1
                                ? QStringLiteral("%1 without original").arg(entry.withoutOriginal)
                                : QString();
    switch (role) {
    case Qt::DisplayRole:
        return index.column() == title ? entry.node->title : detail;
    case Qt::DecorationRole:
        // In the count column the warning icon appears only when some items lack an original, and
        // the warning text is the tooltip there.
        if (index.column() == title)
            return album.kind.is(Album::Kind::Case::folder) ? Icons::folder() : Icons::album();
        if (!warning.isEmpty()) return Icons::warning();
        return {};
    case Qt::ToolTipRole:
        if (index.column() == count && !warning.isEmpty()) return warning;
        return {};
    // Joins title, item count, warning and lost entries with commas into one accessible string.
    // Example: an album with 2 items lacking an original reads as its title, its count, then "2
    // without original".
    case Qt::AccessibleTextRole: {
        QStringList parts{entry.node->title};
        if (isAlbum) parts << ViewTexts::groupedCount(static_cast<std::int64_t>(album.assetPKs.size()));
        if (!warning.isEmpty()) parts << warning;
        if (album.lostEntries >= 1) parts << QStringLiteral("%1 entries lost").arg(album.lostEntries);
        return parts.join(QStringLiteral(", "));
    }
    case Qt::TextAlignmentRole:
        if (index.column() == count) return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    // Nodes answer UserRole with their id in both columns. AlbumsTab reads it from column 0.
    case Qt::UserRole: return static_cast<qlonglong>(entry.node->id);
    default: return {};
    }
}

Qt::ItemFlags AlbumTreeModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    const auto id = static_cast<std::size_t>(index.internalId());
    // The heading and the placeholder line can't be selected, so neither becomes a selection.
    if (id == 2 || (id >= fixedRows && !entries_[id].node)) return Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

// The two fixed ids map straight to rows 0 and 1. Any other id is found by a linear scan over the
// node entries, and the first match wins.
QModelIndex AlbumTreeModel::indexOf(std::int64_t id) const {
    if (id == ViewTexts::allItemsID) return index(0, 0);
    if (id == ViewTexts::inNoAlbumID) return index(1, 0);
    for (std::size_t i = fixedRows; i < entries_.size(); ++i)
        if (entries_[i].node && entries_[i].node->id == id)
            return createIndex(entries_[i].row, 0, static_cast<quintptr>(i));
    return {};
}

// ---- AlbumsTab

AlbumsTab::AlbumsTab(std::shared_ptr<const LibraryScanResult> scan, QWidget* parent)
    : QWidget(parent), scan_(std::move(scan)) {
    setObjectName(QStringLiteral("albumsTab"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* split = new QSplitter(Qt::Horizontal, this);
    split->setChildrenCollapsible(false);
    layout->addWidget(split);

    // The model keeps the built tree itself. scan_->originals is read only while the constructor
    // runs.
    treeModel_ = new AlbumTreeModel(ViewTexts::buildAlbumTree(scan_->snapshot), scan_->originals, this);
    sidebar_ = new QTreeView(split);
    sidebar_->setObjectName(QStringLiteral("albumSidebar"));
    sidebar_->setAccessibleName(QStringLiteral("Albums"));
    sidebar_->setModel(treeModel_);
    sidebar_->setHeaderHidden(true);
    sidebar_->setSelectionMode(QAbstractItemView::SingleSelection);
    sidebar_->setUniformRowHeights(true);
    sidebar_->header()->setStretchLastSection(false);
    sidebar_->header()->setSectionResizeMode(AlbumTreeModel::title, QHeaderView::Stretch);
    sidebar_->header()->setSectionResizeMode(AlbumTreeModel::count, QHeaderView::ResizeToContents);
    sidebar_->setMinimumWidth(240);
    // Opens the heading so the top-level albums are visible from the start.
    sidebar_->expand(treeModel_->albumsHeading());
    split->addWidget(sidebar_);

    // Page order matters: 0 busy, 1 choose, 2 folder, 3 empty, 4 items. showDetail and detailState
    // address the pages by these numbers.
    detail_ = new QStackedWidget(split);
    detail_->setMinimumWidth(360);
    detail_->addWidget(new BusyState(QStringLiteral("Listing items\u2026"), detail_));
    detail_->addWidget(new EmptyState(
        Icons::album(), QStringLiteral("Choose an album"),
        QStringLiteral("Select an album to see its photos and what is really on this disk for each one."), detail_));
    detail_->addWidget(new EmptyState(Icons::folder(), QStringLiteral("This is a folder"),
                                      QStringLiteral("Open it and choose an album inside."), detail_));
    detail_->addWidget(new EmptyState(Icons::tray(), QStringLiteral("No items here"), QString(), detail_));
    auto* items = new QWidget(detail_);
    auto* itemsLayout = new QVBoxLayout(items);
    itemsLayout->setContentsMargins(0, 0, 0, 0);
    itemsLayout->setSpacing(0);
    countLine_ = Style::secondaryLabel({}, items);
    countLine_->setObjectName(QStringLiteral("itemCount"));
    countLine_->setContentsMargins(8, 8, 8, 8);
    itemsLayout->addWidget(countLine_);
    table_ = new ItemTable(items);
    itemsLayout->addWidget(table_, 1);
    detail_->addWidget(items);
    split->addWidget(detail_);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({300, 700});

    // Reads the value from column 0 because fixed rows carry it only there. Rows without a value,
    // the heading or the placeholder, clear the selection.
    connect(sidebar_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                const QVariant value = current.sibling(current.row(), 0).data(Qt::UserRole);
                if (value.isValid())
                    select(static_cast<std::int64_t>(value.toLongLong()));
                else
                    select(std::nullopt);
            });
    // Nothing is selected yet, so this shows the choose page.
    showDetail();
}

// Returns early when the selection is unchanged, so picking the same row again does not reload.
// When called from code, select also moves the sidebar's current row, with the selection model's
// signals blocked so the move does not come back through currentChanged.
void AlbumsTab::select(std::optional<std::int64_t> selection) {
    if (selection == selection_) return;
    selection_ = selection;
    if (selection) {
        const QModelIndex index = treeModel_->indexOf(*selection);
        if (index.isValid() && sidebar_->currentIndex() != index) {
            QSignalBlocker block(sidebar_->selectionModel());
            sidebar_->setCurrentIndex(index);
        }
    }
    load(selection);
}

// Resets the folder and pending flags first, so every path reaches showDetail from a fresh state.
void AlbumsTab::load(std::optional<std::int64_t> selection) {
    isFolder_ = false;
    rowsPending_ = false;
    if (!selection) {
        rows_.clear();
        loading_ = false;
        showDetail();
        return;
    }
    // Values below allItemsID + 2 skip the album lookup. A folder gets its own page and lists
    // nothing.
    if (*selection >= ViewTexts::allItemsID + 2) {
        const auto album = scan_->snapshot.album(*selection);
        if (album && album->kind.is(Album::Kind::Case::folder)) {
            rows_.clear();
            loading_ = false;
            isFolder_ = true;
            showDetail();
            return;
        }
    }
    loading_ = true;
    showDetail();
    // The worker holds its own shared reference to the scan, so the scan stays alive while it
    // runs. The reply reaches the tab only through a QPointer.
    QPointer<AlbumsTab> weak(this);
    auto scan = scan_;
    const std::int64_t value = *selection;
    runOnWorker<std::vector<ItemRow>>(
        [scan, value] {
            if (value == ViewTexts::inNoAlbumID) return scan->unfiledItemRows();
            if (value == ViewTexts::allItemsID) return scan->itemRows();
            return scan->itemRows(value);
        },
        [weak, value](std::vector<ItemRow> rows) {
            AlbumsTab* tab = weak.data();
            // Drops the reply when the tab is gone or the selection has moved on, so a slow list
            // never overwrites a newer one. Only the reply for the current value clears loading_.
            if (!tab || !tab->selection_ || *tab->selection_ != value) return;
            tab->rows_ = std::move(rows);
            // An empty list leaves rowsPending_ false, so showDetail shows the empty page.
            tab->rowsPending_ = !tab->rows_.empty();
            tab->loading_ = false;
            tab->showDetail();
        });
}

// Chooses the page in priority order: loading first, then no selection, then folder, then fresh
// rows, otherwise empty.
void AlbumsTab::showDetail() {
    if (loading_) {
        detail_->setCurrentIndex(0);
    } else if (!selection_) {
        detail_->setCurrentIndex(1);
    } else if (isFolder_) {
        detail_->setCurrentIndex(2);
    } else if (rowsPending_) {
        // The rows move into the table once. Clearing rows_ and rowsPending_ afterwards leaves the
        // moved-from vector empty and marks the handover as done.
        countLine_->setText(ViewTexts::itemCountLine(rows_.size()));
        // The table takes the rows over.
        table_->setRows(std::move(rows_));
        rows_.clear();
        rowsPending_ = false;
        detail_->setCurrentIndex(4);
    } else {
        detail_->setCurrentIndex(3);
    }
}

// Indexed by the stacked page number, so these names must stay in the page order set in the
// constructor.
QString AlbumsTab::detailState() const {
    static const QString states[] = {QStringLiteral("loading"), QStringLiteral("choose"), QStringLiteral("folder"),
                                     QStringLiteral("empty"), QStringLiteral("items")};
    return states[detail_->currentIndex()];
}

QString AlbumsTab::countLine() const { return countLine_->text(); }

}  // namespace snapwarden
