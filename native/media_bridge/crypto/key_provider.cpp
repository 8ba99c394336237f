/*
 * Turns key material into AES-GCM keys, keeps them in rings of slots and walks them forward as
 * peers ratchet. Material passes through makeKey into a slot, where setSlot replaces the key and
 * resets what belonged to the old one. keyFor gives the current key, ratchetWindow the ones after
 * it, and adoptRatchetedKey makes one of those current. mutex_ guards the rings, while slow
 * derivations run without it; a slot's version tells whether a result computed meanwhile still
 * belongs to the key it started from.
 */
#include "native/media_bridge/crypto/key_provider.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>

namespace kelvo::native {

namespace cipher {

namespace {

const EVP_CIPHER* gcmFor(const QByteArray& key) {
    if (key.size() == 32)
        return EVP_aes_256_gcm();
    if (key.size() == 16)
        return EVP_aes_128_gcm();
    return nullptr;
}

const unsigned char* bytes(const QByteArray& b) {
    return reinterpret_cast<const unsigned char*>(b.constData());
}
unsigned char* bytes(QByteArray& b) {
    return reinterpret_cast<unsigned char*>(b.data());
}

struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

std::optional<QByteArray> sealAesGcm(const QByteArray& key, const QByteArray& iv,
                                     const QByteArray& plain, const QByteArray& aad) {
    const EVP_CIPHER* gcm = gcmFor(key);
    CipherContext c;
    if (!gcm || !c.ctx || iv.size() != kIvSize)
        return std::nullopt;
    QByteArray out(plain.size() + kTagSize, Qt::Uninitialized);
    int len = 0;
    int total = 0;
    // The cipher comes first, then the iv length, then key and iv: the length can only be set once
    // the cipher is known and must stand before the iv is read.
    if (EVP_EncryptInit_ex(c.ctx, gcm, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kIvSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, bytes(key), bytes(iv)) != 1)
        return std::nullopt;
    // A null output buffer tells OpenSSL that these bytes are authenticated but not encrypted;
    // they have to go in before the plaintext. openAesGcm needs the same aad to accept the result.
    if (!aad.isEmpty() &&
        EVP_EncryptUpdate(c.ctx, nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1)
        return std::nullopt;
    if (!plain.isEmpty()) {
        if (EVP_EncryptUpdate(c.ctx, bytes(out), &len, bytes(plain),
                              static_cast<int>(plain.size())) != 1)
            return std::nullopt;
        total = len;
    }
    if (EVP_EncryptFinal_ex(c.ctx, bytes(out) + total, &len) != 1)
        return std::nullopt;
    total += len;
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, bytes(out) + total) != 1)
        return std::nullopt;
    out.resize(total + kTagSize);
    return out;
}

std::optional<QByteArray> openAesGcm(const QByteArray& key, const QByteArray& iv,
                                     const QByteArray& sealed, const QByteArray& aad) {
    const EVP_CIPHER* gcm = gcmFor(key);
    CipherContext c;
    if (!gcm || !c.ctx || iv.size() != kIvSize || sealed.size() < kTagSize)
        return std::nullopt;
    // 116 sealed bytes split into 100 of ciphertext and 16 of tag; exactly 16 sealed bytes are an
    // empty plaintext that still gets its tag checked.
    const int cipherLength = static_cast<int>(sealed.size()) - kTagSize;
    QByteArray out(cipherLength, Qt::Uninitialized);
    QByteArray tag = sealed.right(kTagSize);
    int len = 0;
    int total = 0;
    if (EVP_DecryptInit_ex(c.ctx, gcm, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kIvSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, bytes(key), bytes(iv)) != 1)
        return std::nullopt;
    if (!aad.isEmpty() &&
        EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1)
        return std::nullopt;
    if (cipherLength > 0) {
        // The bytes written here are not yet authenticated; they leave the function only after the
        // final call accepts the tag.
        if (EVP_DecryptUpdate(c.ctx, bytes(out), &len, bytes(sealed), cipherLength) != 1)
            return std::nullopt;
        total = len;
    }
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, bytes(tag)) != 1)
        return std::nullopt;
    // The tag check happens here: a wrong key, iv or a changed byte all end in this failure.
    if (EVP_DecryptFinal_ex(c.ctx, bytes(out) + total, &len) != 1)
        return std::nullopt;
    out.resize(total + len);
    return out;
}

