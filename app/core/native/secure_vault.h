#pragma once

#include <QHash>
#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

namespace kelvo::app {

// A store of secret texts (the bearer token, the device enrolment secret) kept by the native
// side. Failures reach the caller unchanged; callers decide what a failed read means.
class SecureVault {
public:
    virtual ~SecureVault() = default;
    // The stored text, or none when nothing is stored under the key.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    // Removing a key that holds nothing succeeds.
    virtual QCoro::Task<> remove(QString key) = 0;
};

// An in-memory vault for tests and for runs without a native side. It refuses the same keys and
// values the native vault refuses, and a test can make it fail.
class MemorySecureVault final : public SecureVault {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

    const QHash<QString, QString>& items() const { return items_; }
    // Every following call fails with "VAULT_ERROR" while set.
    void setFailing(bool failing) { failing_ = failing; }

private:
    void check(const QString& key) const;
    QHash<QString, QString> items_;
    bool failing_ = false;
};

}  // namespace kelvo::app
