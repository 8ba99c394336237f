#pragma once

#include <QString>
#include <optional>

#include "app/session_services/connection_pin.h"

namespace kelvo::app {

// The six-digit security code of one session's two people, derived on each device from the
// session id, both DTLS fingerprints and one nonce of each side. The nonces travel by commit and
// reveal: the host commits first, the viewer reveals, and only then does the host reveal, which
// the viewer checks against the commitment. A certificate replaced on the way gives the two
// devices different codes. The check lives as long as its session and is never reset.
class SessionVerification {
public:
    SessionVerification(bool isHost, QString sessionId);

    bool isHost() const { return isHost_; }
    const QString& sessionId() const { return sessionId_; }

    // The commitment to this side's nonce; only a host commits, so a viewer has none.
    std::optional<QString> commitment() const;

    // Pin the fingerprint of this side's and the peer's SDP; another one later fails.
    void localDescription(const QString& sdp);
    void remoteDescription(const QString& sdp);

    // The host's commitment, kept by a viewer; a repeat of the same text is accepted.
    void peerCommitment(const QString& text);
    // The peer's nonce: stored once (a repeat is ignored) and the code derived when it can be.
    void peerNonce(const QString& text);
    // This side's nonce when it may be released now, once; none otherwise.
    std::optional<QString> takeNonce();

    const std::optional<QString>& peerCommitment() const { return receivedCommitment_; }
    const std::optional<QString>& peerNonce() const { return receivedNonce_; }
    const std::optional<QString>& localFingerprint() const { return localFingerprint_; }
    const std::optional<QString>& remoteFingerprint() const { return remoteFingerprint_; }
    bool nonceSent() const { return nonceSent_; }
    // This side's nonce once released (to send it again after a reconnection).
    std::optional<QString> releasedNonce() const;
    // "123 456" once derived.
    const std::optional<QString>& code() const { return code_; }
    bool codeDerived() const { return code_.has_value(); }
    bool confirmed() const { return confirmed_; }
    void markConfirmed() { confirmed_ = true; }

    // The names the session's signalling step uses.
    void setPeerCommitment(const QString& text) { peerCommitment(text); }
    void setPeerNonce(const QString& text) { peerNonce(text); }
    std::optional<QString> releaseNonce() { return takeNonce(); }

    // Lower-case hexadecimal SHA-256 of the commit domain followed by the nonce.
    static QString commit(const QString& nonce);

private:
    void derive();

    const bool isHost_;
    const QString sessionId_;
    const QString nonce_;
    std::optional<QString> localFingerprint_;
    std::optional<QString> remoteFingerprint_;
    std::optional<QString> receivedNonce_;
    std::optional<QString> receivedCommitment_;
    bool nonceSent_ = false;
    std::optional<QString> code_;
    bool confirmed_ = false;
};

// "ddd ddd": the first four bytes of SHA-256 over the code domain, the session id, both
// fingerprints and both nonces joined by line feeds, big-endian, modulo 1,000,000.
QString deriveVerificationCode(const QString& hostFingerprint, const QString& hostNonce,
                               const QString& sessionId, const QString& viewerFingerprint,
                               const QString& viewerNonce);

}  // namespace kelvo::app
