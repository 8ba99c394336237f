/*
 * Seals and opens packets under a participant's key, looked up in the provider at the packet's key
 * index. Both directions reject a missing provider or an out-of-range index before the lookup, and
 * every failure comes back as an empty optional. The result of encrypt carries all that decrypt
 * needs besides the participant id.
 */
#include "native/media_bridge/crypto/data_packet_cryptor.h"

#include <stdexcept>

#include "toolkit/secure_random.h"

namespace kelvo::native {

namespace {

// Index 1 gives the single byte 0x01; sealing and opening must build it identically or the tag
// check fails.
QByteArray boundIndex(quint32 keyIndex) {
    return QByteArray(1, static_cast<char>(keyIndex & 0xff));
}

}  // namespace

std::optional<EncryptedPacket> DataPacketCryptor::encrypt(const QString& participantId,
                                                          quint32 keyIndex,
                                                          const QByteArray& data) const {
    // The range check runs on the unsigned value, before the cast to int for the lookup.
    if (!keys_ || keyIndex >= static_cast<quint32>(kMaxKeyRingSize))
        return std::nullopt;
    const std::optional<CipherKey> key = keys_->keyFor(participantId, static_cast<int>(keyIndex));
    if (!key)
        return std::nullopt;
    EncryptedPacket packet;
    packet.keyIndex = keyIndex;
    try {
        packet.iv = secureRandomBytes(cipher::kIvSize);
    } catch (const std::runtime_error&) {
        return std::nullopt;  // never fall back to a predictable iv
    }
    std::optional<QByteArray> sealed =
        cipher::sealAesGcm(key->key, packet.iv, data, boundIndex(keyIndex));
    if (!sealed)
        return std::nullopt;
    packet.data = std::move(*sealed);
    return packet;
}

// Makes one attempt with the key at the index; unlike the frame cryptor, it tries no ratcheted
// keys.
std::optional<QByteArray> DataPacketCryptor::decrypt(const QString& participantId,
                                                     const EncryptedPacket& packet) const {
    if (!keys_ || packet.keyIndex >= static_cast<quint32>(kMaxKeyRingSize))
        return std::nullopt;
    const std::optional<CipherKey> key =
        keys_->keyFor(participantId, static_cast<int>(packet.keyIndex));
    if (!key)
        return std::nullopt;
    return cipher::openAesGcm(key->key, packet.iv, packet.data, boundIndex(packet.keyIndex));
}

}  // namespace kelvo::native
