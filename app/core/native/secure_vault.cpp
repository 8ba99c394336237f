/*
 * Keeps the texts in a hash and answers without suspending. Each operation runs check first, so a
 * failing vault or a refused key throws before the hash is touched.
 */
#include "app/core/native/secure_vault.h"

#include "toolkit/errors.h"

namespace kelvo::app {

void MemorySecureVault::check(const QString& key) const {
    // Comes first, so a failing vault reports VAULT_ERROR even for an invalid key.
    if (failing_) throw PlatformError(QStringLiteral("VAULT_ERROR"), QStringLiteral("Keychain is unavailable"));
    if (key.isEmpty() || key.size() > 512)
        throw PlatformError(QStringLiteral("INVALID_KEY"), QStringLiteral("Invalid secure key"));
}

QCoro::Task<std::optional<QString>> MemorySecureVault::read(QString key) {
    check(key);
    const auto it = items_.constFind(key);
    if (it == items_.cend()) co_return std::nullopt;
    co_return it.value();
}

QCoro::Task<> MemorySecureVault::write(QString key, QString value) {
    check(key);
    // Counted in UTF-16 units: 1024 pass, 1025 do not. An empty value is accepted.
    if (value.size() > 1024)
        throw PlatformError(QStringLiteral("INVALID_VALUE"), QStringLiteral("Invalid secure value"));
    items_.insert(key, value);
    co_return;
}

QCoro::Task<> MemorySecureVault::remove(QString key) {
    check(key);
    items_.remove(key);
    co_return;
}

}  // namespace kelvo::app
