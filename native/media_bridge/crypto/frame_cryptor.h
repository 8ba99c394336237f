#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>
#include <mutex>

#include "native/media_bridge/crypto/key_provider.h"
#include "native/media_bridge/peer/peer_connection.h"

namespace kelvo::native {

// The states a frame cryptor reports, numbered as on the wire.
enum class FrameCryptionState {
    New = 0,
    Ok = 1,
    EncryptionFailed = 2,
    DecryptionFailed = 3,
    MissingKey = 4,
    KeyRatcheted = 5,
    InternalError = 6,
};
// "new", "ok", ...; "unknown" for any other number.
QString frameCryptionStateText(int state);

// End-to-end encryption of the media of one RTP sender or receiver. The RTP header stays clear
// (the engine and the network still route, order and pace the packets); the payload is sealed
// with AES-GCM under the participant's key at the cryptor's key index and followed by a trailer:
//
//   header | ciphertext | tag (16) | iv (12) | iv length (1, = 12) | key index (1) | "KE"
//
// The two closing bytes tell a sealed packet from a clear one (a peer that does not encrypt),
// so a receiver reports a missing key only for packets that really need one.
// The receiving side reads the key index from the trailer, so a sender may move to another
// index at any time. A payload ending in the provider's SIF trailer is left as it is both ways;
// one ending in the provider's unencrypted magic bytes is passed with them removed. Nothing
// unencrypted leaves an enabled sender: a missing key or a failed seal drops the packet.
// transform() runs on the streaming thread of the sender's or receiver's pad; state changes
// go to the observer there (it must only copy and post).
class FrameCryptor : public RtpPacketTransform {
public:
    enum class Direction { Encrypt, Decrypt };
    using StateObserver = std::function<void(const QString& participantId, int state)>;

    static constexpr int kTrailerSize = cipher::kTagSize + cipher::kIvSize + 4;
    static constexpr char kTrailerMagic[3] = "KE";

    FrameCryptor(Direction direction, QString participantId, KeyProviderPtr keys,
                 StateObserver observer);

    Direction direction() const { return direction_; }
    const QString& participantId() const { return participant_id_; }
    void setEnabled(bool on) { enabled_.store(on); }
    bool enabled() const { return enabled_.load(); }
    void setKeyIndex(int index) { key_index_.store(index); }
    int keyIndex() const { return key_index_.load(); }
    int state() const { return state_.load(); }
    // No further state reports (the cryptor is being disposed).
    void detachObserver();

    bool transform(QByteArray& packet) override;

private:
    bool encrypt(QByteArray& packet, qsizetype payloadStart, qsizetype payloadEnd);
    bool decrypt(QByteArray& packet, qsizetype payloadStart, qsizetype payloadEnd);
    void report(FrameCryptionState state);

    const Direction direction_;
    const QString participant_id_;
    const KeyProviderPtr keys_;
    std::atomic<bool> enabled_{false};
    std::atomic<int> key_index_{0};
    std::atomic<int> state_{static_cast<int>(FrameCryptionState::New)};
    std::mutex observer_mutex_;
    StateObserver observer_;
};

// Where an RTP packet's payload lies: [start, end) after the fixed header, the CSRCs and any
// header extension, before any padding. Nothing when it is not a well-formed RTP version 2
// packet.
struct RtpPayloadRange {
    qsizetype start = 0;
    qsizetype end = 0;
};
std::optional<RtpPayloadRange> rtpPayloadRange(const QByteArray& packet);

}  // namespace kelvo::native
