#pragma once

#include <QByteArray>
#include <optional>

namespace kelvo::platform {

// EC P-256 key operations. The private key travels only as the encoded form that the keychain
// keeps; callers hold it for the duration of one operation and wipe it afterwards.
class DeviceKeys {
public:
    virtual ~DeviceKeys() = default;

    // A new random key: its private part in the encoded form kept in the keychain.
    virtual std::optional<QByteArray> generate() = 0;
    // The public key as the 65-byte uncompressed point (4, x, y).
    virtual std::optional<QByteArray> publicPoint(const QByteArray& privateKey) = 0;
    // ECDSA over SHA-256 of the message, DER-encoded (the ASN.1 sequence of r and s).
    virtual std::optional<QByteArray> sign(const QByteArray& privateKey,
                                           const QByteArray& message) = 0;
};

}  // namespace kelvo::platform
