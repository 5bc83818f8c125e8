#pragma once

#include <functional>

#include <QObject>
#include <QPointer>

#include "app/model/AppModel.h"

namespace snapwarden {

// The program's one way to quit. The Quit item, Ctrl+Q, SIGTERM/SIGINT/SIGHUP
// and the session manager all come here. Quitting during an export asks first
// ("Keep Running" is the default); on "Stop and Quit" the export is cancelled
// and the program ends once the run has ended, or 5 seconds later at the
// latest. Without an export it closes the sheets (retrying every 50 ms, at
// most 20 times) and then terminates.
class QuitSequence : public QObject {
    Q_OBJECT

public:
    struct Hooks {
        // Shows the confirmation; true when the user chose "Stop and Quit".
        std::function<bool()> confirm;
        // Ends the run (the program leaves its event loop).
        std::function<void()> terminate;
        int forceQuitDelayMs = 5000;
        int sheetRetryMs = 50;
    };

    explicit QuitSequence(QObject* parent = nullptr);
    explicit QuitSequence(Hooks hooks, QObject* parent = nullptr);

    void handleQuitRequest();
    // A termination asked for from outside (a signal, the session manager):
    // during an export it becomes the confirmation, otherwise it proceeds.
    // Answers true when the program may end now.
    bool shouldTerminate();
    void run(AppModel* model, int attempt);
    void forceTerminate();

    bool forceQuit() const { return forceQuit_; }
    int terminations() const { return terminations_; }

    static bool confirmStopExportAndQuit(QWidget* parent);
    // Top-level dialogs attached to a window and still shown.
    static int openSheets();

private:
    void terminate();

    Hooks hooks_;
    bool forceQuit_ = false;
    int terminations_ = 0;
};

}  // namespace snapwarden
