/*
 * Owns the WebSocket to the signalling service, from the authenticating first frame through the
 * pings to its retirement. generation_ tells one socket from the next: opening, abandoning,
 * quiescing and closing raise it, and socket callbacks and queued messages carry the number they
 * were made under, so what an earlier socket still delivers is ignored. Incoming text is parsed at
 * once and handled through a queue, which "ended" bypasses. When a socket is lost, the resume
 * token and the close code decide whether the session tries to resume or ends.
 */
#include "app/session/signalling_socket.h"

#include "app/core/api/api.h"
#include "app/core/api/api_texts.h"
#include "app/core/api/socket_retire.h"
#include "app/core/native/native_host.h"
#include "app/session/session_approval.h"
#include "app/session/session_context.h"
#include "app/session/session_ending.h"

namespace kelvo::app {

using namespace session_text;

SignallingSocket::SignallingSocket(SessionContext& ctx) : ctx_(ctx) {}

SignallingSocket::~SignallingSocket() {
    close();
}

Json SignallingSocket::clientReport() const {
    Json agents = Json::array();
    // The native checks come last, so they run only for a host that is neither privileged nor
    // unattended. If one condition fails, "agent" is still sent, as an empty array.
    const bool agentCapable = ctx_.isHost && !ctx_.options.privilegedHost && !ctx_.unattended &&
                              NativeHost::canControl() && NativeHost::agentWindowBindable();
    if (agentCapable)
        agents.push_back(toStd(kAgentProtocol));
    return Json{{"build", toStd(kClientBuild)}, {"agent", agents}};
}

Json SignallingSocket::resumeFrame() const {
    Json auth{{"type", "auth"},
              {"resume", toStd(resumeToken_.value_or(QString()))},
              {"sessionId", toStd(ctx_.sessionId)}};
    if (ctx_.isHost)
        auth["client"] = clientReport();
    return auth;
}

QCoro::Task<> SignallingSocket::openSignalling() {
    Json auth{{"type", "auth"}, {"ticket", toStd(ctx_.ticket)}, {"resumable", !ctx_.preview}};
    if (ctx_.isHost)
        auth["client"] = clientReport();
    co_await openSocket(std::move(auth));
}

// A normal return does not prove that a socket is in place: if a newer open took over or the
// session ended meanwhile, the new socket is retired without an error. A failed or overlong
// connect throws.
QCoro::Task<> SignallingSocket::openSocket(Json firstFrame) {
    const LifetimeToken alive = ctx_.lifetime.token();
    const int generation = ++generation_;
    if (socket_)
        retireSocket(std::move(socket_), this);
    // The ticket must not travel in clear to anywhere but this machine.
    ctx_.api.checkTransport();

    // Kept local until it is connected, so signal() cannot send anything on it ahead of the
    // authenticating frame.
    auto socket = std::make_unique<QWebSocket>();
    QWebSocket* raw = socket.get();
    raw->setMaxAllowedIncomingMessageSize(quint64(kMaxFrameBytes));
    raw->setMaxAllowedIncomingFrameSize(quint64(kMaxFrameBytes));
    // Connecting, closing, an error, the time limit and the cleanup all answer this one promise.
    // An error is often followed by a disconnect, so resolve() has to bear being called again.
    Promise<bool> opened;
    Future<bool> openedFuture = opened.future();
    QObject::connect(raw, &QWebSocket::connected, raw,
                     [opened]() mutable { opened.resolve(true); });
    QObject::connect(raw, &QWebSocket::disconnected, raw,
                     [opened]() mutable { opened.resolve(false); });
    QObject::connect(raw, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), raw,
                     [opened]() mutable { opened.resolve(false); });
    bool ok = false;
    {
        Timer limit =
            ctx_.clock.singleShot(kOpenLimitMs, [opened]() mutable { opened.resolve(false); });
        pendingOpen_ = opened;  // the cleanup ends the wait at once
        raw->open(ctx_.api.socketUri());
        ok = co_await openedFuture;
    }
    if (!alive)
        co_return;
    // A newer open has stored its own promise here by now; clearing that would leave the cleanup
    // unable to end its wait.
    if (generation == generation_)
        pendingOpen_.reset();
    if (!ok) {
        retireSocket(std::move(socket), this);
        if (setupWaiter_)
            throw ApiException(kLostWhileSettingUp, 0);
        throw ApiException(api_text::cannotReach(), 0);
    }
    // Installing the socket here would displace the one of a newer open or give an ended session a
    // live connection.
    if (generation != generation_ || ctx_.ended || ctx_.terminal()) {
        retireSocket(std::move(socket), this);
        co_return;
    }
    raw->disconnect(raw);  // the open's one-off connections
    socket_ = std::move(socket);
    raw->sendTextMessage(toQString(dumpJson(firstFrame)));
    // No wait lies between the sending and this call, so an answer cannot arrive before it is
    // listened for.
    listen(raw, generation);
    pingTimer_ = ctx_.clock.repeating(kPingMs, [this]() { sendPing(); });
}

