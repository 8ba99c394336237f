/*
 * Creates P-256 keys, derives their public points and signs messages, passing private keys in and
 * out as PKCS#8 DER. The public point and signing calls parse the given bytes afresh through one
 * decoder that also enforces the curve, so no key object outlives a call. Failures come back as an
 * empty optional.
 */
#include "native/platform/x11/openssl_device_keys.h"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace kelvo::platform::x11 {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Returns a null key for bytes that do not parse, for keys that are not EC and for other curves,
// so callers need one check.
PKey decode(const QByteArray& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
    // The parser advances p, which is why it gets a copy of the pointer and not the array's own.
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, der.size());
    if (!info)
        return PKey(nullptr, EVP_PKEY_free);
    PKey key(EVP_PKCS82PKEY(info), EVP_PKEY_free);
    // The conversion does not take over info, so it is freed here whether or not a key came out.
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!key || !EVP_PKEY_is_a(key.get(), "EC"))
        return PKey(nullptr, EVP_PKEY_free);
    char group[64] = {};
    size_t len = 0;
    // OpenSSL reports the curve as prime256v1 even though generate() asks for it as P-256; both
    // name the same group.
    if (!EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                        &len) ||
        qstrcmp(group, "prime256v1") != 0)
        return PKey(nullptr, EVP_PKEY_free);
    return key;
}

}  // namespace

std::optional<QByteArray> OpenSslDeviceKeys::generate() {
    PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    if (!key)
        return std::nullopt;
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
    if (!info)
        return std::nullopt;
    // A null output only measures the encoding, so the buffer can be allocated at its exact size.
    const int len = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
    std::optional<QByteArray> out;
    if (len > 0) {
        QByteArray der(len, Qt::Uninitialized);
        auto* p = reinterpret_cast<unsigned char*>(der.data());
        // Writing moves p past the end, so der is used for the result. On a mismatch the buffer
        // may hold part of the private key and is wiped before it is released.
        if (i2d_PKCS8_PRIV_KEY_INFO(info, &p) == len)
            out = der;
        else
            OPENSSL_cleanse(der.data(), static_cast<size_t>(der.size()));
    }
    PKCS8_PRIV_KEY_INFO_free(info);
    return out;
}

std::optional<QByteArray> OpenSslDeviceKeys::publicPoint(const QByteArray& privateKey) {
    PKey key = decode(privateKey);
    if (!key)
        return std::nullopt;
    // An uncompressed P-256 point takes 1 + 32 + 32 = 65 bytes, so it fits; len then cuts the
    // result to what was written.
    unsigned char point[133];
    size_t len = 0;
    if (!EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                         &len))
        return std::nullopt;
    return QByteArray(reinterpret_cast<const char*>(point), static_cast<qsizetype>(len));
}

std::optional<QByteArray> OpenSslDeviceKeys::sign(const QByteArray& privateKey,
                                                  const QByteArray& message) {
    PKey key = decode(privateKey);
    if (!key)
        return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        return std::nullopt;
    const auto* data = reinterpret_cast<const unsigned char*>(message.constData());
    size_t len = 0;
    // This first call signs nothing and yields the largest possible size.
    if (EVP_DigestSign(ctx.get(), nullptr, &len, data, static_cast<size_t>(message.size())) != 1)
        return std::nullopt;
    QByteArray signature(static_cast<qsizetype>(len), Qt::Uninitialized);
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len, data,
                       static_cast<size_t>(message.size())) != 1)
        return std::nullopt;
    // A DER-encoded ECDSA signature varies in length, for instance 70 bytes where 72 were
    // reserved, so the unused tail must go.
    signature.resize(static_cast<qsizetype>(len));
    return signature;
}

}  // namespace kelvo::platform::x11
