#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "app/model/AppModel.h"
#include "photo-engine/scan/LibraryScanResult.h"

class QLabel;
class QMenu;
class QPushButton;
class QProgressBar;
class QStackedWidget;
class QToolButton;
class QTreeView;
class QStandardItemModel;
class QVBoxLayout;

namespace snapwarden {

class ItemTable;
class WarningLine;

// The overview tab: whether the numbers hold, what the library holds, what
// is really on the disk, what can be done, and the Photos version.
class OverviewTab : public QWidget {
    Q_OBJECT

public:
    OverviewTab(std::shared_ptr<const LibraryScanResult> scan, AppModel* model, QWidget* parent = nullptr);
};

// The items whose original is missing or limited.
class ProblemsTab : public QWidget {
    Q_OBJECT

public:
    explicit ProblemsTab(std::shared_ptr<const LibraryScanResult> scan, QWidget* parent = nullptr);
    // "loading", "allHere" or "items".
    QString state() const;
    ItemTable* table() const { return table_; }

private:
    QStackedWidget* stack_;
    ItemTable* table_;
};

// The compare tab: choose another library, see what this one has that the
// other lacks or holds differently.
class CompareTab : public QWidget {
    Q_OBJECT

public:
    CompareTab(std::shared_ptr<const LibraryScanResult> scan, AppModel* model, QWidget* parent = nullptr);
    QToolButton* compareWithButton() const { return compareWith_; }
    QMenu* menu() const { return menu_; }
    QTreeView* sections() const { return sections_; }
    QStandardItemModel* sectionsModel() const { return sectionsModel_; }

private:
    void refresh();
    void rebuildMenu();
    void rebuildResult();

    std::shared_ptr<const LibraryScanResult> scan_;
    QPointer<AppModel> model_;
    QToolButton* compareWith_;
    QMenu* menu_;
    QPushButton* choose_;
    QProgressBar* comparing_;
    QPushButton* stop_;
    QWidget* accessRow_;
    WarningLine* error_;
    QWidget* result_;
    QLabel* comparedWith_;
    QVBoxLayout* cautions_;
    QTreeView* sections_;
    QStandardItemModel* sectionsModel_;
    std::optional<LibraryComparison> shownComparison_;
    std::vector<FoundLibrary> shownOthers_;
    bool menuBuilt_ = false;
};

}  // namespace snapwarden
