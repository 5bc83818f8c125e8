#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "app/model/AppModel.h"
#include "app/model/ExportGateway.h"

class QMainWindow;
class QTimer;

namespace snapwarden {

// Drives the real program for automated end-to-end runs, the way a user
// would: it clicks the window's own buttons and menu items, answers the folder
// dialog, and reports what the window shows. Off unless SNAPWARDEN_AUTOMATION
// names a folder that belongs to the user and that nobody else can write.
//
// The folder holds:
//   commands    read as it grows, one command a line, run in order; a command
//               waits (up to two minutes) until it can be done:
//                 wait <key> <value>       until the state's <key> reads <value>
//                 click <object name>      a shown, enabled button
//                 trigger <object name>    an enabled menu item
//                 scan <library name>      the Scan button of that library's row
//                 choose-folder <path>     answers the shown folder dialog
//                 hold-export <mode>       the next export pauses as it starts
//                                          on its first item: "until-stopped"
//                                          lets it go on once it is stopped,
//                                          "ignoring-stop" keeps it, and then
//                                          its caller, waiting for a minute
//                 close-window             closes the main window
//                 screenshot <name>        the screen as <name>.png
//                 mark <text>              nothing; logged
//   log         "done <n> <command>" or "failed <n> <command>: <why>" per command
//   state.json  the state the commands wait on: pid, screen, isFinding,
//               libraries, visible, sheet, exporting, exportHeld, outcome,
//               outcomeFolder, dialogs; and "shown:<object name>" and
//               "enabled:<object name>" for any widget
class Automation : public QObject {
    Q_OBJECT

public:
    // None unless the environment asks for it and the folder is safe to use.
    static std::unique_ptr<Automation> fromEnvironment();
    explicit Automation(QString folder, QObject* parent = nullptr);
    ~Automation() override;

    // The export engine as the model should call it: the live one, which the
    // hold-export command can pause.
    std::shared_ptr<ExportGateway> wrap(std::shared_ptr<ExportGateway> exporter);
    // Starts reading commands once the window and the model are there.
    void attach(QMainWindow* window, AppModel* model);

    const QString& folder() const { return folder_; }

private:
    struct Hold;
    void tick();
    // True when the command is done (or failed for good).
    bool attempt(const QString& command);
    void readCommands();
    void writeState();
    void log(const QString& line);
    QString stateValue(const QString& key) const;

    QString folder_;
    QPointer<QMainWindow> window_;
    QPointer<AppModel> model_;
    QTimer* timer_ = nullptr;
    qint64 offset_ = 0;
    QByteArray partial_;
    std::deque<QString> queue_;
    int done_ = 0;
    qint64 commandStarted_ = 0;
    bool busy_ = false;
    QByteArray lastState_;
    std::shared_ptr<Hold> hold_;
};

}  // namespace snapwarden