void SignallingSocket::listen(QWebSocket* socket, int generation) {
    QObject::connect(socket, &QWebSocket::textMessageReceived, this,
                     [this, generation](const QString& text) { onText(generation, text); });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                     [this, generation]() { onError(generation); });
    // Code and reason are read from the captured socket, because socket_ may already hold another
    // one.
    QObject::connect(socket, &QWebSocket::disconnected, this, [this, generation, socket]() {
        onClosed(generation, int(socket->closeCode()), socket->closeReason());
    });
}

// An answer wait that is already running is left alone, so later pings do not postpone its end.
// Text arriving on the current socket cancels it in onText().
void SignallingSocket::sendPing() {
    if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState)
        return;
    socket_->sendTextMessage(QStringLiteral(R"({"type":"ping"})"));
    // Only a resumable socket is given up for silence; before the first token nothing is awaited.
    if (resumeToken_ && !answerTimer_.isActive())
        answerTimer_ = ctx_.clock.singleShot(kAnswerMs, [this]() { abandon(); });
}

// Nothing is kept for later: a message given while the socket is down is lost. This is why
// SessionRecovery::signallingBack() sends control and consent again where they differ from the
// server's state.
void SignallingSocket::signal(const Json& message) {
    if (ctx_.ended || ctx_.disposed || !socket_)
        return;
    // A socket that is already closing drops the frame; there is nothing to report.
    if (socket_->state() != QAbstractSocket::ConnectedState)
        return;
    socket_->sendTextMessage(toQString(dumpJson(message)));
}

void SignallingSocket::onText(int generation, const QString& text) {
    if (generation != generation_ || ctx_.ended || ctx_.terminal())
        return;
    // Cancelled before the parsing, since even an unusable frame shows that the other end is
    // alive.
    answerTimer_.cancel();
    // The bounded parser: a frame nested deeper than any message is refused before a value of
    // that depth exists to be copied into the queue; a number beyond a double's range too.
    std::string why;
    std::optional<Json> parsed = parseJson(text.toUtf8(), &why);
    // Text that cannot be parsed fails the session, whereas valid JSON that is not an object is
    // skipped below.
    if (!parsed) {
        ctx_.fail(QString::fromStdString(why));
        return;
    }
    Json message = std::move(*parsed);
    if (!message.is_object())
        return;
    if (getString(message, "type") == QStringLiteral("ended")) {
        // The end overtakes whatever is still queued.
        ctx_.ending->endFromService(getString(message, "reason"));
        return;
    }
    queue_.enqueue([this, generation, message]() { return handleQueued(generation, message); });
}

QCoro::Task<> SignallingSocket::handleQueued(int generation, Json message) {
    const LifetimeToken alive = ctx_.lifetime.token();
    // Checked again, because the socket may have changed or the session ended while the message
    // waited in the queue.
    if (generation != generation_ || ctx_.ended || ctx_.terminal() || !handler)
        co_return;
    // The failure text leaves the catch block this way because verificationFailed() has to be
    // awaited, which a handler does not allow.
    std::optional<QString> securityFailure;
    try {
        co_await handler(std::move(message));
    } catch (const VerificationFailure& failure) {
        securityFailure = failure.text();
    } catch (...) {
        if (alive && !ctx_.ended && !ctx_.terminal())
            ctx_.fail(std::current_exception());
    }
    // The handler may itself have ended the session, so its state is looked at again, and only
    // after alive has shown that ctx_ still exists.
    if (securityFailure && alive && !ctx_.ended && !ctx_.terminal())
        co_await ctx_.approval->verificationFailed(*securityFailure);
}

