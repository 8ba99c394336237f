/*
 * Rebuilds a P-256 public key from the two coordinates of a JWK and checks a signature over the
 * message with OpenSSL. Malformed input, a key OpenSSL does not accept and a signature that does
 * not match all come out as false, with no way to tell them apart.
 */
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "toolkit/secure_random.h"

namespace kelvo::test {

// Verifies an unpadded base64url DER ECDSA-SHA256 signature with the public key given as the
// JWK map the host exports, the way the service checks host proofs.
inline bool verifyWithJwk(const QVariantMap& jwk, const QByteArray& message,
                          const QString& signature) {
    const auto x = fromBase64Url(jwk.value("x").toString());
    const auto y = fromBase64Url(jwk.value("y").toString());
    const auto sig = fromBase64Url(signature);
    // A coordinate with its leading zeros stripped is refused too, as the point below needs
    // exactly 32 bytes for each.
    if (!x || !y || !sig || x->size() != 32 || y->size() != 32)
        return false;
    // The leading 4 marks an uncompressed point, so the whole is 1 + 32 + 32 = 65 bytes.
    const QByteArray point = QByteArray(1, 4) + *x + *y;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.constData(),
                                     static_cast<size_t>(point.size()));
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    bool ok = ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
              EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    if (ok) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
             EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->constData()),
                              static_cast<size_t>(sig->size()),
                              reinterpret_cast<const unsigned char*>(message.constData()),
                              static_cast<size_t>(message.size())) == 1;
        EVP_MD_CTX_free(md);
    }
    // The free functions accept null, so failed and successful paths share this cleanup.
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return ok;
}

}  // namespace kelvo::test
