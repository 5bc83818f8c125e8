#pragma once

#include <QIcon>
#include <QObject>

class QMenu;
class QSystemTrayIcon;

namespace snapwarden {

class MainWindow;
class QuitSequence;

// The program's icon: the installed theme icon when there is one, else the
// same picture drawn here (Qt reads no SVG without its image plugin).
QIcon appIcon();

// An icon in the desktop's system tray, where the desktop offers one, with
// "Show Snapwarden" (also a click on the icon) and "Quit Snapwarden" (the
// quit request). Without a tray it shows nothing.
class TrayIcon : public QObject {
    Q_OBJECT

public:
    TrayIcon(MainWindow* window, QuitSequence* quit, QObject* parent = nullptr);
    ~TrayIcon() override;

    bool isShown() const { return tray_ != nullptr; }
    QMenu* menu() const { return menu_; }

private:
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* menu_ = nullptr;
};

}  // namespace snapwarden
