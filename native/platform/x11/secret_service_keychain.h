#pragma once

#include <QObject>

#include "native/platform/keychain.h"

namespace kelvo::platform::x11 {

// The Secret Service (gnome-keyring, KWallet's bridge) through qtkeychain. Its plain-text
// fallback stays off: without a secret store every call fails instead of writing secrets to a
// settings file. qtkeychain runs its jobs one at a time, so answers keep the call order.
class SecretServiceKeychain final : public QObject, public Keychain {
    Q_OBJECT
public:
    explicit SecretServiceKeychain(QObject* parent = nullptr);

    void read(const QString& service, const QString& account, Done done) override;
    void write(const QString& service, const QString& account, const QByteArray& data,
               Done done) override;
    void remove(const QString& service, const QString& account, Done done) override;
};

}  // namespace kelvo::platform::x11
