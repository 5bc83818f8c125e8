#pragma once

#include <QObject>

namespace snapwarden {

// What runs at launch, before the model is made: SIGTERM, SIGINT and SIGHUP
// become a quit request on the event loop (so this run's temporary session
// folder is removed on the way out), and the temporary storage is set up
// under the application's folder name, which removes the session folders
// that earlier runs left behind.
class LaunchHooks : public QObject {
    Q_OBJECT

public:
    // Without `prepareTemporaryStorage` only the signals are bridged.
    explicit LaunchHooks(bool prepareTemporaryStorage = true, QObject* parent = nullptr);
    ~LaunchHooks() override;

    // Called once the event loop has ended.
    static void atTermination();

signals:
    // SIGTERM, SIGINT or SIGHUP arrived; the program's quit request answers it.
    void quitRequested();

private:
    void signalArrived();
};

}  // namespace snapwarden
