#pragma once

#include <memory>

#include <QSettings>
#include <QString>
#include <QVariant>

namespace snapwarden {

// The application's keys in the user's settings.
namespace DefaultsKey {
inline const QString onboardingDone = QStringLiteral("onboarding.done");
inline const QString seenWelcome = QStringLiteral("onboarding.seenWelcome");
inline const QString exportOptions = QStringLiteral("export.options");          // JSON bytes
inline const QString exportDestination = QStringLiteral("export.destination");  // a path
// The volume that held "export.destination" (see volumeIdentity): on Linux an
// unmounted disk's mount point is often still an empty folder, which must not
// be offered as the remembered place.
inline const QString exportDestinationVolume = QStringLiteral("export.destinationVolume");
}  // namespace DefaultsKey

// The application's handle to its settings (QSettings). Every write is
// flushed at once: a forced quit or a crash must not lose the export
// choices that a run promises to keep.
class AppDefaults {
public:
    // The user's own settings (organisation and application "Snapwarden").
    static std::shared_ptr<AppDefaults> standard();
    // Settings kept in one file (tests).
    static std::shared_ptr<AppDefaults> inFile(const QString& path);

    explicit AppDefaults(std::unique_ptr<QSettings> settings) : settings_(std::move(settings)) {}

    bool boolValue(const QString& key) const;
    QByteArray bytes(const QString& key) const;
    QString string(const QString& key) const;
    bool contains(const QString& key) const;

    void set(const QString& key, const QVariant& value);
    void remove(const QString& key);

private:
    std::unique_ptr<QSettings> settings_;
};

}  // namespace snapwarden
