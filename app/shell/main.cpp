// Snapwarden's desktop program: finds Photos libraries, scans them, compares
// and exports them. One window, one model.
#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QSessionManager>
#include <QSettings>

#include "app/model/AppEnvironment.h"
#include "app/model/AppModel.h"
#include "app/model/VolumeChangeWatcher.h"
#include "app/views/LaunchHooks.h"
#include "app/shell/SleepInhibitor.h"
#include "app/views/AppMenus.h"
#include "app/views/Announcer.h"
#include "app/views/Automation.h"
#include "app/views/FolderPicker.h"
#include "app/views/MainWindow.h"
#include "app/views/QuitSequence.h"
#include "app/views/SingleInstance.h"
#include "app/views/TrayIcon.h"

using namespace snapwarden;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Snapwarden"));
    QCoreApplication::setApplicationName(QStringLiteral("Snapwarden"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Snapwarden"));
    QGuiApplication::setDesktopFileName(QStringLiteral("app.snapwarden.Snapwarden"));
    QGuiApplication::setWindowIcon(appIcon());
    // Closing the main window does not quit: an export goes on, and launching
    // the program again (or the tray icon's "Show Snapwarden") brings the
    // window back. Quitting is the quit request's alone.
    QApplication::setQuitOnLastWindowClosed(false);

    // A second launch brings the running program's window to the front.
    const QString socketPath = SingleInstance::defaultSocketPath();
    if (SingleInstance::tellRunningInstance(socketPath)) return 0;
    SingleInstance instance;
    instance.listen(socketPath);

    // Signal bridges and the temporary storage come before anything that may
    // make a temporary folder.
    LaunchHooks hooks;

    // Automated end-to-end runs only (see Automation.h); null otherwise.
    const std::unique_ptr<Automation> automation = Automation::fromEnvironment();

    auto picker = std::make_shared<FolderPicker>(nullptr);
    std::shared_ptr<LabelAnnouncer> announcer;
    AppModel::Services services;
    services.picker = picker;
    services.inhibitor = std::make_shared<SleepInhibitor>();
    if (automation) services.exporter = automation->wrap(ExportGateway::live());
    // The announcer needs the window's status label, which needs the model:
    // the model reaches it through this forwarding announcer.
    struct Forward final : Announcer {
        std::shared_ptr<Announcer> target;
        void announce(const QString& text) override {
            if (target) target->announce(text);
        }
    };
    auto forward = std::make_shared<Forward>();
    services.announcer = forward;

    int status = 0;
    {
        AppModel model(AppEnvironment::live(), services);
        setCurrentModel(&model);

        QuitSequence quit;
        QObject::connect(&hooks, &LaunchHooks::quitRequested, &quit, &QuitSequence::handleQuitRequest);
        // Logging out asks first; during an export it becomes the confirmation.
        QObject::connect(&app, &QGuiApplication::commitDataRequest, &quit, [&quit](QSessionManager& manager) {
            if (!quit.shouldTerminate()) manager.cancel();
        });

        MainWindow window(&model);
        AppMenus menus(&window, &model, &quit);
        TrayIcon tray(&window, &quit);
        QObject::connect(&instance, &SingleInstance::reopenRequested, &window, &MainWindow::reopen);
        *picker = FolderPicker(&window);
        forward->target = std::make_shared<LabelAnnouncer>(window.statusLabel());
        window.setSnapshotFolder(qEnvironmentVariable("SNAPWARDEN_SNAPSHOT_DIR"));

        VolumeChangeWatcher volumes;
        QObject::connect(&volumes, &VolumeChangeWatcher::volumesChanged, &model, &AppModel::volumesChanged);
        QObject::connect(&app, &QGuiApplication::applicationStateChanged, &model, [&model](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) model.refreshFullDiskAccess();
        });

        window.show();
        if (automation) automation->attach(&window, &model);
        status = app.exec();
        // Workers that outlive their caller by design may still run: end the
        // temporary session, write the settings and leave without running
        // any destructor.
        setCurrentModel(nullptr);
        instance.stop();
        LaunchHooks::atTermination();
        QSettings().sync();
        std::fflush(nullptr);
        std::_Exit(status);
    }
}
