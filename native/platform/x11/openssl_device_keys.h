#pragma once

#include "native/platform/device_keys.h"

namespace kelvo::platform::x11 {

// P-256 keys with OpenSSL 3. The private key is encoded as PKCS#8 DER, the form kept in the
// secret store; nothing is cached here.
class OpenSslDeviceKeys final : public DeviceKeys {
public:
    std::optional<QByteArray> generate() override;
    std::optional<QByteArray> publicPoint(const QByteArray& privateKey) override;
    std::optional<QByteArray> sign(const QByteArray& privateKey,
                                   const QByteArray& message) override;
};

}  // namespace kelvo::platform::x11
