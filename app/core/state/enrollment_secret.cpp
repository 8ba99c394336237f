#include "app/core/state/enrollment_secret.h"

#include "app/core/native/secure_vault.h"
#include "app/core/state/preferences.h"
#include "toolkit/secure_random.h"

namespace kelvo::app {

QString newEnrollmentSecret() {
    return toBase64UrlNoPad(secureRandomBytes(16));
}

QCoro::Task<EnrollmentSecret> obtainEnrollmentSecret(SecureVault& vault, Preferences& preferences,
                                                     QString preferenceKey) {
    const QString vaultKey = QStringLiteral("kelvo.") + preferenceKey;
    const std::optional<QString> old = preferences.stringValue(preferenceKey);
    std::optional<QString> kept;
    try {
        kept = co_await vault.read(vaultKey);
    } catch (...) {
        // The vault cannot help this time; the old copy stays where it is for a later move.
        co_return EnrollmentSecret{old.value_or(newEnrollmentSecret()), false};
    }
    if (kept && !kept->isEmpty()) {
        // The vault's copy is the one kept, also when an old clear copy differs from it: no
        // secret is left readable in the preferences.
        if (old)
            preferences.remove(preferenceKey);
        co_return EnrollmentSecret{*kept, true};
    }
    const QString secret = old.value_or(newEnrollmentSecret());
    try {
        co_await vault.write(vaultKey, secret);
        const std::optional<QString> back = co_await vault.read(vaultKey);
        if (back != secret)
            co_return EnrollmentSecret{secret, false};
    } catch (...) {
        co_return EnrollmentSecret{secret, false};
    }
    if (old) {
        preferences.remove(preferenceKey);
        if (preferences.contains(preferenceKey))
            co_return EnrollmentSecret{secret, false};
    }
    co_return EnrollmentSecret{secret, true};
}

}  // namespace kelvo::app
