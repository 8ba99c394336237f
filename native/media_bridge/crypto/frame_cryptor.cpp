/*
 * Transforms RTP packets in place: transform finds the payload range, then the direction selects
 * sealing or opening. Each direction builds its output in a separate buffer and replaces the
 * packet only on success, so a false return leaves the packet unchanged. Outcomes go through
 * report, which passes on state changes only. Key index, enabled flag and state are atomics, while
 * a mutex guards the observer.
 */
#include "native/media_bridge/crypto/frame_cryptor.h"

#include <stdexcept>

#include "toolkit/secure_random.h"

namespace kelvo::native {

namespace {

constexpr quint8 kPaddingBit = 0x20;
constexpr quint8 kExtensionBit = 0x10;

// The unsigned cast matters where char is signed: 0x90 would turn negative and its top two bits
// would not compare equal to 2.
quint8 byteAt(const QByteArray& b, qsizetype i) {
    return static_cast<quint8>(b.at(i));
}

QByteArray indexTag(int keyIndex) {
    return QByteArray(1, static_cast<char>(keyIndex & 0xff));
}

}  // namespace

QString frameCryptionStateText(int state) {
    switch (state) {
        case 0:
            return QStringLiteral("new");
        case 1:
            return QStringLiteral("ok");
        case 2:
            return QStringLiteral("encryptionFailed");
        case 3:
            return QStringLiteral("decryptionFailed");
        case 4:
            return QStringLiteral("missingKey");
        case 5:
            return QStringLiteral("keyRatcheted");
        case 6:
            return QStringLiteral("internalError");
        default:
            return QStringLiteral("unknown");
    }
}

// Example: first byte 0xB2 means version 2, padding, extension and two CSRCs. The start is 12 + 8
// = 20, and an extension of one word moves it to 28. With 100 bytes in total and a last byte of 4,
// the range is [28, 96).
std::optional<RtpPayloadRange> rtpPayloadRange(const QByteArray& packet) {
    if (packet.size() < 12 || (byteAt(packet, 0) >> 6) != 2)
        return std::nullopt;
    const quint8 first = byteAt(packet, 0);
    qsizetype start = 12 + 4 * (first & 0x0f);
    if (first & kExtensionBit) {
        if (start + 4 > packet.size())
            return std::nullopt;
        // The extension length is big-endian and counts 32-bit words after the four-byte extension
        // header.
        const int words = (byteAt(packet, start + 2) << 8) | byteAt(packet, start + 3);
        start += 4 + 4 * words;
    }
    qsizetype end = packet.size();
    if (first & kPaddingBit) {
        const quint8 padding = byteAt(packet, packet.size() - 1);
        // The padding count includes its own byte, so zero is malformed.
        if (padding == 0)
            return std::nullopt;
        end -= padding;
    }
    // Catches an extension running past the packet as well as padding reaching into the header: 14
    // bytes with a 12-byte header and padding 5 would end at 9.
    if (start > end)
        return std::nullopt;
    return RtpPayloadRange{start, end};
}

FrameCryptor::FrameCryptor(Direction direction, QString participantId, KeyProviderPtr keys,
                           StateObserver observer)
    : direction_(direction),
      participant_id_(std::move(participantId)),
      keys_(std::move(keys)),
      observer_(std::move(observer)) {}

// Waits for a running observer call, since report holds the same mutex during it. The observer
// must therefore not call this itself, as the mutex is not recursive.
void FrameCryptor::detachObserver() {
    std::lock_guard lock(observer_mutex_);
    observer_ = nullptr;
}

void FrameCryptor::report(FrameCryptionState state) {
    const int value = static_cast<int>(state);
    // The exchange returns the previous state, so Ok, Ok, MissingKey leads to two observer calls,
    // not three.
    if (state_.exchange(value) == value)
        return;
    std::lock_guard lock(observer_mutex_);
    if (observer_)
        observer_(participant_id_, value);
}

bool FrameCryptor::transform(QByteArray& packet) {
    // While disabled, packets pass unmodified or are dropped, depending on the provider's option;
    // no state is reported.
    if (!enabled_.load())
        return !keys_->options().discardFrameWhenCryptorNotReady;
    const std::optional<RtpPayloadRange> range = rtpPayloadRange(packet);
    if (!range) {
        report(FrameCryptionState::InternalError);
        return false;
    }
    if (range->start == range->end)
        return true;  // nothing to hide or to open
    return direction_ == Direction::Encrypt ? encrypt(packet, range->start, range->end)
                                            : decrypt(packet, range->start, range->end);
}

bool FrameCryptor::encrypt(QByteArray& packet, qsizetype payloadStart, qsizetype payloadEnd) {
    const QByteArray payload = packet.mid(payloadStart, payloadEnd - payloadStart);
    const QByteArray sif = keys_->sifTrailer();
    if (!sif.isEmpty() && payload.endsWith(sif))
        return true;
    // Read once, because setKeyIndex may run meanwhile: the key, the authenticated byte and the
    // trailer must agree on one index.
    const int index = key_index_.load();
    const std::optional<CipherKey> key = keys_->keyFor(participant_id_, index);
    if (!key) {
        report(FrameCryptionState::MissingKey);
        return false;
    }
    QByteArray iv;
    try {
        iv = secureRandomBytes(cipher::kIvSize);
    } catch (const std::runtime_error&) {
        report(FrameCryptionState::EncryptionFailed);
        return false;
    }
    const std::optional<QByteArray> sealed =
        cipher::sealAesGcm(key->key, iv, payload, indexTag(index));
    if (!sealed) {
        report(FrameCryptionState::EncryptionFailed);
        return false;
    }
    // Padding is not kept: the trailer must be the last bytes of the packet.
    QByteArray out = packet.left(payloadStart);
    // Left set, this bit would make a receiver read the final "E" (69) as a padding count.
    out[0] = static_cast<char>(byteAt(out, 0) & ~kPaddingBit);
    out.reserve(payloadStart + sealed->size() + cipher::kIvSize + 4);
    out += *sealed;
    out += iv;
    out += static_cast<char>(cipher::kIvSize);
    out += static_cast<char>(index & 0xff);
    out += kTrailerMagic;
    packet = std::move(out);
    report(FrameCryptionState::Ok);
    return true;
}

bool FrameCryptor::decrypt(QByteArray& packet, qsizetype payloadStart, qsizetype payloadEnd) {
    const QByteArray payload = packet.mid(payloadStart, payloadEnd - payloadStart);
    const QByteArray sif = keys_->sifTrailer();
    if (!sif.isEmpty() && payload.endsWith(sif))
        return true;
    const QByteArray& magic = keys_->options().uncryptedMagicBytes;
    if (!magic.isEmpty() && payload.endsWith(magic)) {
        QByteArray out = packet.left(payloadStart);
        out[0] = static_cast<char>(byteAt(out, 0) & ~kPaddingBit);
        out += payload.left(payload.size() - magic.size());
        packet = std::move(out);
        return true;
    }
    const qsizetype n = payload.size();
    // Checks the length first, so the offsets from the end stay inside the payload. For 100 bytes
    // of plaintext n is 132: the iv length sits at 128, the index at 129, the iv at 116 to 127,
    // and the ciphertext with its tag before that.
    if (n < kTrailerSize || !payload.endsWith(kTrailerMagic) ||
        byteAt(payload, n - 4) != cipher::kIvSize) {
        report(FrameCryptionState::DecryptionFailed);
        return false;
    }
    const int index = byteAt(payload, n - 3);
    const QByteArray iv = payload.mid(n - 4 - cipher::kIvSize, cipher::kIvSize);
    const QByteArray sealed = payload.left(n - 4 - cipher::kIvSize);
    const std::optional<CipherKey> key = keys_->keyFor(participant_id_, index);
    if (!key) {
        report(FrameCryptionState::MissingKey);
        return false;
    }
    std::optional<QByteArray> plain = cipher::openAesGcm(key->key, iv, sealed, indexTag(index));
    bool ratcheted = false;
    if (!plain) {
        // The sender may have ratcheted ahead of us: try the keys of the window in turn.
        for (const CipherKey& next : keys_->ratchetWindow(participant_id_, index)) {
            plain = cipher::openAesGcm(next.key, iv, sealed, indexTag(index));
            if (plain) {
                // Adopted only after the tag has verified under this key, so a damaged packet does
                // not advance the ring.
                keys_->adoptRatchetedKey(participant_id_, index, next);
                ratcheted = true;
                break;
            }
        }
    }
    // Reported once per packet, after the window has been tried, so a packet opened by a ratcheted
    // key counts as a success.
    keys_->reportDecryption(participant_id_, index, plain.has_value());
    if (!plain) {
        report(FrameCryptionState::DecryptionFailed);
        return false;
    }
    QByteArray out = packet.left(payloadStart);
    out[0] = static_cast<char>(byteAt(out, 0) & ~kPaddingBit);
    out += *plain;
    packet = std::move(out);
    report(ratcheted ? FrameCryptionState::KeyRatcheted : FrameCryptionState::Ok);
    return true;
}

}  // namespace kelvo::native
