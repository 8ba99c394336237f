/*
 * Checks a peer's certificate against the fingerprints its session description promised.
 * sdpFingerprints pulls the promised values out of the SDP text, certificateFingerprint hashes the
 * PEM certificate with a named digest through OpenSSL, and checkCertificate compares the two for
 * each promised value it can compute. The functions keep no state, so they may be called from
 * different threads on separate arguments.
 */
#include "native/media_bridge/peer/dtls_fingerprint.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <QStringList>

namespace kelvo::native {

QList<SdpFingerprint> sdpFingerprints(const QString& sdp) {
    QList<SdpFingerprint> out;
    const QStringList lines = sdp.split(QLatin1Char('\n'));
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (!line.startsWith(QLatin1String("a=fingerprint:")))
            continue;
        // The prefix "a=fingerprint:" is 14 characters long, so "a=fingerprint:sha-256 AB:CD"
        // leaves the parts "sha-256" and "AB:CD". A line with more or fewer parts is skipped and
        // the rest are still read.
        const QStringList parts = line.mid(14).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (parts.size() != 2)
            continue;
        out.append(SdpFingerprint{parts[0], parts[1]});
    }
    return out;
}

namespace {

const EVP_MD* digestNamed(const QString& algorithm) {
    const QString a = algorithm.toLower();
    if (a == QLatin1String("sha-1"))
        return EVP_sha1();
    if (a == QLatin1String("sha-224"))
        return EVP_sha224();
    if (a == QLatin1String("sha-256"))
        return EVP_sha256();
    if (a == QLatin1String("sha-384"))
        return EVP_sha384();
    if (a == QLatin1String("sha-512"))
        return EVP_sha512();
    return nullptr;  // md5 and md2 are not good enough to trust a key with
}

}  // namespace

std::optional<QString> certificateFingerprint(const QByteArray& pem, const QString& algorithm) {
    const EVP_MD* md = digestNamed(algorithm);
    if (!md || pem.isEmpty())
        return std::nullopt;
    // The BIO reads straight from pem's memory without copying it, so pem has to outlive the BIO;
    // it is freed as soon as the certificate is parsed.
    BIO* bio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
    if (!bio)
        return std::nullopt;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert)
        return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok = X509_digest(cert, md, digest, &length) == 1;
    X509_free(cert);
    if (!ok)
        return std::nullopt;
    // Digest bytes 0xAB 0x01 come out as "AB:01", the notation SDP uses.
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length))
            .toHex(':')
            .toUpper());
}

FingerprintVerdict checkCertificate(const QByteArray& pem,
                                    const QList<SdpFingerprint>& fingerprints, QString* detail) {
    auto say = [detail](const QString& text) {
        if (detail)
            *detail = text;
    };
    if (pem.isEmpty()) {
        say(QStringLiteral("the peer presented no certificate"));
        return FingerprintVerdict::Unusable;
    }
    // Counts the fingerprints that were really compared. One with an unknown hash is passed over,
    // so a list of one md5 and one matching sha-256 value ends with 1 and a Match.
    int compared = 0;
    for (const SdpFingerprint& f : fingerprints) {
        const auto actual = certificateFingerprint(pem, f.algorithm);
        if (!actual)
            continue;
        ++compared;
        // Hexadecimal digits may come in either letter case. The first difference decides, even if
        // an earlier fingerprint matched.
        if (actual->compare(f.value, Qt::CaseInsensitive) != 0) {
            say(QStringLiteral(
                    "the peer's certificate is %1 %2, the remote description names %1 %3")
                    .arg(f.algorithm.toLower(), *actual, f.value.toUpper()));
            return FingerprintVerdict::Mismatch;
        }
    }
    // Without this check an empty list, or one with unknown hashes alone, would fall through to
    // Match although nothing was compared.
    if (compared == 0) {
        say(QStringLiteral("the remote description names no fingerprint this side can compute"));
        return FingerprintVerdict::Unusable;
    }
    return FingerprintVerdict::Match;
}

}  // namespace kelvo::native
