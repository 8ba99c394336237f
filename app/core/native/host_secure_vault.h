#pragma once

#include "app/core/native/secure_vault.h"

namespace kelvo {
class BinaryMessenger;
}

namespace kelvo::app {

// The vault kept by the native host in the system's secret store, reached over the host
// channel ("vault.read", "vault.write", "vault.delete"). It holds nothing itself, and adds no
// handling of its own: platform errors and a missing native handler reach the caller as they
// came.
class HostSecureVault final : public SecureVault {
public:
    // Null: the messenger bound to NativeHost.
    explicit HostSecureVault(BinaryMessenger* messenger = nullptr);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

private:
    BinaryMessenger* messenger_;
};

}  // namespace kelvo::app
