/*
 * Runs the host's side of an agent in a session: its participant and mode, its lease, the
 * observations it is given and the input it sends. An action is parsed, compared with earlier ids,
 * lowered to input messages, weighed by refusal() and played by run(), which closes with a
 * receipt. Those checks read state that the lease, observation and secret entry code maintains, so
 * an action has to name the current lease and a recent observation. Mode and lease limits are kept
 * in uptime, while action deadlines are instants on ctx_.clock. Coroutines that wait hold a
 * lifetime token and stop once it has ended.
 */
#include "app/session/session_agent.h"

#include <QUrl>
#include <algorithm>
#include <cmath>

#include "app/core/api/api.h"
#include "app/core/native/native_host.h"
#include "app/session/session_channel.h"
#include "app/session/session_context.h"
#include "app/session/session_control.h"
#include "app/session/session_displays.h"
#include "app/session/session_input.h"
#include "app/session/session_peer.h"
#include "app/session/session_sharing.h"
#include "toolkit/errors.h"
#include "toolkit/secure_random.h"

namespace kelvo::app {

namespace {

const QString kFull = QStringLiteral("full");
const QString kSupervised = QStringLiteral("supervised");
const QString kApplied = QStringLiteral("applied");
const QString kRejected = QStringLiteral("rejected");
const QString kCancelled = QStringLiteral("cancelled");
const QString kFailed = QStringLiteral("failed");
const QString kUnknown = QStringLiteral("unknown");

// A name as the host person reads it: control characters blanked, trimmed, at most 60 units.
QString cleanName(const Json& value) {
    if (!value.is_string())
        return QString();
    QString s = toQString(value.get<std::string>());
    // Blanking comes before trimming, so control characters at the ends go with the spaces: a tab,
    // "Ada" and a newline give "Ada".
    for (QChar& c : s) {
        const ushort u = c.unicode();
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F))
            c = QLatin1Char(' ');
    }
    s = s.trimmed();
    if (s.size() > AgentParticipant::kMaxNameUnits)
        s.truncate(AgentParticipant::kMaxNameUnits);
    return s;
}

// An absent key and an id that fails validUuid() look the same to the caller: no value.
std::optional<QString> uuidOf(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !validUuid(*it))
        return std::nullopt;
    return toQString(it->get<std::string>());
}

// Only the exact text "full" gives full; a missing, misspelt or unknown mode reads as supervised
// and so grants nothing extra.
QString modeOf(const Json& object, const char* key) {
    return getString(object, key) == kFull ? kFull : kSupervised;
}

// The English sentence a receipt carries for the agent.
QString safeMessage(const QString& status, const std::optional<QString>& code) {
    if (status == kApplied)
        return QStringLiteral("Applied; not verified.");
    if (status == kCancelled)
        return QStringLiteral("Stopped part way, and everything pressed was released.");
    if (status == kFailed)
        return QStringLiteral("The host could not apply this action.");
    if (status == kUnknown)
        return QStringLiteral("The host stopped part way. What was applied is unknown.");
    // Only a rejection gets this far. A cancelled action with LEASE_EXPIRED, for example, has
    // already been answered with the "Stopped part way" sentence.
    const QString c = code.value_or(QString());
    if (c == QLatin1String("STALE_EPOCH"))
        return QStringLiteral("The lease changed. Use the current lease.");
    if (c == QLatin1String("LEASE_EXPIRED"))
        return QStringLiteral("There is no current lease, so input is paused.");
    if (c == QLatin1String("STALE_OBSERVATION"))
        return QStringLiteral("The screen changed. Observe again before acting.");
    if (c == QLatin1String("DISPLAY_CHANGED"))
        return QStringLiteral("The display changed. Observe again before acting.");
    if (c == QLatin1String("CONTROL_OFF"))
        return QStringLiteral("The person has not allowed control.");
    if (c == QLatin1String("DEADLINE"))
        return QStringLiteral("The action arrived after its deadline.");
    if (c == QLatin1String("BUSY"))
        return QStringLiteral("Another action is still running.");
    if (c == QLatin1String("IDEMPOTENCY_CONFLICT"))
        return QStringLiteral("That action id was already used for a different action.");
    if (c == QLatin1String("UNSEEN_WINDOW"))
        return QStringLiteral(
            "The keyboard focus left the shared screen. Observe again before typing.");
    if (c == QLatin1String("SECRET_ENTRY"))
        return QStringLiteral(
            "The person is entering something secret, so input is paused. Wait, then observe "
            "again.");
    return QStringLiteral("The host does not accept this action.");
}

// INVALID and CONTROL_OFF are not cured by the agent trying again, while a code such as
// STALE_OBSERVATION can be, by observing first. reject() adds one more exception.
bool retryableRefusal(const QString& code) {
    return code != QLatin1String("INVALID") && code != QLatin1String("CONTROL_OFF");
}

