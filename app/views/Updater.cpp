/*
 * Keeps the automatic-checks setting in QSettings, default true, and signals each write, even one
 * that leaves the value unchanged. The manual check only shows a message.
 */
#include "app/views/Updater.h"

#include <QMessageBox>
#include <QSettings>

namespace snapwarden {

const QString Updater::automaticChecksKey = QStringLiteral("updates/automaticallyChecks");

Updater::Updater(QObject* parent) : QObject(parent) {}

bool Updater::automaticallyChecks() const { return QSettings().value(automaticChecksKey, true).toBool(); }

void Updater::setAutomaticallyChecks(bool on) {
    QSettings().setValue(automaticChecksKey, on);
    emit automaticallyChecksChanged(on);
}

QString Updater::checkNote() {
    return QStringLiteral("Snapwarden is updated through your system's package manager.");
}

void Updater::checkForUpdates(QWidget* parent) {
    QMessageBox::information(parent, QStringLiteral("Check for Updates…"), checkNote());
}

}  // namespace snapwarden
