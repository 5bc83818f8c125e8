#pragma once

#include <vector>

#include <QAbstractTableModel>
#include <QTableView>

#include "photo-engine/scan/ItemRow.h"

namespace snapwarden {

// The rows of an item table: name, date and what is here, in the order given.
// Cells are made only for the rows the view asks about.
class ItemTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { name, date, status, columnCount_ };

    explicit ItemTableModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    void setRows(std::vector<ItemRow> rows);
    const std::vector<ItemRow>& rows() const { return rows_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::vector<ItemRow> rows_;
};

// The table view of item rows: three columns, not sortable, no cap.
class ItemTable : public QTableView {
    Q_OBJECT

public:
    explicit ItemTable(QWidget* parent = nullptr);
    ItemTableModel* itemModel() const { return model_; }
    void setRows(std::vector<ItemRow> rows) { model_->setRows(std::move(rows)); }

private:
    ItemTableModel* model_;
};

}  // namespace snapwarden