// Takes a lowered input message, not the agent's action. The answer decides whether the focus rule
// in refusal() and the foreground guard in run() apply.
bool isKeyboard(const Json& m) {
    const auto action = getString(m, "action");
    return action == QStringLiteral("key") || action == QStringLiteral("text");
}

bool isPointer(const Json& m) {
    return getString(m, "action") == QStringLiteral("pointer");
}

// Keeps an id within one path segment: "a/b" becomes "a%2Fb".
QString encoded(const QString& id) {
    return QString::fromUtf8(QUrl::toPercentEncoding(id));
}

}  // namespace

// The kind must be "agent", but the other fields are read leniently: a bad name becomes empty, a
// bad id is left out and a bad mode becomes supervised. The expiry stays raw JSON until timeOf()
// reads it.
std::optional<AgentParticipant> AgentParticipant::from(const Json& value) {
    if (!value.is_object() || getString(value, "kind") != QStringLiteral("agent"))
        return std::nullopt;
    AgentParticipant p;
    p.agent = cleanName(value.value("agent", Json()));
    p.onBehalfOf = cleanName(value.value("onBehalfOf", Json()));
    p.requestedMode = modeOf(value, "requestedMode");
    p.mode = modeOf(value, "mode");
    p.modeExpiresAt = value.value("modeExpiresAt", Json());
    p.agentId = uuidOf(value, "agentId");
    p.onBehalfOfId = uuidOf(value, "onBehalfOfId");
    return p;
}

// Returns a changeable reference to one static function, so assigning to it replaces the parser
// for all agents in the process, in action() and refusePacket() alike.
std::function<ActionEnvelope(const Json&)>& SessionAgent::envelopeParser() {
    static std::function<ActionEnvelope(const Json&)> parser = parseActionEnvelope;
    return parser;
}

SessionAgent::SessionAgent(SessionContext& ctx) : ctx_(ctx) {}
SessionAgent::~SessionAgent() = default;

const QByteArray& SessionAgent::receiptKey() const {
    return ctx_.receiptKey;
}

// Most entry points here stop unless this holds. onRequest() sets the participant, and a request
// whose participant is not an agent clears it again.
bool SessionAgent::hasParticipant() const {
    return ctx_.isHost && participant_.has_value();
}

void SessionAgent::notify() {
    if (ctx_.notify)
        ctx_.notify();
}

void SessionAgent::send(const Json& message) {
    if (ctx_.channel)
        ctx_.channel->send(message);
}

bool SessionAgent::controlOn() const {
    return ctx_.control && ctx_.control->control();
}

bool SessionAgent::sessionReady() const {
    return ctx_.channel && ctx_.channel->ready();
}

// --- participant and modes ---

void SessionAgent::onRequest(const Json& message) {
    // Once the session is approved, or a local approval is set, a further request cannot replace
    // the participant.
    if (!ctx_.isHost || ctx_.approved || ctx_.localApproval)
        return;
    participant_ = AgentParticipant::from(message.value("participant", Json()));
    // Nothing from an earlier request may carry over: neither its time window nor its action ids
    // and observations. The new participant starts supervised, whatever mode its request names.
    localFullUntil_.reset();
    modeChangeFailed_ = false;
    actions_.clear();
    observations_.clear();
    applyAgentMode(kSupervised, Json());
}

void SessionAgent::onApproved(const Json& message) {
    // The identity check ran before (SessionApproval ends the session when the helper changed).
    if (!hasParticipant())
        return;
    // Only the mode and its expiry are taken from this message; names and ids stay as the request
    // gave them. Full still needs the window that decisionStarted() opened.
    const auto p = AgentParticipant::from(message.value("participant", Json()));
    if (p)
        applyAgentMode(p->mode, p->modeExpiresAt);
}

void SessionAgent::onMode(const Json& message) {
    if (!hasParticipant())
        return;
    // A message without a valid mode lowers the agent to supervised instead of leaving the mode as
    // it was.
    applyAgentMode(modeOf(message, "mode"), message.value("expiresAt", Json()));
    notify();
}

