#pragma once

#include <QObject>
#include <QString>

class QWidget;

namespace snapwarden {

// What stands where an update framework would be: the automatic-checks
// setting, stored with the program's settings, and a check that only says
// where updates come from. On Linux the system's package manager updates the
// program; nothing is ever downloaded or run from here.
class Updater : public QObject {
    Q_OBJECT

public:
    explicit Updater(QObject* parent = nullptr);

    bool automaticallyChecks() const;
    void setAutomaticallyChecks(bool on);

    // The answer to "Check for Updates…".
    static QString checkNote();
    void checkForUpdates(QWidget* parent);

    static const QString automaticChecksKey;

signals:
    void automaticallyChecksChanged(bool on);
};

}  // namespace snapwarden
