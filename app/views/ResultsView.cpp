/*
 * Shows the scanned library: a header with a back button, name, place and Export button, above
 * tabs for overview, albums, missing-or-limited items and compare. refresh runs on every model
 * change. It updates the header, and rebuilds the tabs only when the model's scan generation
 * differs from the one last shown. The current tab is kept in step both ways: user clicks go to
 * setTab, and model changes set the index with signals blocked so they don't echo back.
 */
#include "app/views/ResultsView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/views/AlbumsTab.h"
#include "app/views/ResultTabs.h"
#include "app/views/Widgets.h"

namespace snapwarden {

ResultsView::ResultsView(AppModel* model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("results"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 16, 16, 16);
    back_ = new QPushButton(Icons::back(), QStringLiteral("Libraries"), this);
    back_->setObjectName(QStringLiteral("backToLibraries"));
    connect(back_, &QPushButton::clicked, this, [this] {
        if (model_) model_->backToLibraries();
    });
    header->addWidget(back_, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    title_ = Style::title({}, 4, this);
    title_->setObjectName(QStringLiteral("resultsTitle"));
    titles->addWidget(title_);
    place_ = Style::secondaryLabel({}, this);
    place_->setObjectName(QStringLiteral("resultsPlace"));
    titles->addWidget(place_);
    header->addLayout(titles, 1);
    // No shortcut of its own: the menu command owns Ctrl+E.
    export_ = new QPushButton(QStringLiteral("Export\u2026"), this);
    export_->setObjectName(QStringLiteral("export"));
    connect(export_, &QPushButton::clicked, this, [this] {
        if (model_) model_->setShowExport(true);
    });
    header->addWidget(export_, 0, Qt::AlignTop);
    layout->addLayout(header);

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);

    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("resultTabs"));
    tabs_->setDocumentMode(true);
    tabs_->setContentsMargins(12, 12, 12, 12);
    layout->addWidget(tabs_, 1);
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
        // The cast relies on the tab order in rebuildTabs matching the ResultTab values.
        if (model_ && index >= 0) model_->setTab(static_cast<AppModel::ResultTab>(index));
    });

    connect(model, &AppModel::changed, this, &ResultsView::refresh);
    refresh();
}

void ResultsView::refresh() {
    if (!model_) return;
    const auto& scan = model_->scan();
    title_->setText(scan ? toQString(scan->snapshot.name) : QString());
    title_->setAccessibleName(title_->text());
    place_->setText(model_->scannedLibrary() ? toQString(model_->scannedLibrary()->placeText()) : QString());
    // Export is refused while the originals stage of the scan was interrupted. The tooltip gives
    // the reason and is cleared otherwise.
    const bool interrupted = scan && scan->originals.state.isInterrupted();
    export_->setEnabled(!interrupted);
    export_->setToolTip(interrupted ? QStringLiteral("The scan did not finish. Connect the drive and scan again first.")
                                    : QString());
    if (model_->scanGeneration() != shownGeneration_) rebuildTabs();
    const int tab = static_cast<int>(model_->tab());
    // This is skipped while there are no tabs. The blocker keeps this programmatic change from
    // reaching the model as a user choice.
    if (tabs_->count() > 0 && tabs_->currentIndex() != tab) {
        QSignalBlocker block(tabs_);
        tabs_->setCurrentIndex(tab);
    }
}

void ResultsView::rebuildTabs() {
    shownGeneration_ = model_->scanGeneration();
    QSignalBlocker block(tabs_);
    // deleteLater defers destruction to the event loop, so a page that is still inside one of its
    // own handlers survives until that handler returns.
    while (tabs_->count() > 0) {
        QWidget* page = tabs_->widget(0);
        tabs_->removeTab(0);
        page->deleteLater();
    }
    tabs_->setVisible(model_->scan().has_value());
    if (!model_->scan()) return;
    // One shared copy of the scan goes to all four tabs, so they read the same snapshot even if
    // the model's scan changes later.
    auto scan = std::make_shared<const LibraryScanResult>(*model_->scan());
    tabs_->addTab(new OverviewTab(scan, model_, tabs_), QStringLiteral("Overview"));
    tabs_->addTab(new AlbumsTab(scan, tabs_), QStringLiteral("Albums"));
    tabs_->addTab(new ProblemsTab(scan, tabs_), QStringLiteral("Missing or Limited"));
    tabs_->addTab(new CompareTab(scan, model_, tabs_), QStringLiteral("Compare"));
    // This runs while signals are still blocked. It restores the model's tab instead of the first
    // page that addTab selected.
    tabs_->setCurrentIndex(static_cast<int>(model_->tab()));
}

QString ResultsView::titleText() const { return title_->text(); }
QString ResultsView::placeText() const { return place_->text(); }

}  // namespace snapwarden
