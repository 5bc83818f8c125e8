/*
 * Wraps one QSettings store behind typed reads and writes that sync after every change. standard()
 * hands out one shared process-wide instance, while inFile() makes a separate INI-backed store on
 * each call.
 */
#include "app/model/AppDefaults.h"

namespace snapwarden {

std::shared_ptr<AppDefaults> AppDefaults::standard() {
    // Built once, on the first call, as a thread-safe function-local static, so every later caller
    // gets the same shared object.
    static const auto defaults = std::make_shared<AppDefaults>(
        std::make_unique<QSettings>(QStringLiteral("Snapwarden"), QStringLiteral("Snapwarden")));
    return defaults;
}

std::shared_ptr<AppDefaults> AppDefaults::inFile(const QString& path) {
    return std::make_shared<AppDefaults>(std::make_unique<QSettings>(path, QSettings::IniFormat));
}

bool AppDefaults::boolValue(const QString& key) const {
    const QVariant value = settings_->value(key);
    if (!value.isValid()) return false;
    // A value that is not a Boolean (a hand-edited file) counts as absent.
    if (value.typeId() == QMetaType::Bool) return value.toBool();
    // Only text is read here: " TRUE " or an integer 1 reads as true, and any other text or
    // number, such as 2, gives false.
    const QString text = value.toString().trimmed().toLower();
    return text == QLatin1String("true") || text == QLatin1String("1");
}

QByteArray AppDefaults::bytes(const QString& key) const { return settings_->value(key).toByteArray(); }

QString AppDefaults::string(const QString& key) const { return settings_->value(key).toString(); }

bool AppDefaults::contains(const QString& key) const { return settings_->contains(key); }

void AppDefaults::set(const QString& key, const QVariant& value) {
    settings_->setValue(key, value);
    // Flushed at once rather than on QSettings' own schedule.
    settings_->sync();
}

void AppDefaults::remove(const QString& key) {
    settings_->remove(key);
    settings_->sync();
}

}  // namespace snapwarden
