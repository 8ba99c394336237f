/*
 * Reads typed settings strictly and stores them through QSettings. The typed readers use only the
 * virtual contains and value, so they work alike on either store, and a missing key and a value of
 * the wrong type both come back as none. The QSettings store syncs after each write or removal.
 */
#include "app/core/state/preferences.h"

#include <QSettings>

namespace kelvo::app {

std::optional<bool> Preferences::boolValue(const QString& key) const {
    if (!contains(key)) return std::nullopt;
    const QVariant v = value(key);
    // QSettings hands back stored booleans as the texts "true" and "false".
    if (v.typeId() == QMetaType::Bool) return v.toBool();
    // The match is exact: "TRUE" or a stored 1 gives none, and the caller's own default then
    // applies.
    const QString s = v.toString();
    if (s == QLatin1String("true")) return true;
    if (s == QLatin1String("false")) return false;
    return std::nullopt;
}

std::optional<QString> Preferences::stringValue(const QString& key) const {
    if (!contains(key)) return std::nullopt;
    const QVariant v = value(key);
    // A value held as a number or boolean is not turned into text; it counts as absent.
    if (v.typeId() != QMetaType::QString) return std::nullopt;
    return v.toString();
}

SettingsPreferences::SettingsPreferences() : settings_(std::make_unique<QSettings>()) {}
SettingsPreferences::~SettingsPreferences() = default;

QVariant SettingsPreferences::value(const QString& key) const { return settings_->value(key); }
bool SettingsPreferences::contains(const QString& key) const { return settings_->contains(key); }
void SettingsPreferences::setValue(const QString& key, const QVariant& value) {
    settings_->setValue(key, value);
    settings_->sync();
}
void SettingsPreferences::remove(const QString& key) {
    settings_->remove(key);
    settings_->sync();
}

}  // namespace kelvo::app
