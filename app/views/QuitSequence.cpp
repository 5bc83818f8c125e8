/*
 * Drives quitting: a request goes to handleQuitRequest or, from outside, to shouldTerminate, and
 * both lead to run. run either waits for a running export to stop or closes open sheets and then
 * calls the terminate hook. While exporting, run gives the model a callback that re-enters run
 * once the export ends, and starts a timer that forces termination after forceQuitDelayMs. The
 * hooks let confirmation and termination be replaced, and forceQuit_ and terminations_ record what
 * happened.
 */
#include "app/views/QuitSequence.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace snapwarden {

QuitSequence::QuitSequence(QObject* parent) : QuitSequence(Hooks{}, parent) {}

QuitSequence::QuitSequence(Hooks hooks, QObject* parent) : QObject(parent), hooks_(std::move(hooks)) {
    // Missing hooks fall back to the real dialog, parented to whichever window is active, and to
    // leaving the event loop with code 0.
    if (!hooks_.confirm) hooks_.confirm = [] { return confirmStopExportAndQuit(QApplication::activeWindow()); };
    if (!hooks_.terminate) hooks_.terminate = [] { QCoreApplication::exit(0); };
}

void QuitSequence::handleQuitRequest() {
    AppModel* model = currentModel();
    if (model && model->isExporting()) {
        if (!hooks_.confirm()) return;
        run(model, 0);
        return;
    }
    run(model, 0);
}

bool QuitSequence::shouldTerminate() {
    AppModel* model = currentModel();
    if (model && model->isExporting() && !forceQuit_) {
        handleQuitRequest();
        return false;
    }
    return true;
}

void QuitSequence::run(AppModel* model, int attempt) {
    if (model && model->isExporting()) {
        // The guard makes the callback do nothing if this object is destroyed before the export
        // ends; the model is looked up again at that point rather than reused.
        QPointer<QuitSequence> self(this);
        // Also cancels the export's token.
        model->setQuitAfterExport([self] {
            if (self) self->run(currentModel(), 0);
        });
        QTimer::singleShot(hooks_.forceQuitDelayMs, this, &QuitSequence::forceTerminate);
        return;
    }
    if (model) model->setShowExport(false);
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog && dialog->isVisible() && dialog->parentWidget()) dialog->reject();
    }
    // Example: if sheets are still shown at attempts 0 through 19, run is retried; at attempt 20
    // the program ends regardless.
    if (openSheets() == 0 || attempt > 19) {
        terminate();
        return;
    }
    // The model is held weakly across the delay, so a model destroyed in the meantime reaches the
    // next run as null.
    QPointer<AppModel> held(model);
    QTimer::singleShot(hooks_.sheetRetryMs, this, [this, held, attempt] { run(held.data(), attempt + 1); });
}

void QuitSequence::forceTerminate() {
    // Set before terminating, so a later shouldTerminate lets the program end even if the export
    // still reports running.
    forceQuit_ = true;
    terminate();
}

void QuitSequence::terminate() {
    ++terminations_;
    hooks_.terminate();
}

int QuitSequence::openSheets() {
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog && dialog->isVisible() && dialog->parentWidget()) ++count;
    }
    return count;
}

bool QuitSequence::confirmStopExportAndQuit(QWidget* parent) {
    QMessageBox box(parent);
    box.setObjectName(QStringLiteral("confirmQuit"));
    box.setWindowModality(Qt::ApplicationModal);
    box.setIcon(QMessageBox::Warning);
    box.setText(QStringLiteral("Stop the export and quit?"));
    box.setInformativeText(QStringLiteral(
        "What is saved so far stays in its folder, marked as not finished. Run the export again and "
        "choose the place you chose before, not the \"(incomplete)\" folder. It continues where it stopped."));
    QPushButton* keep = box.addButton(QStringLiteral("Keep Running"), QMessageBox::RejectRole);
    QPushButton* stop = box.addButton(QStringLiteral("Stop and Quit"), QMessageBox::AcceptRole);
    keep->setObjectName(QStringLiteral("keepRunning"));
    stop->setObjectName(QStringLiteral("stopAndQuit"));
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    // Escape and closing the box both map to Keep Running, so only a click on Stop and Quit
    // returns true.
    return box.clickedButton() == stop;
}

}  // namespace snapwarden
