/*
 * Keeps one WebSocket to the server open and brings it back after a loss. connectPresence tears
 * down what was there, waits for the handshake, sends the auth message and passes the socket to
 * listen, whose callbacks lead to handleMessage and lost. A loss plans the next connectPresence
 * with a delay that grows with attempts_, and an incoming message sets that count back to zero.
 * Each disconnect moves generation_ on, which is how a coroutine or callback begun earlier learns
 * that it is out of date.
 */
#include "app/core/state/presence_socket.h"

#include <cmath>

#include "app/core/api/socket_retire.h"
#include "app/core/state/preferences.h"
#include "toolkit/future.h"
#include "toolkit/secure_random.h"

namespace kelvo::app {
namespace {
// Presence frames are small (a "share.ask" with its names is well under a kilobyte); a longer
// frame or message closes the socket with 1009 before more than this is held.
constexpr qint64 kMaxPresenceFrameBytes = 256 * 1024;
}  // namespace

PresenceSocket::PresenceSocket(Clock& clock, Environment environment, QObject* parent)
    : QObject(parent), clock_(clock), env_(std::move(environment)) {
    if (!env_.random)
        env_.random = [] { return secureRandomUnit(); };
}

PresenceSocket::~PresenceSocket() {
    // The lifetime ends first: dispose answers a pending handshake, and the connectPresence frame
    // it wakes must find the token dead and return without touching members.
    lifetime_.end();
    dispose();
}

QString PresenceSocket::wakeKey(const QString& serverBase, const QString& deviceId) {
    return QStringLiteral("wake.") + serverBase + QLatin1Char('.') + deviceId;
}

qint64 PresenceSocket::reconnectDelayMs(int attempts, double random) {
    static constexpr qint64 kBase[] = {1000, 2000, 4000, 8000, 16000};
    // Counts outside 0 to 4 use 30 s. The random part scales the base by 0.8 up to 1.2, so
    // attempts 2 gives 3200 ms with random 0 and 4000 ms with random 0.5.
    const qint64 base = attempts >= 0 && attempts < 5 ? kBase[attempts] : 30000;
    return qint64(std::llround(double(base) * (0.8 + 0.4 * random)));
}

bool PresenceSocket::signedIn() const {
    return env_.token && env_.deviceId && !env_.token().isEmpty() && !env_.deviceId().isEmpty();
}

bool PresenceSocket::isOpen() const {
    return socket_ && socket_->state() == QAbstractSocket::ConnectedState;
}

Json PresenceSocket::authMessage(const QString& token, const QString& deviceId,
                                 const QString& workspaceId) {
    Json auth;
    auth["type"] = "auth";
    auth["token"] = toStd(token);
    auth["deviceId"] = toStd(deviceId);
    if (!workspaceId.isEmpty())
        auth["workspace"] = toStd(workspaceId);
    auth["shareRequests"] = true;

    const QString key = wakeKey(env_.serverBase ? env_.serverBase() : QString(), deviceId);
    wakeEnabled_ = env_.preferences ? env_.preferences->boolValue(key) : std::nullopt;
    wakeRelay_ = env_.preferences ? env_.preferences->boolValue(key + QStringLiteral(".relay"))
                                  : std::nullopt;
    // With neither setting stored, "wake" is left out altogether, which differs from the null sent
    // below.
    if (!wakeEnabled_ && !wakeRelay_)
        return auth;
    std::optional<QString> mac;
    if (wakeEnabled_.value_or(false) && env_.localMacAddress)
        mac = env_.localMacAddress();
    // The relay setting falls back to the wake setting when it is not stored: wake true and relay
    // absent gives relay true.
    const bool relay = wakeRelayEnabled();
    if (mac) {
        auth["wake"] = {{"mac", toStd(*mac)}, {"relay", relay}, {"receipt", relay}};
    } else {
        // Wake is off or no address was found, yet the device can still offer to relay: wake false
        // with relay true sends a null "wake" and "wakeRelay" true.
        auth["wake"] = nullptr;
        if (relay)
            auth["wakeRelay"] = true;
    }
    return auth;
}

QCoro::Task<> PresenceSocket::connectPresence() {
    const LifetimeToken alive = lifetime_.token();
    disconnectPresence();
    // Read after disconnectPresence, which has just raised the number; read earlier, this attempt
    // would take itself for an outdated one.
    const int generation = generation_;
    if (disposed_ || !signedIn())
        co_return;
    if (env_.transportAllowed && !env_.transportAllowed())
        co_return;
    const QString token = env_.token();
    const QString deviceId = env_.deviceId();
    const QString workspaceId = env_.workspaceId ? env_.workspaceId() : QString();
    const Json auth = authMessage(token, deviceId, workspaceId);

    auto socket = std::make_unique<QWebSocket>();
    QWebSocket* raw = socket.get();
    raw->setMaxAllowedIncomingFrameSize(kMaxPresenceFrameBytes);
    raw->setMaxAllowedIncomingMessageSize(kMaxPresenceFrameBytes);
    Promise<bool> ready;
    Future<bool> opened = ready.future();
    QObject::connect(raw, &QWebSocket::connected, raw, [ready]() mutable { ready.resolve(true); });
    QObject::connect(raw, &QWebSocket::disconnected, raw,
                     [ready]() mutable { ready.resolve(false); });
    QObject::connect(raw, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), raw,
                     [ready]() mutable { ready.resolve(false); });
    {
        // The handshake may take at most 8 s; the timer lives in this frame.
        Timer handshake =
            clock_.singleShot(kHandshakeMs, [ready]() mutable { ready.resolve(false); });
        pendingHandshake_ = ready;  // a disconnect ends the wait at once
        raw->open(env_.socketUri ? env_.socketUri() : QUrl());
        const bool ok = co_await opened;
        // Checked before any member is used, because the object may be gone by now. The local
        // unique_ptr still frees the socket.
        if (!alive)
            co_return;
        // A newer attempt may have put its own promise here, so only the current one clears it.
        if (generation == generation_)
            pendingHandshake_.reset();
        // An outdated attempt only gives up its socket. A retry is planned just for a current
        // attempt that failed, otherwise two chains of reconnections would run side by side.
        if (!ok || generation != generation_ || disposed_) {
            retireSocket(std::move(socket), this);
            if (!ok && generation == generation_ && !disposed_)
                lost();
            co_return;
        }
    }
    socket_ = std::move(socket);
    // Removes the connections whose receiver is the socket itself; those that listen makes have
    // this object as receiver.
    raw->disconnect(raw);  // the handshake's one-off connections
    raw->sendTextMessage(toQString(dumpJson(auth)));
    listen(raw, generation);
    ping_ = clock_.repeating(kPingMs, [this]() {
        if (socket_ && socket_->state() == QAbstractSocket::ConnectedState)
            socket_->sendTextMessage(QStringLiteral(R"({"type":"ping"})"));
    });
}

