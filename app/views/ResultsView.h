#pragma once

#include <QPointer>
#include <QWidget>

#include "app/model/AppModel.h"

class QLabel;
class QPushButton;
class QTabWidget;

namespace snapwarden {

class AlbumsTab;
class CompareTab;
class OverviewTab;
class ProblemsTab;

// The results of one scan: the library's name and place, the way back to the
// list and to the export, and four tabs over the scan result.
class ResultsView : public QWidget {
    Q_OBJECT

public:
    explicit ResultsView(AppModel* model, QWidget* parent = nullptr);

    QTabWidget* tabs() const { return tabs_; }
    QPushButton* exportButton() const { return export_; }
    QPushButton* backButton() const { return back_; }
    QString titleText() const;
    QString placeText() const;

private:
    void refresh();
    void rebuildTabs();

    QPointer<AppModel> model_;
    QPushButton* back_;
    QLabel* title_;
    QLabel* place_;
    QPushButton* export_;
    QTabWidget* tabs_;
    int shownGeneration_ = -1;
};

}  // namespace snapwarden