// Opens the window within which applyAgentMode() may grant full control; any decision other than
// allowing full closes it. Minutes are held to 1 to 60, so 90 gives 60 * 60,000 = 3,600,000 ms
// from now. The caller hands the returned number to decisionFailed().
int SessionAgent::decisionStarted(bool allow, const QString& mode, int fullMinutes) {
    const int generation = ++generation_;
    const bool full = allow && hasParticipant() && mode == kFull;
    localFullUntil_ = full ? std::optional<qint64>(ctx_.uptimeMs() +
                                                   qint64(std::clamp(fullMinutes, 1, 60)) * 60'000)
                           : std::nullopt;
    return generation;
}

void SessionAgent::decisionFailed(int generation) {
    // A newer decision or a setAgentMode() call has raised the number since, and a late failure
    // must not undo what that one set.
    if (generation != generation_)
        return;
    localFullUntil_.reset();
    applyAgentMode(kSupervised, Json());
    notify();
}

// Integers are taken as milliseconds on ctx_.clock and strings as instants. Other values give
// nothing, which applyAgentMode() counts as no time left, so full is not granted without a
// readable expiry.
std::optional<qint64> SessionAgent::timeOf(const Json& value) const {
    if (value.is_number_integer())
        return agentInteger(value);
    if (value.is_string())
        return parseInstant(value);
    return std::nullopt;
}

void SessionAgent::applyAgentMode(const QString& mode, const Json& expiresAt, bool grant) {
    if (mode != kFull && grant)
        modeChangeFailed_ = false;
    const bool hadFull = hasParticipant() && mode_ == kFull;
    const auto at = timeOf(expiresAt);
    // The expiry is an instant on ctx_.clock but the limits below are uptime, so only the time
    // left is carried across.
    const qint64 left = at ? *at - ctx_.clock.nowMs() : 0;
    modeTimer_.cancel();
    const qint64 now = ctx_.uptimeMs();
    if (mode == kFull && left > 0 && localFullUntil_ && now < *localFullUntil_) {
        // The earlier limit wins. With 600,000 ms left in the local window and an expiry 300,000
        // ms away, full ends 300,000 ms from now. The window shrinks to the same point, so a later
        // message with a longer expiry cannot stretch it.
        const qint64 until = std::min(*localFullUntil_, now + left);
        fullControlUntil_ = until;
        localFullUntil_ = until;
        mode_ = kFull;
        // Repeats so that listeners hear of the shrinking time left. The first tick past the limit
        // switches to supervised, and that call cancels this timer.
        modeTimer_ = ctx_.clock.repeating(kModeCheckMs, [this] {
            if (!agentFullControl())
                applyAgentMode(kSupervised, Json());
            notify();
        });
    } else {
        // Leaving full also closes the local window, so getting it back takes a new decision. If
        // full was not in force the window stays, because decisionStarted() may have opened it for
        // an approval still to come.
        if (hadFull)
            localFullUntil_.reset();
        mode_ = kSupervised;
        fullControlUntil_.reset();
    }
    // True only on the change out of full; renewing full or staying supervised does not touch the
    // clipboard or transfers.
    if (hadFull && !agentFullControl())
        leaveFullControl();
}

// Clipboard and file messages are allowed in full control alone, so work already under way has to
// end with it. Both hooks are optional.
void SessionAgent::leaveFullControl() {
    if (clipboardOff)
        clipboardOff();
    if (cancelTransfers)
        cancelTransfers();
    notify();
}

// Compares with the clock on each call, so the right ends at its limit even if the next tick of
// modeTimer_ is still to come.
bool SessionAgent::agentFullControl() const {
    return hasParticipant() && mode_ == kFull && fullControlUntil_ &&
           ctx_.uptimeMs() < *fullControlUntil_;
}

qint64 SessionAgent::agentFullTimeLeft() const {
    return agentFullControl() ? *fullControlUntil_ - ctx_.uptimeMs() : 0;
}

// Goes to supervised here first and reports it afterwards, so the agent loses full control at once
// even if no request succeeds. modeChangeFailed_ is set only when all tries have failed and no
// newer decision or mode change has come in between.
QCoro::Task<> SessionAgent::setAgentMode() {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (!hasParticipant() || ctx_.sessionId.isEmpty())
        co_return;
    // Cleared explicitly because applyAgentMode() leaves the window open when full was not in
    // force.
    localFullUntil_.reset();
    applyAgentMode(kSupervised, Json());
    modeChangeFailed_ = false;
    notify();
    const int generation = ++generation_;
    // The wait before each try, in milliseconds. The loop indexes this array by attempt, so
    // kModeReportTries must not exceed its 4 entries.
    static constexpr qint64 kWaits[] = {0, 1000, 2000, 4000};
    const QString method = QStringLiteral("POST");
    const QString path = QStringLiteral("/api/sessions/") + encoded(ctx_.sessionId) +
                         QStringLiteral("/agent-mode");
    for (int attempt = 0; attempt < kModeReportTries; ++attempt) {
        if (kWaits[attempt] > 0) {
            co_await ctx_.clock.sleep(kWaits[attempt]);
            if (!alive)
                co_return;
        }
        const QString& status = ctx_.status;
        // Checked again after each wait: a newer decision or a finished session makes the report
        // pointless, and stopping for that reason is not marked as a failure.
        if (generation != generation_ || ctx_.ended || status == QLatin1String("Ended") ||
            status == QLatin1String("Denied") || status == QLatin1String("Expired") ||
            status == QLatin1String("Interrupted"))
            co_return;
        bool ok = false;
        try {
            const Json body{{"mode", "supervised"}};
            co_await ctx_.api.request(method, path, body);
            ok = true;
        } catch (...) {
        }
        if (!alive)
            co_return;
        if (ok)
            co_return;
    }
    if (generation == generation_) {
        modeChangeFailed_ = true;
        notify();
    }
}

// --- lease ---

void SessionAgent::onLease(const Json& message) {
    if (!hasParticipant())
        return;
    if (getBool(message, "revoked") == true) {
        // Marks the epoch instead of clearing the id, so the same lease cannot be renewed: after
        // epoch 7 is revoked, 7 is turned down and 8 is accepted.
        revokedEpoch_ = leaseEpoch_;
        leaseTimer_.cancel();
        pauseAgent();
        return;
    }
    const auto id = getString(message, "leaseId");
    const auto epoch = getInt(message, "epoch");  // a JSON integer: no fraction, no exponent
    const auto expires = getInt(message, "expiresInMs");
    // Epochs never go back. The current epoch may come again with the same id, which renews the
    // lease; with another id it is dropped. A message that fails here leaves the present lease
    // untouched.
    if (!id || id->size() < 22 || id->size() > 4096 || !epoch || *epoch <= 0 ||
        *epoch <= revokedEpoch_ || *epoch < leaseEpoch_ || (*epoch == leaseEpoch_ && leaseId_ != *id) ||
        !expires || *expires <= 0)
        return;
    leaseId_ = *id;
    leaseEpoch_ = *epoch;
    // The term is capped and counted from arrival, so each renewal starts it afresh.
    const qint64 length = std::min(*expires, kMaxLeaseMs);
    leaseExpiresAt_ = ctx_.uptimeMs() + length;
    // A lease can lower the mode but not raise it; one that says "full" changes nothing here.
    if (getString(message, "mode") == kSupervised && mode_ == kFull)
        applyAgentMode(kSupervised, Json());
    leaseTimer_ = ctx_.clock.singleShot(length, [this] {
        if (!agentLeaseLive())
            pauseAgent();
    });
    notify();
}

// Revoking leaves the id and the expiry in place and shows only in the comparison of epochs, so
// code that needs a usable lease must ask here and not look at leaseId_ alone.
bool SessionAgent::agentLeaseLive() const {
    return leaseId_.has_value() && revokedEpoch_ < leaseEpoch_ && leaseExpiresAt_ &&
           ctx_.uptimeMs() < *leaseExpiresAt_;
}

// Starts a coroutine and does not wait for it, so callers that are not coroutines can use it;
// errors are dropped. The object and the token are passed as parameters because those are copied
// into the coroutine's frame, while captures would be gone with the lambda when this function
// returns.
void SessionAgent::releaseQuietly() {
    auto task = [](SessionAgent* self, LifetimeToken alive) -> QCoro::Task<> {
        try {
            if (self->releaseInput)
                co_await self->releaseInput();
            else
                co_await NativeHost::releasePressed();
        } catch (...) {
        }
        (void)alive;
    };
    task(this, ctx_.lifetime.token());
}

// Leaves the lease itself alone: the callers have already revoked it or found it run out.
void SessionAgent::pauseAgent() {
    notify();
    if (controlOn())
        releaseQuietly();
}

void SessionAgent::dropLease() {
    leaseTimer_.cancel();
    leaseExpiresAt_.reset();
    // The maximum keeps the mark from moving back. From here on the agent needs a lease with a
    // higher epoch.
    revokedEpoch_ = std::max(revokedEpoch_, leaseEpoch_);
}

void SessionAgent::sessionChanged() {
    const bool on = controlOn();
    // Acts on the step from on to off. Turning control on again therefore does not revive the old
    // lease. controlWasOn_ holds the state seen by the previous call, so this has to be called
    // whenever control may have changed.
    if (controlWasOn_ && !on && hasParticipant())
        dropLease();
    controlWasOn_ = on;
}

// --- filter, observations ---

bool SessionAgent::mayUse(const QString& type) const {
    // These pass in both modes, since each action is judged separately by refusal(). The types
    // below need full control, and a type in neither list is refused.
    if (type == QLatin1String("agent.observe") || type == QLatin1String("agent.action") ||
        type == QLatin1String("agent.mode-ack"))
        return true;
    if (!agentFullControl())
        return false;
    return type == QLatin1String("clipboard") || type == QLatin1String("clipboard.transfer") ||
           type == QLatin1String("clipboard.permission") ||
           type == QLatin1String("display.select") || type == QLatin1String("folder.request") ||
           type.startsWith(QLatin1String("file."));
}

void SessionAgent::attachChannel() {
    // Used without a check, so ctx_.channel must be set before this is called.
    SessionChannel& channel = *ctx_.channel;
    channel.registerHandler(QStringLiteral("agent.observe"),
                            [this](Json m) { return observe(std::move(m)); });
    channel.registerHandler(QStringLiteral("agent.action"),
                            [this](Json m) { return action(std::move(m)); });
    channel.registerHandler(QStringLiteral("agent.mode-ack"),
                            [](Json) -> QCoro::Task<> { co_return; });
    // Lets the channel turn an action down with a receipt without passing it through action().
    channel.refuseAgentAction = [this](const Json& m, const QString& code) {
        refusePacket(m, code);
    };
}

// Gives the position of the shared source among the approved displays. It falls back to 0 when
// nothing is shared or the source is not in that list, so 0 does not prove a match.
int SessionAgent::agentDisplayIndex() const {
    if (!ctx_.sharing || !ctx_.displays || !ctx_.sharing->sharedSourceId())
        return 0;
    const auto& approved = ctx_.displays->approvedDisplays();
    for (int i = 0; i < approved.size(); ++i)
        if (approved[i].sourceId == *ctx_.sharing->sharedSourceId())
            return i;
    return 0;
}

// Adds two counters so that a step in either one shows: 3 + 4 = 7 becomes 8 when one of them
// advances, and an observation issued at 7 is then stale.
qint64 SessionAgent::layoutRevision() const {
    return (ctx_.displays ? ctx_.displays->displayRevision() : 0) +
           (ctx_.sharing ? ctx_.sharing->layoutCounter() : 0);
}

Json SessionAgent::captureRect() const {
    qint64 width = 0, height = 0;
    const auto stream = ctx_.peer ? ctx_.peer->captureStream() : nullptr;
    if (stream && !stream->videoTracks().isEmpty()) {
        const QVariantMap settings = stream->videoTracks().front()->getSettings();
        const QVariant w = settings.value(QStringLiteral("width"));
        const QVariant h = settings.value(QStringLiteral("height"));
        bool okW = false, okH = false;
        const double dw = w.toDouble(&okW), dh = h.toDouble(&okH);
        // Settings may be absent or not numbers, and the size then stays 0 by 0. The bounds come
        // before rounding because llround has no defined result for values outside its range;
        // 1919.6 becomes 1920.
        if (okW && okH && std::isfinite(dw) && std::isfinite(dh) && std::abs(dw) < 1e9 &&
            std::abs(dh) < 1e9) {
            width = std::llround(dw);
            height = std::llround(dh);
        }
    }
    return Json{{"x", 0}, {"y", 0}, {"width", width}, {"height", height}};
}

QCoro::Task<> SessionAgent::observe(Json message) {
    const LifetimeToken alive = ctx_.lifetime.token();
    const Json requested = message.value("request", Json());
    // Only an integer or a valid agent id is echoed to the sender; anything else goes back as
    // null.
    const Json request =
        agentInteger(requested) && requested.is_number_integer()
            ? requested
            : (validAgentId(requested) ? requested : Json());
    const Json paused{{"type", "agent.observation"}, {"request", request}, {"paused", "secret_entry"}};
    if (secretEntry_) {
        send(paused);
        co_return;
    }
    // The focus question may wait, so it comes before the snapshot. After it nothing suspends, and
    // the display, layout, epoch and time recorded below belong to the same moment.
    bool focus = true;
    if (focusOnShared) {
        focus = co_await focusOnShared();
    } else {
        const ForegroundTarget target = co_await NativeHost::foregroundTarget();
        focus = target.onApprovedDisplay;
    }
    if (!alive)
        co_return;
    const Json rect = captureRect();
    // Secret entry may have begun during the wait. setSecretEntry() has then already emptied the
    // list, and an observation added now would outlive that.
    if (secretEntry_) {
        send(paused);
        co_return;
    }
    const QString id = QStringLiteral("obs-") + toHexLower(secureRandomBytes(12));
    // Makes room before adding, oldest first. An action that names a dropped observation is
    // refused as STALE_OBSERVATION.
    while (int(observations_.size()) >= kKeptObservations)
        observations_.pop_front();
    IssuedObservation issued;
    issued.displayIndex = agentDisplayIndex();
    issued.layoutRevision = layoutRevision();
    issued.leaseEpoch = leaseEpoch_;
    issued.issuedAt = ctx_.uptimeMs();
    issued.focusOnShared = focus;
    observations_.emplace_back(id, issued);
    send(Json{{"type", "agent.observation"},
              {"request", request},
              {"observationId", toStd(id)},
              {"displayIndex", issued.displayIndex},
              {"layoutRevision", issued.layoutRevision},
              {"captureRect", rect},
              {"hostMonotonicMs", issued.issuedAt}});
}

// --- actions ---

SessionAgent::ActionRecord* SessionAgent::record(const QString& actionId) {
    // Null when the id is not kept. The pointer leads into actions_, whose entries can be dropped,
    // so it must not be held across a wait.
    for (auto& [id, r] : actions_)
        if (id == actionId)
            return &r;
    return nullptr;
}

// env is null when the envelope could not be parsed, and raw is passed along in either case.
// acceptedAt and appliedAt are times on ctx_.clock, while hostMonotonicMs is uptime. The receipt
// is returned so that run() can keep it for repeats.
Json SessionAgent::sendReceipt(qint64 acceptedAt, const QString& status,
                               const std::optional<QString>& code, const ActionEnvelope* env,
                               const Json& raw, bool retryable, std::optional<qint64> appliedAt) {
    ReceiptInputs in;
    in.acceptedAt = acceptedAt;
    in.appliedAt = appliedAt;
    in.hostMonotonicMs = ctx_.uptimeMs();
    in.envelope = env;
    in.rawEnvelope = raw;
    in.status = status;
    in.code = code;
    in.retryable = retryable;
    in.message = safeMessage(status, code);
    in.sessionId = ctx_.sessionId;
    in.hostDeviceId = ctx_.deviceId;
    if (participant_) {
        in.principal = participant_->agentId;
        in.delegator = participant_->onBehalfOfId;
    }
    in.receiptKey = ctx_.receiptKey;
    Json receipt = agentReceipt(in);
    send(Json{{"type", "agent.receipt"}, {"receipt", receipt}});
    return receipt;
}

void SessionAgent::reject(qint64 acceptedAt, const QString& code, const ActionEnvelope* env,
                          const Json& raw) {
    // A repeated id with another action stays wrong however often it is sent.
    const bool retryable =
        retryableRefusal(code) && code != QLatin1String("IDEMPOTENCY_CONFLICT");
    sendReceipt(acceptedAt, kRejected, code, env, raw, retryable);
}

void SessionAgent::refusePacket(const Json& message, const QString& code) {
    if (!hasParticipant() || getString(message, "type") != QStringLiteral("agent.action"))
        return;
    // Nothing is recorded here, so the action id stays free. If the envelope cannot be parsed, the
    // given code is still sent, just without a parsed envelope.
    const qint64 acceptedAt = ctx_.clock.nowMs();
    const Json raw = message.value("envelope", Json());
    std::optional<ActionEnvelope> env;
    try {
        env = envelopeParser()(raw);
    } catch (const AgentProtocolError&) {
    }
    reject(acceptedAt, code, env ? &*env : nullptr, raw);
}

// Returns the first reason against the action, or nothing if it may run. The order decides which
// code is sent when several apply: with control off and the lease expired, the agent hears
// CONTROL_OFF.
std::optional<QString> SessionAgent::refusal(const ActionEnvelope& env, bool keyboard) const {
    const QString invalid = QStringLiteral("INVALID");
    const QString controlOff = QStringLiteral("CONTROL_OFF");
    const QString stale = QStringLiteral("STALE_OBSERVATION");
    if (env.sessionId != ctx_.sessionId)
        return invalid;
    if (!ctx_.deviceId.isEmpty() && env.deviceId != ctx_.deviceId)
        return invalid;
    if (secretEntry_)
        return QStringLiteral("SECRET_ENTRY");
    if (!controlOn())
        return controlOff;
    // controlOn() has just shown that ctx_.control is set, so it is used without a check from here
    // on.
    if (!sessionReady() || ctx_.control->permissionFailures() > 0)
        return controlOff;
    if (!agentLeaseLive())
        return QStringLiteral("LEASE_EXPIRED");
    if (env.leaseEpoch != leaseEpoch_)
        return QStringLiteral("STALE_EPOCH");
    if (env.leaseToken != leaseId_)
        return QStringLiteral("LEASE_EXPIRED");
    const int display = agentDisplayIndex();
    if (env.observation.displayIndex != display)
        return QStringLiteral("DISPLAY_CHANGED");
    const IssuedObservation* seen = nullptr;
    for (const auto& [id, o] : observations_)
        if (id == env.observation.observationId)
            seen = &o;
    if (!seen)
        return stale;
    const qint64 revision = layoutRevision();
    // The host's own record must match the present lease, display and layout; an observation made
    // under an earlier lease does not carry over.
    if (seen->leaseEpoch != leaseEpoch_ || seen->displayIndex != display ||
        seen->layoutRevision != revision)
        return stale;
    if (ctx_.uptimeMs() - seen->issuedAt > kObservationAgeMs)
        return stale;
    // The envelope's copy is compared too, so a valid id sent with a different revision is still
    // stale.
    if (env.observation.layoutRevision != revision)
        return stale;
    if (ctx_.control->inputPaused())
        return stale;
    if (!seen->focusOnShared && keyboard)
        return QStringLiteral("UNSEEN_WINDOW");
    // An action may be late by up to and including the grace period. run() repeats this test
    // before each message.
    if (ctx_.clock.nowMs() - env.deadlineAt > kDeadlineGraceMs)
        return QStringLiteral("DEADLINE");
    return std::nullopt;
}

QCoro::Task<> SessionAgent::action(Json message) {
    const qint64 acceptedAt = ctx_.clock.nowMs();
    const Json raw = message.value("envelope", Json());
    std::optional<ActionEnvelope> parsed;
    try {
        parsed = envelopeParser()(raw);
    } catch (const AgentProtocolError&) {
    }
    if (!parsed) {
        reject(acceptedAt, QStringLiteral("INVALID"), nullptr, raw);
        co_return;
    }
    ActionEnvelope& env = *parsed;
    // Action ids count within one lease epoch; under a new epoch the same id may stand for another
    // action.
    if (actionsEpoch_ != leaseEpoch_) {
        actions_.clear();
        actionsEpoch_ = leaseEpoch_;
    }
    const QString digest = argumentDigest(env.action);
    // Repeats are settled before the lease or screen is looked at. The same id and digest gets the
    // stored receipt again without new input, or BUSY while the first is still running; a
    // different digest is a conflict.
    if (ActionRecord* r = record(env.actionId)) {
        if (r->digest != digest)
            reject(acceptedAt, QStringLiteral("IDEMPOTENCY_CONFLICT"), &env, raw);
        else if (r->receipt)
            send(Json{{"type", "agent.receipt"}, {"receipt", *r->receipt}});
        else
            reject(acceptedAt, QStringLiteral("BUSY"), &env, raw);
        co_return;
    }
    if (running_) {
        reject(acceptedAt, QStringLiteral("BUSY"), &env, raw);
        co_return;
    }
    std::optional<std::vector<Json>> lowered;
    try {
        lowered = lowerAgentAction(env.action);
        for (const Json& m : *lowered)
            if (!input_rules::validInput(m))
                lowered.reset();
    } catch (const AgentProtocolError&) {
        lowered.reset();
    }
    const bool keyboard =
        lowered && std::any_of(lowered->begin(), lowered->end(), isKeyboard);
    // An action that could not be lowered passes through here first, so a missing lease is
    // reported ahead of INVALID.
    if (const auto code = refusal(env, keyboard)) {
        reject(acceptedAt, *code, &env, raw);
        co_return;
    }
    if (!lowered) {
        reject(acceptedAt, QStringLiteral("INVALID"), &env, raw);
        co_return;
    }
    while (int(actions_.size()) >= kKeptActions)
        actions_.pop_front();
    // Must be in place before run() starts: the empty receipt tells a repeat that the action is
    // still running, and run() fills it in. Refused actions are not recorded, so their ids can be
    // sent again.
    actions_.emplace_back(env.actionId, ActionRecord{digest, std::nullopt});
    running_ = true;
    // The receive queue goes on while the action runs.
    run(std::move(env), raw, std::move(*lowered), acceptedAt);
}

// The part of refusal() that is asked again before each message of a running action; display,
// observation and focus are left out. Renewing the lease under the same epoch lets the action go
// on, while a new epoch stops it.
std::optional<QString> SessionAgent::stopCode(qint64 runEpoch) const {
    if (!controlOn() || !sessionReady() || ctx_.ended || ctx_.terminal())
        return QStringLiteral("CONTROL_OFF");
    if (!agentLeaseLive())
        return QStringLiteral("LEASE_EXPIRED");
    if (leaseEpoch_ != runEpoch)
        return QStringLiteral("STALE_EPOCH");
    return std::nullopt;
}

QCoro::Task<> SessionAgent::run(ActionEnvelope env, Json raw, std::vector<Json> lowered,
                                qint64 acceptedAt) {
    const LifetimeToken alive = ctx_.lifetime.token();
    // A drag's moves are spread over its duration: the pause is durationMs / (steps + 1), rounded
    // to the nearest whole millisecond of the clock (at least 1).
    qint64 pauseMs = 0;
    if (getString(env.action, "type") == QStringLiteral("drag")) {
        const qint64 duration = agentInteger(env.action["durationMs"]).value_or(0);
        const int steps = dragSteps(duration);
        // For example, 500 ms over 9 steps gives 500 / 10 = 50 ms. A missing duration counts as 0
        // and gives the minimum of 1.
        pauseMs = std::max<qint64>(1, std::llround(double(duration) / double(steps + 1)));
    }
    const qint64 runEpoch = leaseEpoch_;
    int applied = 0;
    bool pressed = false;
    std::optional<QString> code;
    QString status = kApplied;
    bool stopped = false;
    for (const Json& m : lowered) {
        // Waits only once a button is down, so nothing before the press is delayed.
        if (pressed && pauseMs > 0 && isPointer(m)) {
            co_await ctx_.clock.sleep(pauseMs);
            if (!alive)
                co_return;
        }
        // Asked after the pause, because control or the lease may have gone while waiting.
        if ((code = stopCode(runEpoch))) {
            stopped = true;
            break;
        }
        if (ctx_.clock.nowMs() - env.deadlineAt > kDeadlineGraceMs) {
            code = QStringLiteral("DEADLINE");
            stopped = true;
            break;
        }
        ctx_.lastInputAt = ctx_.clock.now();
        QVariantMap event = input_rules::hostEvent(m);
        // Focus can move after refusal() has looked at it, so each keyboard message carries its
        // own guard; UNSEEN_WINDOW is handled below.
        if (isKeyboard(m))
            event.insert(QStringLiteral("guardForeground"), true);
        std::optional<QString> hostCode;
        bool otherError = false;
        try {
            if (hostInput)
                co_await hostInput(event);
            else
                co_await NativeHost::input(event);
        } catch (const PlatformError& e) {
            hostCode = e.code();
        } catch (...) {
            otherError = true;
        }
        if (!alive)
            co_return;
        if (hostCode || otherError) {
            // These two codes count as a stop, like those of stopCode(). Any other error is a
            // failure: on the first message it gives "failed", but on the third, after two were
            // applied, "unknown".
            if (hostCode == QStringLiteral("CONTROL_DISABLED") ||
                hostCode == QStringLiteral("UNSEEN_WINDOW")) {
                code = *hostCode == QLatin1String("CONTROL_DISABLED") ? QStringLiteral("CONTROL_OFF")
                                                                      : *hostCode;
                stopped = true;
            } else {
                code = hostCode ? *hostCode : QStringLiteral("HOST_ERROR");
                status = applied > 0 ? kUnknown : kFailed;
            }
            break;
        }
        ++applied;
        if (isPointer(m) && getString(m, "phase") == QStringLiteral("down"))
            pressed = true;
    }
    // A stop before any input is a plain rejection; after at least one message it is a
    // cancellation.
    if (stopped)
        status = applied > 0 ? kCancelled : kRejected;
    // An action that ends early may leave a key or button down, so the release comes before the
    // receipt. An error in releasing does not change the status.
    if (status != kApplied) {
        try {
            if (releaseInput)
                co_await releaseInput();
            else
                co_await NativeHost::releasePressed();
        } catch (...) {
        }
        if (!alive)
            co_return;
    }
    // Only an action that applied nothing can be offered for another try, since repeating a partly
    // applied one would enter its first messages twice.
    const bool retryable =
        status == kRejected && (code == QStringLiteral("LEASE_EXPIRED") ||
                                code == QStringLiteral("UNSEEN_WINDOW"));
    const std::optional<qint64> appliedAt =
        status == kApplied ? std::optional<qint64>(ctx_.clock.nowMs()) : std::nullopt;
    const Json receipt = sendReceipt(acceptedAt, status, code, &env, raw, retryable, appliedAt);
    // Looked up afresh, because action() may have cleared the records for a new epoch during the
    // run. The receipt has then been sent but is not kept.
    if (ActionRecord* r = record(env.actionId))
        r->receipt = receipt;
    // Cleared last, so no other action starts before the release and the receipt are done.
    running_ = false;
}

// --- secret entry ---

void SessionAgent::setSecretEntry(bool on) {
    if (!ctx_.isHost || on == secretEntry_)
        return;
    // Set before anything else, so that observe() and refusal() already answer with the pause. A
    // failure on the tracks is swallowed so that the steps after it still run.
    secretEntry_ = on;
    try {
        if (const auto stream = ctx_.peer ? ctx_.peer->captureStream() : nullptr)
            for (const auto& track : stream->getTracks())
                track->setEnabled(!on);
    } catch (...) {
    }
    if (on) {
        // What the agent saw before cannot support an action afterwards. Turning secret entry off
        // enables the tracks again but restores no observations, so the agent has to observe anew.
        observations_.clear();
        releaseQuietly();
    }
    notify();
}

}  // namespace kelvo::app
