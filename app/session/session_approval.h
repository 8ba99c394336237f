#pragma once

#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

#include "toolkit/json.h"

namespace kelvo::app {

struct SessionContext;

// Consent and approval: who asked to connect, the host's decision, the customer's consent,
// the server's "approved", and the security-code messages around them. It also keeps the AI
// agent that asked for a host session, as far as the decision needs it.
class SessionApproval {
public:
    explicit SessionApproval(SessionContext& ctx);
    ~SessionApproval();

    // The signalling messages this part answers.
    void onRequest(const Json& message);
    QCoro::Task<> onApproved(Json message);  // may fail with a VerificationFailure
    void onVerify(const Json& message);

    // The customer's answer to the consent question.
    void respondConsent(bool allow);
    // The host's decision on a request.
    QCoro::Task<> approve(bool allow, QString agentMode, int fullMinutes);
    QCoro::Task<> confirmSharePeer();
    QCoro::Task<> reportCodeMismatch();
    QCoro::Task<> verificationFailed(QString text);

    void sendNonce();
    void repeatVerification();
    QCoro::Task<> loadPeerSignal();

    // The agent of an agent session (none for a person), and the mode it was given.
    const Json& participant() const { return participant_; }
    const QString& agentMode() const { return agentMode_; }
    const std::optional<qint64>& localFullUntil() const { return localFullUntil_; }
    int agentDecisionGeneration() const { return agentDecisionGeneration_; }

    // An agent participant object, or null when the value is none or not one.
    static Json readParticipant(const Json& value);

private:
    void setAgentMode(const Json& participant);

    SessionContext& ctx_;
    Json participant_;
    QString agentMode_ = QStringLiteral("supervised");
    std::optional<qint64> localFullUntil_;
    bool agentModeChangeFailed_ = false;
    int agentDecisionGeneration_ = 0;
};

}  // namespace kelvo::app
