#pragma once

#include <QString>
#include <optional>

#include "toolkit/errors.h"

namespace kelvo::app {

// The failure of a security check: its text is the English sentence to show. A session that
// meets one tells the peer the codes did not match and ends.
class VerificationFailure : public KelvoException {
public:
    explicit VerificationFailure(QString message) : message_(std::move(message)) {
        setWhat(message_);
    }
    QString text() const override { return message_; }

private:
    QString message_;
};

// The security-code check of one session, as far as the session's set-up needs it: who it is
// for, whether the code is derived and confirmed, and the peer's commitment and nonce as they
// arrive. The nonce exchange and the code itself come with the verification proper; until then
// no code is derived, so nothing can be confirmed and no nonce is released.
class SessionVerification {
public:
    SessionVerification(bool isHost, QString sessionId)
        : isHost_(isHost), sessionId_(std::move(sessionId)) {}

    bool isHost() const { return isHost_; }
    const QString& sessionId() const { return sessionId_; }

    void setPeerCommitment(const QString& commit) { peerCommitment_ = commit; }
    void setPeerNonce(const QString& nonce) { peerNonce_ = nonce; }
    const std::optional<QString>& peerCommitment() const { return peerCommitment_; }
    const std::optional<QString>& peerNonce() const { return peerNonce_; }

    // This side's nonce once it may be released; none before.
    std::optional<QString> releaseNonce() { return released_; }
    const std::optional<QString>& releasedNonce() const { return released_; }
    std::optional<QString> commitment() const { return std::nullopt; }

    bool codeDerived() const { return false; }
    bool confirmed() const { return confirmed_; }
    void markConfirmed() { confirmed_ = true; }

private:
    bool isHost_;
    QString sessionId_;
    std::optional<QString> peerCommitment_;
    std::optional<QString> peerNonce_;
    std::optional<QString> released_;
    bool confirmed_ = false;
};

}  // namespace kelvo::app
