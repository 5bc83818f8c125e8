#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include "app/model/AppModel.h"

class QAction;
class QMainWindow;
class QWidget;

namespace snapwarden {

class QuitSequence;
class Updater;

// The program's menus. On Linux the application menu's items move: "Quit
// Snapwarden" and "Settings…" to the File menu, "Acknowledgements" and
// "Check for Updates…" to the Help menu. Enabling follows the model.
class AppMenus : public QObject {
    Q_OBJECT

public:
    AppMenus(QMainWindow* window, AppModel* model, QuitSequence* quit);

    QAction* chooseLibrary = nullptr;
    QAction* exportItem = nullptr;
    QAction* lookAgain = nullptr;
    QAction* settings = nullptr;
    QAction* quit = nullptr;
    QAction* help = nullptr;
    QAction* privacy = nullptr;
    QAction* support = nullptr;
    QAction* acknowledgements = nullptr;
    QAction* checkForUpdates = nullptr;
    // The automatic-checks setting the settings window shows.
    Updater* updater = nullptr;

    void update();

    // "Export…" from the menu: a scan whose originals check was not
    // interrupted, on the results screen.
    static bool canExport(const AppModel& model);

private:
    void showAcknowledgements();
    void showSettings();
    void showUpdateNote();

    QPointer<QMainWindow> window_;
    QPointer<AppModel> model_;
    QPointer<QWidget> acknowledgementsWindow_;
    QPointer<QWidget> settingsWindow_;
};

// Addresses of the program's help and privacy pages and the support mail.
QUrl helpUrl();
QUrl privacyUrl();
// The support mail link; empty values show as "?". `os` is the system's
// name and version, e.g. "Debian GNU/Linux 12 (bookworm)".
QUrl supportMailUrl(const QString& version, const QString& build, const QString& os);
// The distribution named by an os-release file: PRETTY_NAME, else NAME and
// VERSION_ID; "?" when neither is there.
QString osReleaseName(const QString& path = QStringLiteral("/etc/os-release"));
// The acknowledgements file's text, or the fixed sentence when it is missing
// or not valid UTF-8.
QString acknowledgementsText(const QString& path);
// Where the acknowledgements file is installed beside the program.
QString acknowledgementsPath();

}  // namespace snapwarden
