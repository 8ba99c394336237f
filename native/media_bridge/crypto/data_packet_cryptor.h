#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

#include "native/media_bridge/crypto/key_provider.h"

namespace kelvo::native {

// One packet sealed by a data-packet cryptor: AES-GCM ciphertext with its tag, the fresh iv it
// was sealed under and the index of the key in the participant's ring.
struct EncryptedPacket {
    QByteArray data;
    QByteArray iv;
    quint32 keyIndex = 0;
};

// Encrypts and decrypts single byte packets with the keys of one key provider. Every packet
// gets a new random 12-byte iv; the key index is bound into the tag, so a packet cannot be
// opened under another index.
class DataPacketCryptor {
public:
    explicit DataPacketCryptor(KeyProviderPtr keys) : keys_(std::move(keys)) {}

    // Nothing when the participant has no key at the index (or the cipher failed).
    std::optional<EncryptedPacket> encrypt(const QString& participantId, quint32 keyIndex,
                                           const QByteArray& data) const;
    // Nothing for a missing key, a wrong key or iv, or changed data.
    std::optional<QByteArray> decrypt(const QString& participantId,
                                      const EncryptedPacket& packet) const;

private:
    KeyProviderPtr keys_;
};

}  // namespace kelvo::native
