#pragma once

#include <QPointer>
#include <QWidget>

#include "app/model/AppModel.h"

class QLabel;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace snapwarden {

// The first-run pages: what the program does and does not do, and (where the
// platform has such a gate) the page on Full Disk Access with its live status.
// On Linux there is no gate, so Continue on the welcome page finishes.
class OnboardingView : public QWidget {
    Q_OBJECT

public:
    explicit OnboardingView(AppModel* model, bool accessGate = platformHasFullDiskAccessGate, QWidget* parent = nullptr);

    int step() const { return step_; }
    void setStep(int step);
    QPushButton* mainButton() const;  // the page's default button
    QString statusText() const;

private:
    void refresh();

    QPointer<AppModel> model_;
    bool accessGate_;
    int step_ = 0;
    QStackedWidget* pages_;
    QStackedWidget* bars_;
    QPushButton* welcomeContinue_;
    QPushButton* accessContinue_;
    QLabel* statusIcon_;
    QLabel* statusText_;
    QWidget* status_;
    QTimer* probe_;
};

}  // namespace snapwarden
