/*
 * ItemTableModel keeps a vector of ItemRow and serves it as three text columns. ItemTable builds a
 * read-only view around its own model. setRows replaces the whole vector inside a model reset, so
 * views throw away their indexes and ask again only for the cells they show. Rows appear in the
 * order given, because sorting and header clicks are off.
 */
#include "app/views/ItemTable.h"

#include <QApplication>
#include <QHeaderView>
#include <QPalette>

#include "app/views/ViewTexts.h"

namespace snapwarden {

void ItemTableModel::setRows(std::vector<ItemRow> rows) {
    // The reset has to start before the vector is swapped, so that no attached view reads rows_
    // halfway through the change. endResetModel then makes views ask for everything again.
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

int ItemTableModel::rowCount(const QModelIndex& parent) const {
    // A valid parent would mean a cell's children. The table is flat, so those have no rows or
    // columns.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ItemTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : columnCount_; }

QVariant ItemTableModel::data(const QModelIndex& index, int role) const {
    // Turns away an index that points past the current rows, for example one kept from before a
    // reset.
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const ItemRow& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case name: return QString::fromStdString(row.name);
        case date: return ViewTexts::itemDateText(row.date);
        case status: return QString::fromStdString(row.status);
        }
        break;
    case Qt::ToolTipRole:
        // Word wrap is off and the column can be narrower than the text, so the tooltip carries
        // the full status.
        if (index.column() == status) return QString::fromStdString(row.status);
        break;
    case Qt::ForegroundRole:
        // Fine originals are dimmed, so the rows that need attention stand out.
        if (index.column() == status && row.isFine)
            return QApplication::palette().brush(QPalette::PlaceholderText);
        break;
    // Every column returns the row's id under UserRole, as a qlonglong so that QVariant can hold
    // it.
    case Qt::UserRole: return static_cast<qlonglong>(row.id);
    default: break;
    }
    return {};
}

QVariant ItemTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case name: return QStringLiteral("Name");
    case date: return QStringLiteral("Date");
    case status: return QStringLiteral("What is here");
    }
    return {};
}

Qt::ItemFlags ItemTableModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // Only the name can be selected and copied.
    if (index.column() == name) return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    return Qt::ItemIsEnabled;
}

ItemTable::ItemTable(QWidget* parent) : QTableView(parent), model_(new ItemTableModel(this)) {
    setObjectName(QStringLiteral("itemTable"));
    setModel(model_);
    setSortingEnabled(false);
    setWordWrap(false);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    verticalHeader()->hide();
    // Every row is one line high: the view never measures all rows.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // The row height is the font's line height plus 8 px of padding. Fixed sections mean no row is
    // sized from its content.
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 8);
    auto* header = horizontalHeader();
    header->setSectionsClickable(false);
    header->setSectionResizeMode(ItemTableModel::name, QHeaderView::Stretch);
    header->setSectionResizeMode(ItemTableModel::date, QHeaderView::Interactive);
    header->setSectionResizeMode(ItemTableModel::status, QHeaderView::Interactive);
    header->setMinimumSectionSize(120);
    // The date and status columns start at 150 and 340 px and can be dragged wider or narrower,
    // but not below 120 px. The name column takes the width left over.
    header->resizeSection(ItemTableModel::date, 150);
    header->resizeSection(ItemTableModel::status, 340);
    setAlternatingRowColors(true);
    setAccessibleName(QStringLiteral("Items"));
}

}  // namespace snapwarden