std::optional<QByteArray> derive(KeyDerivation how, const QByteArray& secret,
                                 const QByteArray& salt, const QByteArray& info, int length) {
    if (secret.isEmpty() || length <= 0)
        return std::nullopt;
    QByteArray out(length, Qt::Uninitialized);
    if (how == KeyDerivation::Pbkdf2Sha256) {
        // PBKDF2 has no label of its own: the purpose goes into the salt.
        const QByteArray labelled = salt + info;
        if (PKCS5_PBKDF2_HMAC(secret.constData(), static_cast<int>(secret.size()), bytes(labelled),
                              static_cast<int>(labelled.size()), kPbkdf2Iterations, EVP_sha256(),
                              length, bytes(out)) != 1)
            return std::nullopt;
        return out;
    }
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf)
        return std::nullopt;
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    if (!ctx)
        return std::nullopt;
    // OSSL_PARAM takes non-const pointers and keeps them without copying the data, so these local
    // copies must live until EVP_KDF_derive returns.
    char digest[] = "SHA256";
    QByteArray secretCopy = secret;
    QByteArray saltCopy = salt;
    QByteArray infoCopy = info;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secretCopy.data(),
                                          static_cast<size_t>(secretCopy.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, saltCopy.data(),
                                          static_cast<size_t>(saltCopy.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, infoCopy.data(),
                                          static_cast<size_t>(infoCopy.size())),
        OSSL_PARAM_construct_end()};
    const bool ok = EVP_KDF_derive(ctx, bytes(out), static_cast<size_t>(length), params) == 1;
    EVP_KDF_CTX_free(ctx);
    if (!ok)
        return std::nullopt;
    return out;
}

}  // namespace cipher

namespace {

// Two labels keep the derivations apart: from the same material and salt, one gives the cipher key
// and the other the next material. Peers must use the same labels, or equal material gives them
// different keys.
const QByteArray kCipherKeyLabel = QByteArrayLiteral("kelvo-media-key");
const QByteArray kRatchetLabel = QByteArrayLiteral("kelvo-media-ratchet");

}  // namespace

KeyProvider::KeyProvider(KeyProviderOptions options)
    : options_(std::move(options)), shared_(static_cast<size_t>(options_.keyRingSize)) {}

// The material is kept beside the cipher key because ratcheting and export start from the
// material. Only the const options_ are read, so no lock is needed.
std::optional<CipherKey> KeyProvider::makeKey(const QByteArray& material) const {
    // Material of 32 bytes or more gives an AES-256 key, shorter material an AES-128 key.
    const int length = material.size() >= 32 ? 32 : 16;
    auto key = cipher::derive(options_.derivation, material, options_.ratchetSalt, kCipherKeyLabel,
                              length);
    if (!key)
        return std::nullopt;
    return CipherKey{material, *key};
}

// Call with mutex_ held. The new version marks a ratchet or window computed from the previous key
// as stale, and resetting the failure state gives the new key a fresh start even when the old one
// was marked bad.
void KeyProvider::setSlot(Slot& slot, CipherKey key) {
    slot.current = std::move(key);
    ++slot.version;
    slot.window.clear();
    slot.failures = 0;
    slot.bad = false;
}

// Call with mutex_ held, and use the pointer only while holding it. The fallback is per ring, not
// per slot: a participant with a key only at index 0 gets nothing for index 1, even when the
// shared ring has a key there.
KeyProvider::Ring* KeyProvider::ringFor(const QString& participantId) {
    if (auto it = participants_.find(participantId); it != participants_.end())
        return &it->second;
    return options_.sharedKey ? &shared_ : nullptr;
}

const KeyProvider::Ring* KeyProvider::ringFor(const QString& participantId) const {
    if (auto it = participants_.find(participantId); it != participants_.end())
        return &it->second;
    return options_.sharedKey ? &shared_ : nullptr;
}

