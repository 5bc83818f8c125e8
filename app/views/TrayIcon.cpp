/*
 * Provides the program's icon and its tray entry. `drawnIcon` paints the picture at any pixel size
 * by scaling a 128-unit grid, and `appIcon` gathers several sizes as the fallback for a theme
 * icon. `TrayIcon` builds a two-action menu owned by the main window and a tray icon owned by
 * itself. Its actions and a click on the icon call the window's reopen and the quit sequence.
 */
#include "app/views/TrayIcon.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "app/views/MainWindow.h"
#include "app/views/QuitSequence.h"

namespace snapwarden {

namespace {
// A shield with a camera on a rounded blue square, on a 128-unit grid.
QPixmap drawnIcon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Scaling the painter maps the 128-unit drawing onto any size; at 32 pixels each unit is a
    // quarter pixel.
    painter.scale(size / 128.0, size / 128.0);
    painter.setPen(Qt::NoPen);
    const QColor blue(0x2f, 0x6d, 0xb5);
    painter.setBrush(blue);
    painter.drawRoundedRect(QRectF(8, 8, 112, 112), 24, 24);
    QPainterPath shield;
    shield.moveTo(64, 20);
    shield.lineTo(100, 34);
    shield.lineTo(100, 62);
    shield.cubicTo(100, 86, 84, 102, 64, 110);
    shield.cubicTo(44, 102, 28, 86, 28, 62);
    shield.lineTo(28, 34);
    shield.closeSubpath();
    painter.setBrush(Qt::white);
    painter.drawPath(shield);
    // Blue shapes drawn over the white shield cut out the camera body and its top bump; the white
    // circle then makes the lens.
    painter.setBrush(blue);
    painter.drawRoundedRect(QRectF(42, 50, 44, 34), 5, 5);
    painter.drawRoundedRect(QRectF(54, 44, 14, 8), 2, 2);
    painter.setBrush(Qt::white);
    painter.drawEllipse(QPointF(64, 67), 10, 10);
    return pixmap;
}
}  // namespace

QIcon appIcon() {
    QIcon drawn;
    // Several exact sizes let Qt pick a crisp pixmap instead of scaling one image.
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) drawn.addPixmap(drawnIcon(size));
    return QIcon::fromTheme(QStringLiteral("app.snapwarden.Snapwarden"), drawn);
}

TrayIcon::TrayIcon(MainWindow* window, QuitSequence* quit, QObject* parent) : QObject(parent) {
    // Without a tray, `tray_` and `menu_` stay null, so `isShown` reports false and `menu` returns
    // null.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    menu_ = new QMenu(window);
    menu_->setObjectName(QStringLiteral("trayMenu"));
    QAction* show = menu_->addAction(QStringLiteral("Show Snapwarden"));
    show->setObjectName(QStringLiteral("trayShow"));
    QAction* quitItem = menu_->addAction(QStringLiteral("Quit Snapwarden"));
    quitItem->setObjectName(QStringLiteral("trayQuit"));
    connect(show, &QAction::triggered, window, &MainWindow::reopen);
    connect(quitItem, &QAction::triggered, quit, &QuitSequence::handleQuitRequest);
    tray_ = new QSystemTrayIcon(appIcon(), this);
    tray_->setToolTip(QStringLiteral("Snapwarden"));
    tray_->setContextMenu(menu_);
    // Only a single click or a double click reopens the window; other reasons such as a
    // context-menu request are ignored.
    connect(tray_, &QSystemTrayIcon::activated, window, [window](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) window->reopen();
    });
    tray_->show();
}

TrayIcon::~TrayIcon() = default;

}  // namespace snapwarden
