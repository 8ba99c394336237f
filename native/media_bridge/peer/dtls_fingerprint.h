#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <atomic>
#include <mutex>
#include <optional>

namespace kelvo::native {

// One "a=fingerprint:" line of an SDP text: the hash's name as written ("sha-256") and the
// value (hexadecimal pairs joined by ":").
struct SdpFingerprint {
    QString algorithm;
    QString value;
};

// Every "a=fingerprint:" line of the text, session level and media level, in order.
QList<SdpFingerprint> sdpFingerprints(const QString& sdp);

// The fingerprint of a PEM certificate with the named hash ("sha-1", "sha-224", "sha-256",
// "sha-384", "sha-512", any letter case), as upper-case pairs joined by ":"; none for another
// hash or a text that holds no certificate.
std::optional<QString> certificateFingerprint(const QByteArray& pem, const QString& algorithm);

// What the peer's certificate says against the fingerprints of the remote description.
enum class FingerprintVerdict {
    Match,     // every fingerprint with a hash this side computes names the certificate
    Mismatch,  // one of them names another certificate
    Unusable,  // no certificate, or no fingerprint with a hash this side computes
};
// `detail` gets a line for the log (the fingerprints are public values, never secrets).
FingerprintVerdict checkCertificate(const QByteArray& pem,
                                    const QList<SdpFingerprint>& fingerprints, QString* detail);

// The two bridges' words on their liveness channel when one refused the other's certificate.
inline constexpr const char* kDtlsRefusedNotice = "dtls-refused";
inline constexpr const char* kDtlsRefusedAnswer = "dtls-refused-seen";

// One engine's check, shared between the main thread (which sets the fingerprints the remote
// description names) and the engine thread that reports a transport connected.
struct DtlsGuard {
    enum Verdict { Unchecked = 0, Passed = 1, Failed = 2 };
    std::mutex mutex;
    QList<SdpFingerprint> expected;
    std::atomic<int> verdict{Unchecked};
};

}  // namespace kelvo::native