void PresenceSocket::listen(QWebSocket* socket, int generation) {
    QObject::connect(socket, &QWebSocket::textMessageReceived, this,
                     [this, socket, generation](const QString& text) {
                         // A message resets the delay, not the mere connection, so a server that
                         // accepts and drops at once still meets growing delays.
                         attempts_ = 0;
                         lastMessageAt_ = clock_.uptimeMs();
                         if (generation == generation_)
                             handleMessage(socket, text);
                     });
    QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket, generation]() {
        // lost empties socket_ without moving the generation, so the pointer is compared as well;
        // a retired socket that closes later must not plan another retry.
        if (generation != generation_ || socket_.get() != socket)
            return;
        if (socket->closeCode() == QWebSocketProtocol::CloseCodePolicyViolated) {
            // The server refused this device: no reconnection until something asks again.
            ping_.cancel();
            return;
        }
        lost();
    });
}

void PresenceSocket::handleMessage(QWebSocket* socket, const QString& text) {
    const auto message = parseJson(text.toUtf8());
    if (!message || !message->is_object())
        return;
    const auto type = getString(*message, "type");
    if (!type)
        return;
    if (*type == QLatin1String("share.ask") || *type == QLatin1String("share.ask.closed")) {
        if (!disposed_)
            emit presenceEvent(jsonToVariant(*message).toMap());
        return;
    }
    if (*type == QLatin1String("wake") && wakeRelayEnabled())
        relayWake(socket, *message);
}

// The message is taken by value because handleMessage's own copy is gone while the packet is being
// sent.
QCoro::Task<> PresenceSocket::relayWake(QWebSocket* socket, Json message) {
    const LifetimeToken alive = lifetime_.token();
    // A missing "mac" becomes the text "null", which is no valid address.
    const Json* mac = message.contains("mac") ? &message["mac"] : nullptr;
    const QString macText = !mac || mac->is_null() ? QStringLiteral("null")
                            : mac->is_string()     ? toQString(mac->get<std::string>())
                                                   : toQString(dumpJson(*mac));
    bool sent = false;
    if (env_.sendWakePacket)
        sent = co_await env_.sendWakePacket(macText);
    if (!alive)
        co_return;
    const auto request = getString(message, "request");
    // The result goes only over the connection that asked. The pointer is compared before it is
    // used, since the socket may have been replaced during the wait.
    if (!request || disposed_ || socket_.get() != socket || !isOpen())
        co_return;
    Json result;
    result["type"] = "wake.result";
    result["request"] = toStd(*request);
    result["sent"] = sent;
    socket->sendTextMessage(toQString(dumpJson(result)));
}

void PresenceSocket::lost() {
    ping_.cancel();
    if (socket_)
        retireSocket(std::move(socket_), this);
    if (disposed_ || !signedIn())
        return;
    // The delay uses the count before it is raised, so the first loss waits about 1 s (800 to 1200
    // ms).
    const qint64 delay = reconnectDelayMs(attempts_, env_.random());
    ++attempts_;
    retry_ = clock_.singleShot(delay, [this]() { connectPresence(); });
}

void PresenceSocket::disconnectPresence() {
    ++generation_;
    lastMessageAt_.reset();
    ping_.cancel();
    retry_.cancel();
    if (socket_)
        retireSocket(std::move(socket_), this);
    // An attempt still in its handshake gives up now rather than when its time limit passes, so
    // its frame never outlives this object.
    if (pendingHandshake_) {
        // The promise is taken out of the member first, because resolve may resume the waiting
        // connectPresence on the spot.
        Promise<bool> waiting = *pendingHandshake_;
        pendingHandshake_.reset();
        waiting.resolve(false);
    }
}

void PresenceSocket::resumePresence() {
    if (disposed_ || !signedIn())
        return;
    // A socket that had a message 24,999 ms ago is kept; at 25,000 ms, or with no message yet, it
    // is opened anew with the shortest delay for retries.
    if (socket_ && lastMessageAt_ && clock_.uptimeMs() - *lastMessageAt_ < kResumeQuietMs)
        return;
    attempts_ = 0;
    connectPresence();
}

void PresenceSocket::dispose() {
    if (disposed_)
        return;
    disconnectPresence();
    disposed_ = true;
}

}  // namespace kelvo::app