void SignallingSocket::onError(int generation) {
    if (generation != generation_ || ctx_.ended || ctx_.terminal())
        return;
    // With a token, the close that follows decides.
    if (resumeToken_)
        return;
    if (setupWaiter_) {
        completeSetupWaiter(false);
        return;
    }
    ctx_.fail(kConnectionLost);
}

// The order of the checks decides. A normal close with the service's reason ends the session even
// with a token, and a waiting set-up is failed before resuming is considered. After that, code
// 1006 with a token leads to a resume, while 4001 with the same token, or 1006 without one, ends
// it as interrupted.
void SignallingSocket::onClosed(int generation, int code, const QString& reason) {
    if (generation != generation_ || ctx_.ended || ctx_.terminal())
        return;
    if (socket_)
        retireSocket(std::move(socket_), this);
    answerTimer_.cancel();
    pingTimer_.cancel();
    if (code == 1000 && reason == kServiceEndedReason) {
        ctx_.ending->endFromService(std::nullopt);
        return;
    }
    if (setupWaiter_) {
        completeSetupWaiter(false);
        return;
    }
    if (resumeToken_ && code != kCloseForbidden && code != kClosePolicy && code != kCloseGone) {
        ctx_.ending->loseSignalling();
        return;
    }
    ctx_.ending->endInterrupted();
}

// A missing or unusable value keeps the earlier one. A grace of 1 to 86399 seconds is taken; 0 and
// 86400 are ignored.
void SignallingSocket::takeReady(const Json& message) {
    if (const auto token = getString(message, "resume"))
        resumeToken_ = *token;
    if (const auto grace = getInt(message, "graceSeconds"); grace && *grace > 0 && *grace < 86'400)
        graceSeconds_ = int(*grace);
}

void SignallingSocket::createSetupWaiter() {
    setupWaiter_.emplace();
}

// The waiter stays in place after being resolved, so a later cleanup may resolve it again.
void SignallingSocket::completeSetupWaiter(bool ok) {
    if (setupWaiter_)
        setupWaiter_->resolve(ok);
}

// Unlike sendPing(), this replaces a running answer wait with its own, so the socket is judged
// from this moment.
void SignallingSocket::probe() {
    if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState)
        return;
    socket_->sendTextMessage(QStringLiteral(R"({"type":"ping"})"));
    answerTimer_.cancel();
    if (resumeToken_)
        answerTimer_ = ctx_.clock.singleShot(kProbeAnswerMs, [this]() { abandon(); });
}

// Raising the generation first makes onClosed() ignore the retired socket's own disconnect, so the
// loss is reported once, from here.
void SignallingSocket::abandon() {
    ++generation_;
    answerTimer_.cancel();
    pingTimer_.cancel();
    if (socket_)
        retireSocket(std::move(socket_), this);
    if (!ctx_.over())
        ctx_.ending->loseSignalling();
}

// Stops the incoming side but leaves socket_ open, unlike close(). signal() can still send a last
// message until the session is marked ended or disposed.
void SignallingSocket::quiesce() {
    ++generation_;
    queue_.clear();
    answerTimer_.cancel();
    pingTimer_.cancel();
    if (pendingOpen_) {
        // Copied and cleared before it is resolved, because resolving may continue the waiting
        // open at once, and pendingOpen_ has to be empty by then.
        Promise<bool> waiting = *pendingOpen_;
        pendingOpen_.reset();
        waiting.resolve(false);
    }
    completeSetupWaiter(false);
}

// May run more than once, as the destructor calls it again: a second run finds the socket and the
// pending open already gone.
void SignallingSocket::close() {
    ++generation_;
    queue_.clear();
    answerTimer_.cancel();
    pingTimer_.cancel();
    if (socket_)
        retireSocket(std::move(socket_), this);
    if (pendingOpen_) {
        Promise<bool> waiting = *pendingOpen_;
        pendingOpen_.reset();
        waiting.resolve(false);
    }
    completeSetupWaiter(false);
}

}  // namespace kelvo::app
