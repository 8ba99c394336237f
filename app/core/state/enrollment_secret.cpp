#include "app/core/state/enrollment_secret.h"

#include "app/core/native/secure_vault.h"
#include "app/core/state/preferences.h"
#include "toolkit/secure_random.h"

namespace kelvo::app {
namespace {

QString vaultKeyOf(const QString& preferenceKey) {
    return QStringLiteral("kelvo.") + preferenceKey;
}

// Writes the value, reads it back and removes the old preference copy; false when any step
// failed (the preference then stays for a later attempt).
QCoro::Task<bool> moveIntoVault(SecureVault& vault, Preferences& preferences, QString preferenceKey,
                                QString value) {
    const QString vaultKey = vaultKeyOf(preferenceKey);
    try {
        co_await vault.write(vaultKey, value);
        const std::optional<QString> back = co_await vault.read(vaultKey);
        if (back != value)
            co_return false;
    } catch (...) {
        co_return false;
    }
    if (preferences.contains(preferenceKey)) {
        preferences.remove(preferenceKey);
        if (preferences.contains(preferenceKey))
            co_return false;
    }
    co_return true;
}

}  // namespace

QString newEnrollmentSecret() {
    return toBase64UrlNoPad(secureRandomBytes(16));
}

QCoro::Task<EnrollmentSecret> obtainEnrollmentSecret(SecureVault& vault, Preferences& preferences,
                                                     QString preferenceKey) {
    const std::optional<QString> old = preferences.stringValue(preferenceKey);
    std::optional<QString> kept;
    try {
        kept = co_await vault.read(vaultKeyOf(preferenceKey));
    } catch (...) {
        // The vault cannot help this time; the old copy stays where it is for a later move.
        co_return EnrollmentSecret{old.value_or(newEnrollmentSecret()), false};
    }
    if (kept && kept->isEmpty())
        kept.reset();
    if (kept && old && *kept != *old) {
        // The old copy is what registered this computer: sending the vault's would make it a new
        // device. Nothing moves until the server has accepted the old copy.
        co_return EnrollmentSecret{*old, false};
    }
    if (kept) {
        bool stored = true;
        if (old)
            stored = co_await moveIntoVault(vault, preferences, preferenceKey, *kept);
        co_return EnrollmentSecret{*kept, stored};
    }
    const QString secret = old.value_or(newEnrollmentSecret());
    const bool stored = co_await moveIntoVault(vault, preferences, preferenceKey, secret);
    co_return EnrollmentSecret{secret, stored};
}

QCoro::Task<> keepEnrollmentSecret(SecureVault& vault, Preferences& preferences,
                                   QString preferenceKey, QString value) {
    co_await moveIntoVault(vault, preferences, preferenceKey, value);
}

}  // namespace kelvo::app
