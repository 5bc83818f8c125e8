// Snapwarden's desktop program: finds Photos libraries, scans them, compares
// and exports them. One window, one model.
#include <QApplication>
#include <QGuiApplication>
#include <QIcon>

#include "app/model/AppEnvironment.h"
#include "app/model/AppModel.h"
#include "app/model/VolumeChangeWatcher.h"
#include "app/shell/LaunchHooks.h"
#include "app/shell/SleepInhibitor.h"
#include "app/views/Announcer.h"
#include "app/views/FolderPicker.h"
#include "app/views/MainWindow.h"

using namespace snapwarden;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Snapwarden"));
    QCoreApplication::setApplicationName(QStringLiteral("Snapwarden"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Snapwarden"));
    QGuiApplication::setDesktopFileName(QStringLiteral("app.snapwarden.Snapwarden"));
    // Closing the window quits: Linux desktops have no dock to reopen it from.
    QApplication::setQuitOnLastWindowClosed(true);

    // Signal bridges and the temporary storage come before anything that may
    // make a temporary folder.
    LaunchHooks hooks;

    auto picker = std::make_shared<FolderPicker>(nullptr);
    std::shared_ptr<LabelAnnouncer> announcer;
    AppModel::Services services;
    services.picker = picker;
    services.inhibitor = std::make_shared<SleepInhibitor>();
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

        MainWindow window(&model);
        *picker = FolderPicker(&window);
        forward->target = std::make_shared<LabelAnnouncer>(window.statusLabel());
        window.setSnapshotFolder(qEnvironmentVariable("SNAPWARDEN_SNAPSHOT_DIR"));

        VolumeChangeWatcher volumes;
        QObject::connect(&volumes, &VolumeChangeWatcher::volumesChanged, &model, &AppModel::volumesChanged);
        QObject::connect(&app, &QGuiApplication::applicationStateChanged, &model, [&model](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) model.refreshFullDiskAccess();
        });

        window.show();
        status = app.exec();
        setCurrentModel(nullptr);
    }
    LaunchHooks::atTermination();
    return status;
}
