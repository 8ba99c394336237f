// The six start paths and their shared first and last steps.
#include "app/core/api/api.h"
#include "app/core/api/api_texts.h"
#include "app/media_bridge/rtc_video_renderer.h"
#include "app/media_bridge/web_rtc.h"
#include "app/session/remote_session.h"
#include "app/session/session_ending.h"
#include "app/session/signalling_socket.h"

namespace kelvo::app {

using namespace session_text;

namespace {

// Reports a reply of the wrong shape as a failed request with status 502, so callers handle it
// like any other API error. Being noreturn, it needs no return statement after it in the helpers
// below.
[[noreturn]] void malformed() {
    throw ApiException(api_text::unexpectedResponse(), 502);
}

// A reply field read as text: absent or null gives none, another kind fails the start.
std::optional<QString> text(const Json& reply, std::string_view key) {
    // A reply that is no object fails here, and that includes the null object() gives for a
    // missing part. For a field, {"id": null} gives none, {"id": ""} gives an empty text and
    // {"id": 5} fails.
    if (!reply.is_object())
        malformed();
    const auto it = reply.find(key);
    if (it == reply.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        malformed();
    return toQString(it->get<std::string>());
}

// Demands that the field is there, not that it has content: an empty text passes. An empty session
// id is caught later, in beginVerification().
QString requiredText(const Json& reply, std::string_view key) {
    auto value = text(reply, key);
    if (!value)
        malformed();
    return *value;
}

// Returns a reference into the reply, or to a shared null value when the part is absent or null.
// The reply must therefore outlive the result; passing a temporary would leave the reference
// dangling.
const Json& object(const Json& reply, std::string_view key) {
    static const Json none;
    if (!reply.is_object())
        malformed();
    const auto it = reply.find(key);
    if (it == reply.end() || it->is_null())
        return none;
    if (!it->is_object())
        malformed();
    return *it;
}

// Lets a code be typed in groups: "123 456" becomes "123456". Only the space character is removed.
QString withoutSpaces(QString code) {
    code.remove(QLatin1Char(' '));
    return code;
}

// Stops a start path whose session ended or went meanwhile.
void checkRunning(const SessionContext& ctx) {
    // Throws, so the caller learns that the start failed. A destroyed session is another case:
    // there the start paths return quietly on their lifetime token, which must be tested first
    // because ctx_ is gone with the session.
    if (ctx.disposed || ctx.ended)
        throw Refusal(kSessionHasEnded);
}

}  // namespace

// The first step of every start path, and allowed once per session. started_ is set before the
// first wait, so a second start is refused even while this one is still loading. After each wait
// come the same two tests: the token, then checkRunning().
QCoro::Task<> RemoteSession::initialize() {
    const LifetimeToken alive = ctx_.lifetime.token();
    if (ctx_.disposed || ctx_.ended || started_)
        throw Refusal(kSessionHasEnded);
    started_ = true;
    ctx_.mediaStarted = true;
    const QVariantMap options{{QStringLiteral("logSeverity"), QStringLiteral("error")}};
    co_await WebRTC::initialize(options);
    if (!alive)
        co_return;
    checkRunning(ctx_);
    co_await renderer_->initialize();
    if (!alive)
        co_return;
    // Set only after the renderer has finished initializing and the session is known to exist.
    ctx_.rendererReady = true;
    checkRunning(ctx_);
    const QString method = QStringLiteral("GET");
    const QString path = QStringLiteral("/api/config");
    const Json config = co_await ctx_.api.request(method, path);
    if (!alive)
        co_return;
    checkRunning(ctx_);
    const auto servers = config.find("iceServers");
    // No list of servers is acceptable and becomes an empty array; a value of any other kind fails
    // the start.
    if (servers == config.end() || servers->is_null())
        ctx_.iceServers = Json::array();
    else if (servers->is_array())
        ctx_.iceServers = *servers;
    else
        malformed();
    // The server can lower the file limit but not raise it: half the default is taken as it is,
    // twice the default is cut back to the default. A missing, zero or negative value leaves the
    // limit unchanged.
    if (const auto maxBytes = getInt(config, "maxFileBytes"); maxBytes && *maxBytes > 0)
        ctx_.maxFileBytes = std::min(*maxBytes, SessionContext::kDefaultMaxFileBytes);
}

// The last step of every start path. It needs ctx_.ticket, so the path must have stored it.
// Servers from this reply replace those from /api/config; without an array the earlier ones stay.
// The socket opens last, when the servers are settled.
QCoro::Task<> RemoteSession::connectSignalling() {
    const LifetimeToken alive = ctx_.lifetime.token();
    const QString method = QStringLiteral("POST");
    const QString path = QStringLiteral("/api/ice");
    const Json body{{"ticket", toStd(ctx_.ticket)}};
    const Json ice = co_await ctx_.api.request(method, path, body);
    if (!alive)
        co_return;
    checkRunning(ctx_);
    if (const Json* servers = getArray(ice, "iceServers"))
        ctx_.iceServers = *servers;
    co_await signalling_->openSignalling();
}

// Must follow the storing of the session id and come before signalling opens. The start paths that
// read a missing id as empty text rely on this test to fail.
void RemoteSession::beginVerification() {
    if (ctx_.sessionId.isEmpty())
        malformed();
    ctx_.verification = std::make_unique<SessionVerification>(ctx_.isHost, ctx_.sessionId);
}

QCoro::Task<> RemoteSession::startSupport(QString deviceId) {
    const LifetimeToken alive = ctx_.lifetime.token();
    co_await initialize();
    if (!alive)
        co_return;
    const QString method = QStringLiteral("POST");
    const QString path = QStringLiteral("/api/support/sessions");
    const Json body{{"deviceId", toStd(deviceId)}};
    const Json reply = co_await ctx_.api.request(method, path, body);
    if (!alive)
        co_return;
    checkRunning(ctx_);
    // If the reply has no session, this is null and the first text() call below fails the start.
    const Json& session = object(reply, "session");
    ctx_.sessionId = text(session, "id").value_or(QString());
    ctx_.code = text(session, "code").value_or(QString());
    // The expiry may be absent, but once the key is present it must hold an integer, in
    // milliseconds since the epoch.
    if (session.contains("expires")) {
        const auto expires = getInt(session, "expires");
        if (!expires)
            malformed();
        ctx_.codeExpires = QDateTime::fromMSecsSinceEpoch(*expires).toLocalTime();
    }
    ctx_.ticket = text(reply, "ticket").value_or(QString());
    ctx_.setStatus(kWaitingForCustomer);
    beginVerification();
    co_await connectSignalling();
    if (!alive)
        co_return;
    _notify();
}

QCoro::Task<> RemoteSession::claimSupport(QString code, QString name) {
    const LifetimeToken alive = ctx_.lifetime.token();
    co_await initialize();
    if (!alive)
        co_return;
    const QString typed = withoutSpaces(code);
    const QString method = QStringLiteral("POST");
    const QString path = QStringLiteral("/api/support/claim");
    const Json body{{"code", toStd(typed)}, {"name", toStd(name)}};
    const Json reply = co_await ctx_.api.request(method, path, body);
    if (!alive)
        co_return;
    checkRunning(ctx_);
    const QString sessionId = text(reply, "sessionId").value_or(QString());
    const QString ticket = text(reply, "ticket").value_or(QString());
    const Json& technician = object(reply, "technician");
    // Tested before anything is stored, so a reply without a technician leaves the context as it
    // was.
    if (technician.is_null())
        malformed();
    ctx_.sessionId = sessionId;
    ctx_.ticket = ticket;
    ctx_.joinCode = typed;
    // Optional and lenient, unlike the fields around it: a signal that is not an object is ignored
    // and does not fail the claim.
    if (const auto it = reply.find("signal"); it != reply.end() && it->is_object())
        ctx_.peerSignal = *it;
    ctx_.technicianName = text(technician, "name").value_or(QString());
    ctx_.technicianWorkspace = text(technician, "workspace").value_or(QString());
    ctx_.technicianEmailDomain = text(technician, "emailDomain").value_or(QString());
    ctx_.peerName = *ctx_.technicianName;
    // Set before signalling opens, so the pending answer is already on record when the first
    // message can arrive.
    ctx_.consentPending = true;
    ctx_.setStatus(kWaitingForYourAnswer);
    beginVerification();
    co_await connectSignalling();
    if (!alive)
        co_return;
    _notify();
}

QCoro::Task<> RemoteSession::startHost(QString deviceId) {
    const LifetimeToken alive = ctx_.lifetime.token();
    co_await initialize();
    if (!alive)
        co_return;
    ctx_.deviceId = deviceId;
    const QString method = QStringLiteral("POST");
    const QString path = QStringLiteral("/api/sessions");
    const Json body{{"deviceId", toStd(deviceId)}};
    const Json reply = co_await ctx_.api.request(method, path, body);
    if (!alive)
        co_return;
    checkRunning(ctx_);
    const Json& session = object(reply, "session");
    ctx_.sessionId = text(session, "id").value_or(QString());
    ctx_.code = text(session, "code").value_or(QString());
    // The passcode and the ticket stand at the top of the reply, beside the session object and not
    // inside it.
    ctx_.passcode = text(reply, "passcode").value_or(QString());
    ctx_.ticket = text(reply, "ticket").value_or(QString());
    ctx_.setStatus(kWaitingForRequest);
    beginVerification();
    co_await connectSignalling();
    if (!alive)
        co_return;
    _notify();
}

QCoro::Task<> RemoteSession::join(QString code, QString passcode, QString name) {
    const LifetimeToken alive = ctx_.lifetime.token();
    co_await initialize();
    if (!alive)
        co_return;
    // Only the code loses its spaces; the passcode is sent exactly as typed, since a space may be
    // part of it.
    const QString typed = withoutSpaces(code);
    const QString method = QStringLiteral("POST");
    const QString path = QStringLiteral("/api/sessions/join");
    const Json body{{"code", toStd(typed)}, {"passcode", toStd(passcode)}, {"name", toStd(name)}};
    const Json reply = co_await ctx_.api.request(method, path, body);
    if (!alive)
        co_return;
    checkRunning(ctx_);
    ctx_.sessionId = text(reply, "sessionId").value_or(QString());
    ctx_.ticket = text(reply, "ticket").value_or(QString());
    ctx_.joinCode = typed;
    ctx_.setStatus(kWaitingForApproval);
    beginVerification();
    co_await connectSignalling();
    if (!alive)
        co_return;
    _notify();
}

// The reply is already in hand, so no request is made here beyond those of the shared steps. Its
// id and ticket are required. On a host the approval counts as given locally and the peer becomes
// the requester; a viewer only waits for the host to share.
QCoro::Task<> RemoteSession::attachAsk(Json reply, std::optional<QString> deviceId) {
    const LifetimeToken alive = ctx_.lifetime.token();
    co_await initialize();
    if (!alive)
        co_return;
    ctx_.sessionId = requiredText(reply, "sessionId");
    ctx_.ticket = requiredText(reply, "ticket");
    if (ctx_.isHost) {
        ctx_.deviceId = deviceId.value_or(QString());
        ctx_.localApproval = true;
        const std::optional<QString> peer = text(reply, "peer");
        ctx_.peerName = peer.value_or(QString());
        ctx_.requesterName = peer;
        ctx_.requesterVerified = true;
        ctx_.requesterWorkspace = text(reply, "workspace").value_or(QString());
        ctx_.setStatus(kConnecting);
    } else {
        ctx_.setStatus(kWaitingForHostToShare);
    }
    beginVerification();
    co_await connectSignalling();
    if (!alive)
        co_return;
    _notify();
}

QCoro::Task<> RemoteSession::attachUnattended(Json reply, bool waitForViewerReady) {
    const LifetimeToken alive = ctx_.lifetime.token();
    co_await initialize();
    if (!alive)
        co_return;
    ctx_.unattended = true;
    ctx_.preview = getBool(reply, "preview") == true;
    // Preview wins over control: a reply with both set to true gives a preview without control. A
    // missing flag counts as false.
    ctx_.unattendedControl = !ctx_.preview && getBool(reply, "control") == true;
    ctx_.sessionId = requiredText(reply, "sessionId");
    ctx_.ticket = requiredText(reply, ctx_.isHost ? "hostTicket" : "ticket");
    ctx_.approved = true;
    ctx_.setStatus(kConnecting);
    if (ctx_.preview) {
        const auto seconds = getInt(reply, "previewSeconds");
        // A preview must state its length. Zero is accepted; a missing or negative number fails
        // the start.
        if (!seconds || *seconds < 0)
            malformed();
        ctx_.quality = QStringLiteral("Data saver");
        ending_->startPreviewTimer(*seconds);
    }
    if (ctx_.isHost && !ctx_.preview) {
        // Set before the idle check starts, so idle time is counted from now and not from an unset
        // moment.
        ctx_.lastInputAt = ctx_.clock.now();
        ending_->startIdleCheck();
    }
    // Created before signalling opens, because the viewer's readiness may come while
    // connectSignalling() is still waiting, and it would then find no waiter to complete.
    if (!ctx_.isHost && !ctx_.preview && waitForViewerReady)
        signalling_->createSetupWaiter();
    try {
        co_await connectSignalling();
        if (alive && signalling_->hasSetupWaiter()) {
            Future<bool> readyCame = signalling_->setupWaiterFuture();
            bool ok = false;
            {
                // Two things can complete the waiter: readiness with true, or this limit with
                // false, which becomes the exception below. The inner block keeps the timer only
                // for as long as the wait lasts.
                Timer limit = ctx_.clock.singleShot(SignallingSocket::kOpenLimitMs, [this]() {
                    signalling_->completeSetupWaiter(false);
                });
                ok = co_await readyCame;
            }
            if (alive && !ok)
                throw ApiException(kLostWhileSettingUp, 0);
        }
    } catch (...) {
        if (alive) {
            // Read before the waiter is cleared, as it decides what follows. Only a start that was
            // waiting marks the session interrupted and cleans up, and not if the session has
            // already reached a terminal state. In all cases the error goes on to the caller.
            const bool waited = signalling_->hasSetupWaiter();
            signalling_->clearSetupWaiter();
            if (waited && !ctx_.terminal()) {
                ending_->markEnded(kInterrupted);
                ending_->cleanup();
            }
        }
        throw;
    }
    if (!alive)
        co_return;
    signalling_->clearSetupWaiter();
    _notify();
}

}  // namespace kelvo::app
