/*
 * Shows one of four pages stacked in a QStackedWidget: onboarding, sources, scanning or results.
 * Whenever the model signals a change, refresh picks the page that matches the model's screen.
 */
#include "app/views/ContentView.h"

#include "app/views/OnboardingView.h"
#include "app/views/ResultsView.h"
#include "app/views/ScanningView.h"
#include "app/views/SourcesView.h"

namespace snapwarden {

ContentView::ContentView(AppModel* model, QWidget* parent) : QStackedWidget(parent), model_(model) {
    setObjectName(QStringLiteral("content"));
    onboarding_ = new OnboardingView(model, platformHasFullDiskAccessGate, this);
    sources_ = new SourcesView(model, this);
    scanning_ = new ScanningView(model, this);
    results_ = new ResultsView(model, this);
    addWidget(onboarding_);
    addWidget(sources_);
    addWidget(scanning_);
    addWidget(results_);
    connect(model, &AppModel::changed, this, &ContentView::refresh);
    refresh();
}

void ContentView::refresh() {
    // The model pointer becomes null once the model is destroyed; after that, refresh keeps the
    // current page.
    if (!model_) return;
    QWidget* page = nullptr;
    switch (model_->screen()) {
    case AppModel::Screen::onboarding: page = onboarding_; break;
    case AppModel::Screen::sources: page = sources_; break;
    case AppModel::Screen::scanning: page = scanning_; break;
    case AppModel::Screen::results: page = results_; break;
    }
    // Switching only on a real change avoids a redundant currentChanged on every model change.
    if (currentWidget() != page) setCurrentWidget(page);
}

}  // namespace snapwarden
