#pragma once

#include <QString>
#include <QVariantMap>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/session_services/agent_protocol.h"
#include "toolkit/clock.h"
#include "toolkit/json.h"

namespace kelvo::app {

struct SessionContext;

// The AI agent a host session serves, as the server names it in "request" and "approved".
struct AgentParticipant {
    static constexpr qsizetype kMaxNameUnits = 60;

    QString agent;
    QString onBehalfOf;
    QString requestedMode = QStringLiteral("supervised");
    QString mode = QStringLiteral("supervised");
    Json modeExpiresAt;
    std::optional<QString> agentId;
    std::optional<QString> onBehalfOfId;

    // None unless the value is an object whose "kind" is "agent".
    static std::optional<AgentParticipant> from(const Json& value);
};

// The host's side of an AI agent in a session: the participant, the two modes and the person's
// full-control window, the server's input lease, the observations issued, and the check, run and
// receipt of every action. All of it runs on the event loop; at most one action runs at a time.
class SessionAgent {
public:
    static constexpr int kKeptObservations = 64;
    static constexpr int kKeptActions = 256;
    static constexpr qint64 kMaxLeaseMs = 30'000;
    static constexpr qint64 kObservationAgeMs = 60'000;
    static constexpr qint64 kDeadlineGraceMs = 2'000;
    static constexpr qint64 kModeCheckMs = 1'000;
    static constexpr int kModeReportTries = 4;

    explicit SessionAgent(SessionContext& ctx);
    ~SessionAgent();

    // Seams to the parts this one does not own. `clipboardOff` takes the peer's clipboard
    // permission away ({"allow": false, "auto": false}); `cancelTransfers` stops every running file
    // transfer as cancelled; `focusOnShared` says whether the keyboard focus is on the shared
    // display (the host channel's foreground target without one); `hostInput` and `releaseInput`
    // reach the host channel (NativeHost without them).
    std::function<void()> clipboardOff;
    std::function<void()> cancelTransfers;
    std::function<QCoro::Task<bool>()> focusOnShared;
    std::function<QCoro::Task<>(QVariantMap event)> hostInput;
    std::function<QCoro::Task<>()> releaseInput;
    // The envelope parser; parseActionEnvelope unless a test puts another in.
    static std::function<ActionEnvelope(const Json&)>& envelopeParser();

    // Signalling.
    void onRequest(const Json& message);
    void onApproved(const Json& message);
    void onMode(const Json& message);
    void onLease(const Json& message);
    // The host person's decision: called before it is sent, and when sending it failed.
    int decisionStarted(bool allow, const QString& mode, int fullMinutes);
    void decisionFailed(int generation);
    // The host person takes full control back, and tells the server.
    QCoro::Task<> setAgentMode();

    // The main channel: the filter every peer message of an agent session passes, the three
    // agent messages, and the receipt of an action turned away before it got here.
    bool mayUse(const QString& type) const;
    void attachChannel();
    QCoro::Task<> observe(Json message);
    QCoro::Task<> action(Json message);
    void refusePacket(const Json& message, const QString& code);

    // Any host session: the person types something secret.
    void setSecretEntry(bool on);
    // Told after every change of the session: a switch-off of control drops the lease.
    void sessionChanged();

    const std::optional<AgentParticipant>& participant() const { return participant_; }
    bool hasParticipant() const;
    const QString& agentMode() const { return mode_; }
    bool agentFullControl() const;
    qint64 agentFullTimeLeft() const;
    bool agentLeaseLive() const;
    int agentDisplayIndex() const;
    qint64 layoutRevision() const;
    bool secretEntry() const { return secretEntry_; }
    bool agentModeChangeFailed() const { return modeChangeFailed_; }
    int agentDecisionGeneration() const { return generation_; }
    const std::optional<qint64>& fullControlUntil() const { return fullControlUntil_; }
    const std::optional<qint64>& localFullUntil() const { return localFullUntil_; }
    const std::optional<QString>& leaseId() const { return leaseId_; }
    qint64 leaseEpoch() const { return leaseEpoch_; }
    qint64 revokedEpoch() const { return revokedEpoch_; }
    const std::optional<qint64>& leaseExpiresAt() const { return leaseExpiresAt_; }
    bool agentActionRunning() const { return running_; }
    int observationCount() const { return int(observations_.size()); }
    int actionRecordCount() const { return int(actions_.size()); }
    const QByteArray& receiptKey() const;

    void applyAgentMode(const QString& mode, const Json& expiresAt, bool grant = false);

private:
    struct IssuedObservation {
        int displayIndex = 0;
        qint64 layoutRevision = 0;
        qint64 leaseEpoch = 0;
        qint64 issuedAt = 0;
        bool focusOnShared = true;
    };
    struct ActionRecord {
        QString digest;
        std::optional<Json> receipt;
    };
    struct Outcome {
        QString status;
        std::optional<QString> code;
    };

    void leaveFullControl();
    std::optional<qint64> timeOf(const Json& value) const;
    void pauseAgent();
    void dropLease();
    void releaseQuietly();
    Json captureRect() const;
    std::optional<QString> refusal(const ActionEnvelope& env, bool keyboard) const;
    std::optional<QString> stopCode(qint64 runEpoch) const;
    QCoro::Task<> run(ActionEnvelope env, Json raw, std::vector<Json> lowered, qint64 acceptedAt);
    Json sendReceipt(qint64 acceptedAt, const QString& status, const std::optional<QString>& code,
                     const ActionEnvelope* env, const Json& raw, bool retryable,
                     std::optional<qint64> appliedAt = std::nullopt);
    void reject(qint64 acceptedAt, const QString& code, const ActionEnvelope* env, const Json& raw);
    ActionRecord* record(const QString& actionId);
    void send(const Json& message);
    void notify();
    bool controlOn() const;
    bool sessionReady() const;

    SessionContext& ctx_;
    std::optional<AgentParticipant> participant_;
    QString mode_ = QStringLiteral("supervised");
    std::optional<qint64> fullControlUntil_;
    std::optional<qint64> localFullUntil_;
    Timer modeTimer_;
    std::optional<QString> leaseId_;
    qint64 leaseEpoch_ = 0;
    qint64 revokedEpoch_ = 0;
    std::optional<qint64> leaseExpiresAt_;
    Timer leaseTimer_;
    std::deque<std::pair<QString, IssuedObservation>> observations_;
    std::deque<std::pair<QString, ActionRecord>> actions_;
    qint64 actionsEpoch_ = 0;
    bool running_ = false;
    bool secretEntry_ = false;
    bool modeChangeFailed_ = false;
    int generation_ = 0;
    bool controlWasOn_ = false;
};

}  // namespace kelvo::app
