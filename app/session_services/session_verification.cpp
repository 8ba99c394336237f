/*
 * Works out the short code by which two devices can tell whether a certificate was swapped between
 * them. Both fingerprints and the peer's nonce arrive through separate calls; whichever call
 * completes the set makes derive() produce the code. The order of messages matters: a viewer needs
 * the commitment before it accepts or releases a nonce, and a host releases its own after the
 * viewer's has come. Input that breaks these rules throws VerificationFailure.
 */
#include "app/session_services/session_verification.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include "app/session_services/verification_texts.h"
#include "toolkit/secure_random.h"

namespace kelvo::app {
namespace {

// Lower case only: commitments are compared as text with the lower-case hex that commit() returns,
// so an upper-case spelling of the same hash would not match.
bool isHex64(const QString& text) {
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    return hex.match(text).hasMatch();
}

}  // namespace

SessionVerification::SessionVerification(bool isHost, QString sessionId)
    : isHost_(isHost),
      sessionId_(std::move(sessionId)),
      nonce_(toHexLower(secureRandomBytes(32))) {}

QString SessionVerification::commit(const QString& nonce) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayView(verification_domain::kCommit));
    hash.addData(nonce.toUtf8());
    return QString::fromLatin1(hash.result().toHex());
}

std::optional<QString> SessionVerification::commitment() const {
    if (!isHost_)
        return std::nullopt;
    return commit(nonce_);
}

void SessionVerification::localDescription(const QString& sdp) {
    ConnectionPin::pin(localFingerprint_, sdp);
    derive();
}

void SessionVerification::remoteDescription(const QString& sdp) {
    ConnectionPin::pin(remoteFingerprint_, sdp);
    derive();
}

void SessionVerification::peerCommitment(const QString& text) {
    // A second, different commitment fails, so a host cannot switch to another nonce once it has
    // seen the viewer's.
    if (isHost_ || !isHex64(text) || (receivedCommitment_ && *receivedCommitment_ != text))
        throw VerificationFailure(verification_text::kNotVerified);
    receivedCommitment_ = text;
}

void SessionVerification::peerNonce(const QString& text) {
    if (!isHex64(text))
        throw VerificationFailure(verification_text::kNotVerified);
    if (receivedNonce_) {
        if (*receivedNonce_ == text)
            return;
        throw VerificationFailure(verification_text::kNotVerified);
    }
    // Checked before the nonce is stored, so an unproven one never reaches derive(). A nonce that
    // arrives ahead of its commitment fails as well.
    if (!isHost_ && (!receivedCommitment_ || commit(text) != *receivedCommitment_))
        throw VerificationFailure(verification_text::kPeerUnproven);
    receivedNonce_ = text;
    derive();
}

std::optional<QString> SessionVerification::takeNonce() {
    if (nonceSent_)
        return std::nullopt;
    // A viewer that revealed before holding the commitment would let the host pick a nonce to suit
    // the viewer's.
    const bool may = isHost_ ? (receivedNonce_ && remoteFingerprint_)
                             : (receivedCommitment_ && localFingerprint_ && remoteFingerprint_);
    if (!may)
        return std::nullopt;
    nonceSent_ = true;
    derive();
    return nonce_;
}

std::optional<QString> SessionVerification::releasedNonce() const {
    if (!nonceSent_)
        return std::nullopt;
    return nonce_;
}

void SessionVerification::derive() {
    if (!localFingerprint_ || !remoteFingerprint_ || !receivedNonce_)
        return;
    // Both devices must hash the same text, so the host's values go first on either side: a viewer
    // passes the peer's values as the host's and its own as the viewer's.
    code_ = isHost_ ? deriveVerificationCode(*localFingerprint_, nonce_, sessionId_,
                                             *remoteFingerprint_, *receivedNonce_)
                    : deriveVerificationCode(*remoteFingerprint_, *receivedNonce_, sessionId_,
                                             *localFingerprint_, nonce_);
}

QString deriveVerificationCode(const QString& hostFingerprint, const QString& hostNonce,
                               const QString& sessionId, const QString& viewerFingerprint,
                               const QString& viewerNonce) {
    const QString joined = QStringList{QString::fromLatin1(verification_domain::kCode),
                                       sessionId,
                                       hostFingerprint,
                                       viewerFingerprint,
                                       hostNonce,
                                       viewerNonce}
                               .join(QLatin1Char('\n'));
    const QByteArray digest = QCryptographicHash::hash(joined.toUtf8(), QCryptographicHash::Sha256);
    const auto* b = reinterpret_cast<const unsigned char*>(digest.constData());
    // For example, bytes 00 0F 42 47 make 1,000,007; modulo 1,000,000 that is 7, padded to 000007
    // and shown as "000 007".
    const quint32 number =
        (quint32(b[0]) << 24) | (quint32(b[1]) << 16) | (quint32(b[2]) << 8) | quint32(b[3]);
    const QString digits = QStringLiteral("%1").arg(number % 1'000'000u, 6, 10, QLatin1Char('0'));
    return digits.left(3) + QLatin1Char(' ') + digits.mid(3);
}

}  // namespace kelvo::app
