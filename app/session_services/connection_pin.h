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

// The one DTLS fingerprint of an SDP as "<algorithm in lower case> <VALUE IN UPPER CASE>".
// Repeated identical lines (one per media section) are one fingerprint; none, or two that
// differ, fail with "The connection could not be identified.".
QString sdpFingerprint(const QString& sdp);

// The first local and remote fingerprints of a session's main peer connection. They stay pinned
// through every renegotiation and ICE restart: a description that brings another certificate
// means someone is in the middle, and fails with "The connection keys changed during the
// session.".
class ConnectionPin {
public:
    QString local(const QString& sdp) { return pin(pinnedLocal_, sdp); }
    QString remote(const QString& sdp) { return pin(pinnedRemote_, sdp); }

    const std::optional<QString>& pinnedLocal() const { return pinnedLocal_; }
    const std::optional<QString>& pinnedRemote() const { return pinnedRemote_; }

    // Pins `sdp`'s fingerprint in `slot`, or checks it against the one already there.
    static QString pin(std::optional<QString>& slot, const QString& sdp);

private:
    std::optional<QString> pinnedLocal_;
    std::optional<QString> pinnedRemote_;
};

}  // namespace kelvo::app
