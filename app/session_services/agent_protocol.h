#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

#include "toolkit/errors.h"
#include "toolkit/json.h"

namespace kelvo::app {

// What an AI agent's bridge sends the host and what the host answers: the action envelope, its
// actions and their limits, the canonical text and digests of an action, the receipt record,
// and the lowering of an action into ordinary input messages. Pure functions, no session state.

inline constexpr const char* kAgentActionProtocol = "kelvo-agent/1.1";
inline constexpr const char* kNilUuid = "00000000-0000-0000-0000-000000000000";

// Every refusal of bad agent input; nothing else is thrown for it.
class AgentProtocolError : public KelvoException {
public:
    explicit AgentProtocolError(QString message) : message_(std::move(message)) {
        setWhat(text());
    }
    const QString& message() const { return message_; }
    QString text() const override { return QStringLiteral("AgentProtocolError: ") + message_; }

private:
    QString message_;
};

struct ObservationRef {
    QString observationId;
    int displayIndex = 0;
    qint64 layoutRevision = 0;
};

// Built only by parseActionEnvelope: every field checked, the action normalised.
struct ActionEnvelope {
    QString actionId;
    QString idempotencyKey;
    QString sessionId;
    QString deviceId;
    QString leaseToken;
    std::optional<QString> jobId;
    qint64 leaseEpoch = 1;
    qint64 policyVersion = 1;
    qint64 deadlineAt = 0;  // ms since the Unix epoch
    ObservationRef observation;
    Json action;  // the normalised action: every field present, defaults filled in
};

ActionEnvelope parseActionEnvelope(const Json& value);
Json parseAgentAction(const Json& value);

// An integer in the agent's sense: a JSON integer, or a finite number without a fraction that
// fits in int64 (5.0 is 5; 1e300 is none, checked before any conversion).
std::optional<qint64> agentInteger(const Json& value);

// "YYYY-MM-DDTHH:MM:SS[.f{1,6}]Z" that exists on the calendar → ms since the Unix epoch, floored.
std::optional<qint64> parseInstant(const Json& value);
// ms since the Unix epoch → "YYYY-MM-DDTHH:MM:SS.mmmZ".
QString agentInstant(qint64 msSinceEpoch);

bool validUuid(const Json& value);
bool validAgentId(const Json& value);
bool validAgentText(const Json& value);
bool isHostKey(const Json& value);

// RFC 8785 canonical JSON, except that integers keep their full decimal form and NaN and the
// infinities become null.
std::string canonicalJson(const Json& value);
// The ECMAScript Number-to-String form of the shortest round-tripping digits.
std::string jsNumber(double value);

QString argumentDigest(const Json& action);
bool actionCarriesSecret(const Json& action);
// The digest a receipt carries: keyed (HMAC-SHA-256 under `key`) for typed text, which may be
// secret, plain SHA-256 otherwise.
QString receiptArgumentDigest(const Json& action, const QByteArray& key);

struct ReceiptInputs {
    qint64 acceptedAt = 0;                 // wall clock, ms since the Unix epoch
    std::optional<qint64> appliedAt;       // wall clock, only for "applied"
    qint64 hostMonotonicMs = 0;            // uptime
    const ActionEnvelope* envelope = nullptr;
    Json rawEnvelope;                      // consulted only without a parsed envelope
    QString status;                        // applied, rejected, cancelled, failed, unknown
    std::optional<QString> code;
    bool retryable = false;
    QString message;
    QString sessionId;
    QString hostDeviceId;
    std::optional<QString> principal;      // the agent's id
    std::optional<QString> delegator;      // the person it acts for
    QByteArray receiptKey;
};

// The 23-key receipt, keys in their sending order.
Json agentReceipt(const ReceiptInputs& in);

// The action as input messages in the order they are applied.
std::vector<Json> lowerAgentAction(const Json& action);
// Intermediate pointer moves of a drag.
int dragSteps(qint64 durationMs);

}  // namespace kelvo::app