// Only setKey comes here, so reading or ratcheting creates no ring. The resize makes all slots
// exist, which lets other methods index the ring after isValidIndex alone.
KeyProvider::Ring& KeyProvider::ownRing(const QString& participantId) {
    auto [it, added] = participants_.try_emplace(participantId);
    if (added)
        it->second.resize(static_cast<size_t>(options_.keyRingSize));
    return it->second;
}

bool KeyProvider::setSharedKey(int index, const QByteArray& material) {
    if (!isValidIndex(index))
        return false;
    // Derived before the lock: PBKDF2 takes a while and the streaming threads read the rings.
    std::optional<CipherKey> key = makeKey(material);
    if (!key)
        return false;
    std::lock_guard lock(mutex_);
    setSlot(shared_[static_cast<size_t>(index)], std::move(*key));
    return true;
}

bool KeyProvider::setKey(const QString& participantId, int index, const QByteArray& material) {
    if (!isValidIndex(index))
        return false;
    std::optional<CipherKey> key = makeKey(material);
    if (!key)
        return false;
    std::lock_guard lock(mutex_);
    setSlot(ownRing(participantId)[static_cast<size_t>(index)], std::move(*key));
    return true;
}

std::optional<QByteArray> KeyProvider::ratchet(const QString* participantId, int index) {
    auto slotOf = [&]() -> Slot* {
        Ring* ring = participantId ? ringFor(*participantId) : &shared_;
        return ring ? &(*ring)[static_cast<size_t>(index)] : nullptr;
    };
    // The derivations run outside the lock, so the streaming threads never wait for them; a key
    // adopted meanwhile (a receiver following its peer) is ratcheted from instead.
    for (int attempt = 0; attempt < 3; ++attempt) {
        QByteArray material;
        quint64 version = 0;
        {
            std::lock_guard lock(mutex_);
            Slot* slot = slotOf();
            if (!slot || !slot->current)
                return std::nullopt;
            material = slot->current->material;
            version = slot->version;
        }
        // The material keeps its length, with a floor of 16 bytes: 5 bytes become 16, 20 stay 20,
        // 32 stay 32. So a step does not switch between AES-128 and AES-256.
        auto next =
            cipher::derive(options_.derivation, material, options_.ratchetSalt, kRatchetLabel,
                           std::max<int>(16, static_cast<int>(material.size())));
        if (!next)
            return std::nullopt;
        std::optional<CipherKey> key = makeKey(*next);
        if (!key)
            return std::nullopt;
        std::lock_guard lock(mutex_);
        Slot* slot = slotOf();
        // If the slot was at version 4 when read and a key set meanwhile made it 5, this result is
        // dropped and the next attempt starts from the new material.
        if (slot && slot->version == version) {
            setSlot(*slot, std::move(*key));
            return next;
        }
    }
    // Three attempts in a row lost to other key changes: the caller gets nothing although the slot
    // may hold a key.
    return std::nullopt;
}

std::optional<QByteArray> KeyProvider::ratchetSharedKey(int index) {
    if (!isValidIndex(index))
        return std::nullopt;
    return ratchet(nullptr, index);
}

std::optional<QByteArray> KeyProvider::ratchetKey(const QString& participantId, int index) {
    if (!isValidIndex(index))
        return std::nullopt;
    return ratchet(&participantId, index);
}

std::optional<QByteArray> KeyProvider::exportSharedKey(int index) const {
    if (!isValidIndex(index))
        return std::nullopt;
    std::lock_guard lock(mutex_);
    const Slot& slot = shared_[static_cast<size_t>(index)];
    return slot.current ? std::optional<QByteArray>(slot.current->material) : std::nullopt;
}

// Unlike keyFor, this ignores the bad mark, so the material of a key that failed too often can
// still be exported.
std::optional<QByteArray> KeyProvider::exportKey(const QString& participantId, int index) const {
    if (!isValidIndex(index))
        return std::nullopt;
    std::lock_guard lock(mutex_);
    const Ring* ring = ringFor(participantId);
    if (!ring)
        return std::nullopt;
    const Slot& slot = (*ring)[static_cast<size_t>(index)];
    return slot.current ? std::optional<QByteArray>(slot.current->material) : std::nullopt;
}

