#pragma once

#include <QByteArray>
#include <QString>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kelvo::native {

// How a key provider turns key material into cipher keys and ratchets it forward.
enum class KeyDerivation {
    Pbkdf2Sha256 = 0,  // PBKDF2-HMAC-SHA256, kPbkdf2Iterations rounds
    HkdfSha256 = 1,    // HKDF-SHA256 (extract and expand)
};
inline constexpr int kPbkdf2Iterations = 100000;
// Key indexes travel in one byte of every encrypted packet.
inline constexpr int kMaxKeyRingSize = 256;
inline constexpr int kDefaultKeyRingSize = 16;

struct KeyProviderOptions {
    bool sharedKey = false;
    QByteArray ratchetSalt;
    int ratchetWindowSize = 0;
    int failureTolerance = -1;  // consecutive failures before a key counts as bad; -1: never
    QByteArray uncryptedMagicBytes;
    int keyRingSize = kDefaultKeyRingSize;
    bool discardFrameWhenCryptorNotReady = false;
    KeyDerivation derivation = KeyDerivation::Pbkdf2Sha256;
};

// AES-GCM and the derivations, over OpenSSL. The cipher is AES-256 for a 32-byte key, AES-128
// for a 16-byte key; any other size fails.
namespace cipher {
inline constexpr int kIvSize = 12;
inline constexpr int kTagSize = 16;
// Answers ciphertext followed by the tag, or nothing when the cipher failed.
std::optional<QByteArray> sealAesGcm(const QByteArray& key, const QByteArray& iv,
                                     const QByteArray& plain, const QByteArray& aad);
// Answers the plaintext, or nothing when the key, iv, tag or data do not match.
std::optional<QByteArray> openAesGcm(const QByteArray& key, const QByteArray& iv,
                                     const QByteArray& sealed, const QByteArray& aad);
// `length` bytes derived from `secret` with `salt` and a purpose label.
std::optional<QByteArray> derive(KeyDerivation how, const QByteArray& secret,
                                 const QByteArray& salt, const QByteArray& info, int length);
}  // namespace cipher

// One usable key: the material App set (or a ratchet made) and the cipher key derived from it.
struct CipherKey {
    QByteArray material;
    QByteArray key;  // 16 or 32 bytes
};

// The key rings of one provider: one shared ring, and one ring per participant. In shared-key
// mode a participant without a ring of its own uses the shared ring. Safe to use from any
// thread: the frame cryptors read it on streaming threads while App sets keys on the main one.
// Nothing here logs key material.
class KeyProvider {
public:
    explicit KeyProvider(KeyProviderOptions options);

    const KeyProviderOptions& options() const { return options_; }
    bool isValidIndex(qint64 index) const { return index >= 0 && index < options_.keyRingSize; }

    // False for an index outside the ring or key material the derivation cannot use.
    bool setSharedKey(int index, const QByteArray& material);
    bool setKey(const QString& participantId, int index, const QByteArray& material);
    // The new material after one ratchet step, or nothing when the slot holds no key.
    std::optional<QByteArray> ratchetSharedKey(int index);
    std::optional<QByteArray> ratchetKey(const QString& participantId, int index);
    std::optional<QByteArray> exportSharedKey(int index) const;
    std::optional<QByteArray> exportKey(const QString& participantId, int index) const;

    void setSifTrailer(const QByteArray& trailer);
    QByteArray sifTrailer() const;

    // The key a participant's packets use at `index` (the shared one when the participant has
    // none and the provider shares keys); nothing when none is set or it was marked bad.
    std::optional<CipherKey> keyFor(const QString& participantId, int index) const;
    // Keys ahead of the current one, for packets sent after the peer ratcheted: up to the ratchet
    // window, computed once per key and reused.
    std::vector<CipherKey> ratchetWindow(const QString& participantId, int index);
    // Makes a key of the window current: a packet decrypted with it shows the peer moved on.
    void adoptRatchetedKey(const QString& participantId, int index, const CipherKey& key);
    // Counts a packet that no key opened; past the failure tolerance the key is marked bad until
    // it is set again. A success resets the count.
    void reportDecryption(const QString& participantId, int index, bool ok);

private:
    struct Slot {
        std::optional<CipherKey> current;
        quint64 version = 0;  // bumped whenever current changes, so a stale window is dropped
        std::vector<CipherKey> window;
        quint64 windowVersion = 0;
        int failures = 0;
        bool bad = false;
    };
    using Ring = std::vector<Slot>;
    Ring* ringFor(const QString& participantId);
    const Ring* ringFor(const QString& participantId) const;
    Ring& ownRing(const QString& participantId);
    std::optional<CipherKey> makeKey(const QByteArray& material) const;
    // One ratchet step of the shared slot (no participant) or the participant's.
    std::optional<QByteArray> ratchet(const QString* participantId, int index);
    static void setSlot(Slot& slot, CipherKey key);

    const KeyProviderOptions options_;
    mutable std::mutex mutex_;
    Ring shared_;
    std::map<QString, Ring> participants_;
    QByteArray sif_trailer_;
};

using KeyProviderPtr = std::shared_ptr<KeyProvider>;

}  // namespace kelvo::native
