/*
 * Writes JSON values in one fixed byte form and checks ECDSA P-256 signatures made with a device's
 * key. The agent route uses both in turn: it hashes the canonical bytes of the payload, compares
 * that with the hash in the challenge, then verifies the signature over the challenge message. The
 * signer must produce the same bytes, so a change to key order, spacing or escapes here makes its
 * hashes differ. The functions keep no state between calls.
 */
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <QDateTime>
#include <QStringList>
#include <algorithm>

#include "testserver/unattended_store.h"

namespace kelvo::testserver {

namespace {

// Writes the text as a quoted JSON string. Only the quote, the backslash and characters below 0x20
// are escaped; the rest, "/" included, goes out as plain UTF-8. A signer that escapes more gets
// another hash.
void appendText(QByteArray& out, const QString& text) {
    QString escaped;
    escaped.reserve(text.size() + 2);
    escaped.append(QLatin1Char('"'));
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (c == u'"') {
            escaped.append(QLatin1String("\\\""));
        } else if (c == u'\\') {
            escaped.append(QLatin1String("\\\\"));
        } else if (c < 0x20) {
            switch (c) {
                case u'\b':
                    escaped.append(QLatin1String("\\b"));
                    break;
                case u'\f':
                    escaped.append(QLatin1String("\\f"));
                    break;
                case u'\n':
                    escaped.append(QLatin1String("\\n"));
                    break;
                case u'\r':
                    escaped.append(QLatin1String("\\r"));
                    break;
                case u'\t':
                    escaped.append(QLatin1String("\\t"));
                    break;
                default:
                    escaped.append(QStringLiteral("\\u%1").arg(int(c), 4, 16, QLatin1Char('0')));
            }
        } else {
            escaped.append(ch);  // surrogate pairs stay whole: the text is encoded at the end
        }
    }
    escaped.append(QLatin1Char('"'));
    out.append(escaped.toUtf8());
}

// Recurses through objects and arrays and adds no spaces, so {"b": [1, true], "a": null} comes out
// as {"a":null,"b":[1,true]}. Arrays keep their order; only object keys are sorted.
void append(QByteArray& out, const Json& value) {
    if (value.is_object()) {
        QStringList keys;
        for (auto it = value.begin(); it != value.end(); ++it)
            keys.append(QString::fromStdString(it.key()));
        // By UTF-16 code unit: a character beyond the basic plane sorts by its high surrogate.
        std::sort(keys.begin(), keys.end(), [](const QString& a, const QString& b) {
            // The order differs from that of UTF-8 bytes: U+1F600 starts with the unit D83D and
            // sorts before U+E000, though its first byte, F0, is above EE.
            return std::lexicographical_compare(a.utf16(), a.utf16() + a.size(), b.utf16(),
                                                b.utf16() + b.size());
        });
        out.append('{');
        for (qsizetype i = 0; i < keys.size(); ++i) {
            if (i)
                out.append(',');
            appendText(out, keys[i]);
            out.append(':');
            append(out, value.at(keys[i].toStdString()));
        }
        out.append('}');
    } else if (value.is_array()) {
        out.append('[');
        bool first = true;
        for (const Json& item : value) {
            if (!first)
                out.append(',');
            first = false;
            append(out, item);
        }
        out.append(']');
    } else if (value.is_string()) {
        appendText(out, QString::fromStdString(value.get<std::string>()));
    } else {
        // Numbers, booleans and null take the library's own compact text.
        out.append(QByteArray::fromStdString(value.dump()));
    }
}

// Padding may be left out. Bad characters are not reported here, so callers judge the result by
// its size.
QByteArray fromBase64Url(const QString& text) {
    return QByteArray::fromBase64(text.toLatin1(),
                                  QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

}  // namespace

QByteArray canonicalPayload(const Json& value) {
    QByteArray out;
    append(out, value);
    return out;
}

// Takes the public key as a JWK, the message unhashed and the signature as base64url of its DER
// form, not as the bare r and s values. Bad input of any kind gives false.
bool verifyDeviceSignature(const Json& jwk, const QByteArray& message, const QString& signature) {
    if (!jwk.is_object() || getString(jwk, "kty") != QStringLiteral("EC") ||
        getString(jwk, "crv") != QStringLiteral("P-256"))
        return false;
    const QByteArray x = fromBase64Url(getString(jwk, "x").value_or(QString()));
    const QByteArray y = fromBase64Url(getString(jwk, "y").value_or(QString()));
    // A P-256 coordinate is 32 bytes; one whose leading zero bytes were dropped is refused, not
    // padded.
    if (x.size() != 32 || y.size() != 32)
        return false;
    // The uncompressed point form: the marker 0x04, then x and y, 1 + 32 + 32 = 65 bytes.
    const QByteArray point = QByteArray(1, '\x04') + x + y;
    const QByteArray der = fromBase64Url(signature);
    if (der.isEmpty())
        return false;

    bool ok = false;
    // The pointers used by the chain below start as null, so the cleanup can run whichever step
    // stopped it.
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* fromData = nullptr;
    EVP_PKEY* key = nullptr;
    EVP_MD_CTX* md = nullptr;
    char group[] = "prime256v1";
    if (build && OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) &&
        OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.constData(),
                                         size_t(point.size())) &&
        (params = OSSL_PARAM_BLD_to_param(build)) &&
        (fromData = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)) &&
        EVP_PKEY_fromdata_init(fromData) > 0 &&
        EVP_PKEY_fromdata(fromData, &key, EVP_PKEY_PUBLIC_KEY, params) > 0 &&
        (md = EVP_MD_CTX_new()) &&
        EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) > 0) {
        // The call gives 0 for a signature that does not match and may give a negative value on an
        // error, so only exactly 1 counts as verified.
        ok = EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(der.constData()),
                              size_t(der.size()),
                              reinterpret_cast<const unsigned char*>(message.constData()),
                              size_t(message.size())) == 1;
    }
    // Reached on success and failure alike; these free functions accept null.
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(fromData);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    return ok;
}

}  // namespace kelvo::testserver