void KeyProvider::setSifTrailer(const QByteArray& trailer) {
    std::lock_guard lock(mutex_);
    sif_trailer_ = trailer;
}

QByteArray KeyProvider::sifTrailer() const {
    std::lock_guard lock(mutex_);
    return sif_trailer_;
}

std::optional<CipherKey> KeyProvider::keyFor(const QString& participantId, int index) const {
    if (!isValidIndex(index))
        return std::nullopt;
    std::lock_guard lock(mutex_);
    const Ring* ring = ringFor(participantId);
    if (!ring)
        return std::nullopt;
    const Slot& slot = (*ring)[static_cast<size_t>(index)];
    if (slot.bad)
        return std::nullopt;
    return slot.current;
}

// The entries follow the same chain as ratchet(): the first equals what one ratchet of the current
// key would give, the second what two would. The slot's current key stays as it is.
std::vector<CipherKey> KeyProvider::ratchetWindow(const QString& participantId, int index) {
    if (!isValidIndex(index) || options_.ratchetWindowSize <= 0)
        return {};
    CipherKey start;
    quint64 version = 0;
    {
        std::lock_guard lock(mutex_);
        Ring* ring = ringFor(participantId);
        if (!ring)
            return {};
        Slot& slot = (*ring)[static_cast<size_t>(index)];
        if (!slot.current)
            return {};
        // An empty window counts as not computed, so the clear in setSlot, or a first derivation
        // that failed, leads to a new computation on the next call.
        if (slot.windowVersion == slot.version && !slot.window.empty())
            return slot.window;
        start = *slot.current;
        version = slot.version;
    }
    // Outside the lock: each step is two derivations.
    std::vector<CipherKey> window;
    QByteArray material = start.material;
    // A window of 8 takes 16 derivations, which is why the result is cached. A failed derivation
    // ends the loop, and the shorter window built so far is still used.
    for (int i = 0; i < options_.ratchetWindowSize; ++i) {
        auto next =
            cipher::derive(options_.derivation, material, options_.ratchetSalt, kRatchetLabel,
                           std::max<int>(16, static_cast<int>(material.size())));
        if (!next)
            break;
        std::optional<CipherKey> key = makeKey(*next);
        if (!key)
            break;
        window.push_back(*key);
        material = *next;
    }
    std::lock_guard lock(mutex_);
    if (Ring* ring = ringFor(participantId)) {
        Slot& slot = (*ring)[static_cast<size_t>(index)];
        // A key set meanwhile leaves the cache alone; the caller still gets the window of the key
        // it started from.
        if (slot.version == version) {
            slot.window = window;
            slot.windowVersion = version;
        }
    }
    return window;
}

// The adopted key brings its own material, so later ratchets and windows go on from there.
// Adopting the window's third entry moves the slot three steps at once.
void KeyProvider::adoptRatchetedKey(const QString& participantId, int index, const CipherKey& key) {
    if (!isValidIndex(index))
        return;
    std::lock_guard lock(mutex_);
    if (Ring* ring = ringFor(participantId))
        setSlot((*ring)[static_cast<size_t>(index)], key);
}

void KeyProvider::reportDecryption(const QString& participantId, int index, bool ok) {
    if (!isValidIndex(index))
        return;
    std::lock_guard lock(mutex_);
    Ring* ring = ringFor(participantId);
    if (!ring)
        return;
    Slot& slot = (*ring)[static_cast<size_t>(index)];
    // A success clears the count but not the bad mark; only setSlot lifts that.
    if (ok) {
        slot.failures = 0;
        return;
    }
    ++slot.failures;
    // With a tolerance of 2 the third failure in a row marks the key bad, as 3 > 2; with 0 the
    // first one does. With a negative tolerance failures are counted but have no effect.
    if (options_.failureTolerance >= 0 && slot.failures > options_.failureTolerance)
        slot.bad = true;
}

}  // namespace kelvo::native
