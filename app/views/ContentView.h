/*
 * Declares the stacked root view, which owns the four screen pages and exposes them through
 * getters.
 */
#pragma once

#include <QPointer>
#include <QStackedWidget>

#include "app/model/AppModel.h"

namespace snapwarden {

class OnboardingView;
class ResultsView;
class ScanningView;
class SourcesView;

// The root view: the page of the model's screen.
class ContentView : public QStackedWidget {
    Q_OBJECT

public:
    explicit ContentView(AppModel* model, QWidget* parent = nullptr);

    OnboardingView* onboarding() const { return onboarding_; }
    SourcesView* sources() const { return sources_; }
    ScanningView* scanning() const { return scanning_; }
    ResultsView* results() const { return results_; }

private:
    void refresh();

    // A QPointer, so that refresh can tell when the model has been destroyed.
    QPointer<AppModel> model_;
    // The pages are created in the constructor as Qt children of the stack, which owns them.
    OnboardingView* onboarding_;
    SourcesView* sources_;
    ScanningView* scanning_;
    ResultsView* results_;
};

}  // namespace snapwarden
