/*
 * Joins two WebSockets into one remote session and passes JSON frames between them. A socket's
 * first frame, with a ticket or a resume token, binds it to the host or viewer side through
 * bound_; later frames go from onText to handle, which answers, decides or relays. What send()
 * can't deliver waits in the side's pending queue until deliverOwed runs after the next bind. A
 * lost socket of a resumable side starts a grace timer, and the session ends if that runs out.
 * Records belong to sessions_, sessionsById_ holds plain pointers to them, and pruneEnded must
 * clear both together.
 */
#include "testserver/signalling_hub.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QUuid>
#include <algorithm>

#include "testserver/server_state.h"
#include "toolkit/secure_random.h"

namespace kelvo::testserver {
namespace {

const QString kSessionEnded = QStringLiteral("Session ended");
const QString kBadTicket = QStringLiteral("Invalid or unauthorized session message.");
const QString kCannotResume = QStringLiteral("This session cannot be resumed.");
// What the tests can read back of each side's frames: the first ones, by count and bytes.
constexpr size_t kKeptFrames = 500;
constexpr qsizetype kKeptFrameBytes = 8 * 1024 * 1024;

// What each side may send for the other, relayed unchanged and in order.
bool relayedFromHost(const QString& type) {
    // The match is exact and case-sensitive. A type that is neither listed here nor dealt with
    // earlier in handle() is dropped without an answer.
    static const QStringList types{"offer",   "ice",           "verify",
                                   "control", "privacy.state", "media.state"};
    return types.contains(type);
}
bool relayedFromViewer(const QString& type) {
    static const QStringList types{"answer", "ice", "verify", "renegotiate", "privacy.request"};
    return types.contains(type);
}

// The SDP with the value of every "a=fingerprint:" line replaced by another of the same form
// (each hex digit flipped), so the far side sees a certificate hash that is not the sender's.
QString withRewrittenFingerprint(const QString& sdp) {
    // Group 1 is the line up to its value, such as "a=fingerprint:sha-256 ", and group 2 the value
    // itself. Without MultilineOption, ^ would match only at the very start of the SDP.
    static const QRegularExpression line(QStringLiteral(R"((^a=fingerprint:\S+[ \t]+)(\S+))"),
                                         QRegularExpression::MultilineOption);
    QString out;
    qsizetype at = 0;
    auto it = line.globalMatch(sdp);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // Copies the text since the previous value, this line's prefix included, so everything but
        // the values stays as it was.
        out += sdp.mid(at, m.capturedStart(2) - at);
        QString value = m.captured(2);
        static const QString hex = QStringLiteral("0123456789ABCDEF");
        for (QChar& c : value) {
            // Digit d becomes 15 - d in upper case, and a character that is not a hex digit stays:
            // "A1:0f" turns into "5E:F0".
            const qsizetype digit = hex.indexOf(c.toUpper());
            if (digit >= 0)
                c = hex.at(15 - digit);
        }
        out += value;
        at = m.capturedEnd(2);
    }
    // The rest after the last value; without a match at is still 0 and the whole SDP comes back
    // unchanged.
    out += sdp.mid(at);
    return out;
}

QString newSecret() {
    return toHexLower(secureRandomBytes(24));
}

}  // namespace

SignallingHub::SignallingHub(ServerState& state, QObject* parent)
    : QObject(parent), state_(state) {}

SignallingHub::~SignallingHub() = default;

// Only listens: a socket belongs to no session until its first frame is accepted. The raw pointer
// in the lambdas serves as the key into bound_.
void SignallingHub::watch(QWebSocket* socket) {
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket](const QString& text) { onText(socket, text); });
    connect(socket, &QWebSocket::disconnected, this, [this, socket]() { onClosed(socket); });
    // By now the QWebSocket part of the object is already destroyed, so the pointer may only be
    // used as a key, never followed.
    connect(socket, &QObject::destroyed, this, [this, socket]() { bound_.remove(socket); });
}

// The returned reference outlives later calls of create(), since growing sessions_ moves the
// unique_ptrs and not the records. It ends when pruneEnded() erases the record.
RemoteSessionRecord& SignallingHub::create(const QString& kind) {
    auto record = std::make_unique<RemoteSessionRecord>();
    // UUIDs, as the real service gives: an agent names the session by one.
    record->id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    record->kind = kind;
    record->host.ticket = QStringLiteral("th-") + newSecret();
    record->viewer.ticket = QStringLiteral("tv-") + newSecret();
    RemoteSessionRecord& s = *record;
    sessionsById_.insert(s.id, record.get());
    sessions_.push_back(std::move(record));
    return s;
}

QStringList SignallingHub::ids() const {
    QStringList out;
    for (const auto& s : sessions_)
        out << s->id;
    return out;
}

RemoteSessionRecord* SignallingHub::find(const QString& id) {
    return sessionsById_.value(id);
}

// Sessions without a code have an empty one, so an empty argument must not be compared. Only
// "ended" sessions are passed over; a denied one can still be found.
RemoteSessionRecord* SignallingHub::byCode(const QString& code) {
    if (code.isEmpty())
        return nullptr;
    for (const auto& s : sessions_)
        if (s->code == code && s->status != QLatin1String("ended"))
            return s.get();
    return nullptr;
}

// Ended and denied sessions are searched too, which lets authenticate() tell a late caller from
// one with an unknown ticket. isHost is written only on a hit.
RemoteSessionRecord* SignallingHub::byTicket(const QString& ticket, bool* isHost) {
    if (ticket.isEmpty())
        return nullptr;
    for (const auto& s : sessions_) {
        if (s->host.ticket == ticket || s->viewer.ticket == ticket) {
            *isHost = s->host.ticket == ticket;
            return s.get();
        }
    }
    return nullptr;
}

// A side has an empty token until authenticate() issues one, so without the check for an empty
// argument the first such side would match.
RemoteSessionRecord* SignallingHub::byResumeToken(const QString& token, bool* isHost) {
    if (token.isEmpty())
        return nullptr;
    for (const auto& s : sessions_) {
        if (s->host.resumeToken == token || s->viewer.resumeToken == token) {
            *isHost = s->host.resumeToken == token;
            return s.get();
        }
    }
    return nullptr;
}

void SignallingHub::onText(QWebSocket* socket, const QString& text) {
    const auto frame = parseJson(text.toUtf8());
    if (!frame || !frame->is_object())
        return;
    const auto binding = bound_.constFind(socket);
    if (binding == bound_.cend()) {
        // Presence sockets authenticate with a device id; they are SocketHub's.
        if (getString(*frame, "type") != QStringLiteral("auth") || frame->contains("deviceId"))
            return;
        // A frame with both keys is treated as a resume.
        if (frame->contains("resume"))
            resume(socket, *frame);
        else if (frame->contains("ticket"))
            authenticate(socket, *frame);
        return;
    }
    RemoteSessionRecord* s = find(binding->sessionId);
    if (!s)
        return;
    SessionSide& side = s->side(binding->isHost);
    // closeSide() clears side.socket but leaves the binding, so a socket being closed by the
    // server still gets here and fails this test.
    if (side.socket == socket) {
        handle(*s, binding->isHost, *frame);
    } else {
        // What a side sent while the server was already closing it is kept for the tests,
        // and acted on no more.
        keepReceived(side, *frame);
    }
}

// Handles the first frame of a socket that brings a ticket. The order matters: the side is bound
// first, then "ready" goes out, and only then the frames that waited for it.
void SignallingHub::authenticate(QWebSocket* socket, const Json& frame) {
    bool isHost = false;
    RemoteSessionRecord* s = byTicket(getString(frame, "ticket").value_or(QString()), &isHost);
    if (!s)
        return socket->close(QWebSocketProtocol::CloseCode(kCloseBadTicket), kBadTicket);
    // deny() empties the pending queues, so a side that was away at the time gets its "denied"
    // here.
    if (s->status == QLatin1String("denied"))
        socket->sendTextMessage(QStringLiteral(R"({"type":"ended","reason":"denied"})"));
    // A side that comes only after the end learns it ended, not that it was cut off.
    if (s->status == QLatin1String("ended") || s->status == QLatin1String("denied"))
        return socket->close(QWebSocketProtocol::CloseCode(kCloseEnded), kSessionEnded);
    SessionSide& side = s->side(isHost);
    keepReceived(side, frame);
    side.resumable = getBool(frame, "resumable").value_or(true);
    // The token is made once per side. Connecting again with the ticket hands out the same one, so
    // a token the client already holds stays valid.
    if (side.resumable && side.resumeToken.isEmpty())
        side.resumeToken = QStringLiteral("rt-") + newSecret();
    bind(*s, isHost, socket);
    Json ready{{"type", "ready"}};
    if (side.resumable)
        ready["resume"] = toStd(side.resumeToken);
    ready["graceSeconds"] = graceSeconds;
    ready["control"] = s->control;
    // Holding "ready" back does not undo the binding: the side counts as connected and still gets
    // its queued frames.
    if (side.sendReady)
        socket->sendTextMessage(toQString(dumpJson(ready)));
    deliverOwed(*s);
}

// The token must belong to the session the frame names, and that session must not have ended. The
// same token is sent back, so it serves for further resumes.
void SignallingHub::resume(QWebSocket* socket, const Json& frame) {
    bool isHost = false;
    RemoteSessionRecord* s = byResumeToken(getString(frame, "resume").value_or(QString()), &isHost);
    if (!s || s->id != getString(frame, "sessionId").value_or(QString()) ||
        s->status == QLatin1String("ended"))
        return socket->close(QWebSocketProtocol::CloseCode(kCloseBadResume), kCannotResume);
    SessionSide& side = s->side(isHost);
    keepReceived(side, frame);
    // Must be read before bind(), which sets side.socket. If the old socket was still there, the
    // other side was never told "away" and needs no "back".
    const bool wasAway = !side.socket;
    bind(*s, isHost, socket);
    const Json ready{{"type", "ready"},
                     {"resumed", true},
                     {"resume", toStd(side.resumeToken)},
                     {"graceSeconds", graceSeconds},
                     {"control", s->control},
                     {"approved", s->approved},
                     {"iceServers", Json::array()}};
    socket->sendTextMessage(toQString(dumpJson(ready)));
    if (wasAway)
        send(*s, !isHost, Json{{"type", "peer"}, {"state", "back"}});
    deliverOwed(*s);
}

void SignallingHub::bind(RemoteSessionRecord& s, bool isHost, QWebSocket* socket) {
    SessionSide& side = s.side(isHost);
    if (side.socket && side.socket != socket) {
        // A newer socket of the same side replaces the old one.
        QWebSocket* old = side.socket;
        // Unbinding the old socket before closing it makes onClosed() find no session for it;
        // otherwise its close could be taken for the side going away.
        bound_.remove(old);
        old->close(QWebSocketProtocol::CloseCode(kCloseGone),
                   QStringLiteral("Replaced by a newer connection."));
    }
    bound_.insert(socket, Binding{s.id, isHost});
    side.socket = socket;
    side.everConnected = true;
    // Deletes a running grace timer, so the time limit of the previous absence can't end the
    // session now.
    side.grace.reset();
    // Only the first connection of either side moves the status on; a reconnect must not set an
    // approved session back to "waiting".
    if (s.status == QLatin1String("created"))
        s.status = QStringLiteral("waiting");
}

// Empties the queues of both sides as far as they have a socket, oldest frame first.
void SignallingHub::deliverOwed(RemoteSessionRecord& s) {
    for (bool toHost : {true, false}) {
        SessionSide& side = s.side(toHost);
        if (!side.socket)
            continue;
        while (!side.pending.empty() && side.socket) {
            // The frame leaves the queue before it is sent, so it can't go out twice, and the loop
            // looks at side.socket again each time in case sending lost the connection.
            const Json frame = std::move(side.pending.front().first);
            side.pendingBytes -= side.pending.front().second;
            side.pending.pop_front();
            side.socket->sendTextMessage(toQString(dumpJson(frame)));
        }
    }
}

void SignallingHub::send(RemoteSessionRecord& s, bool toHost, const Json& frame) {
    SessionSide& side = s.side(toHost);
    // With older frames still waiting, a direct send would overtake them, so this frame then joins
    // the queue behind them.
    if (side.socket && side.pending.empty()) {
        side.socket->sendTextMessage(toQString(dumpJson(frame)));
        return;
    }
    // Kept in order until the side (re)connects.
    queue(side, frame);
    deliverOwed(s);
}

// Past the count limit nothing more is kept. The byte limit only skips a frame that doesn't fit,
// so a smaller one after it may still be kept.
void SignallingHub::keepReceived(SessionSide& side, const Json& frame) {
    if (side.received.size() >= kKeptFrames)
        return;
    const qsizetype bytes = qsizetype(dumpJson(frame).size());
    if (side.receivedBytes + bytes > kKeptFrameBytes)
        return;
    side.receivedBytes += bytes;
    side.received.push_back(frame);
}

// The size is stored with the frame, so that exactly what was added to pendingBytes is taken off
// again later.
void SignallingHub::queue(SessionSide& side, const Json& frame) {
    const qsizetype bytes = qsizetype(dumpJson(frame).size());
    side.pending.emplace_back(frame, bytes);
    side.pendingBytes += bytes;
    // With 2000 frames waiting, one more makes 2001 and the oldest goes. A single frame above the
    // byte limit empties the whole queue, itself included.
    while (!side.pending.empty() && (qsizetype(side.pending.size()) > kMaxPendingFrames ||
                                     side.pendingBytes > kMaxPendingBytes)) {
        side.pendingBytes -= side.pending.front().second;
        side.pending.pop_front();
        ++side.pendingDropped;
    }
}

void SignallingHub::schedulePrune() {
    // Several sessions ending in the same turn of the event loop share one prune.
    if (pruneScheduled_)
        return;
    pruneScheduled_ = true;
    QTimer::singleShot(0, this, [this]() { pruneEnded(); });
}

// Denied sessions count as ended here. The flag is cleared first, so that a session ending later
// can schedule the next run.
void SignallingHub::pruneEnded() {
    pruneScheduled_ = false;
    const auto over = [](const RemoteSessionRecord& s) {
        return s.status == QLatin1String("ended") || s.status == QLatin1String("denied");
    };
    qsizetype ended =
        std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& s) { return over(*s); });
    // sessions_ is in order of creation, so the earliest created go first, whenever they ended:
    // with 203 over, three are removed and 200 stay. Running sessions are stepped over.
    for (auto it = sessions_.begin(); it != sessions_.end() && ended > kKeptEndedSessions;) {
        RemoteSessionRecord& s = **it;
        if (!over(s)) {
            ++it;
            continue;
        }
        // Its sockets were closed at the end; a binding left by one still closing goes too.
        for (auto b = bound_.begin(); b != bound_.end();)
            b = b->sessionId == s.id ? bound_.erase(b) : std::next(b);
        // Must come before the erase: s refers into the record, and the index would otherwise keep
        // a dangling pointer.
        sessionsById_.remove(s.id);
        it = sessions_.erase(it);
        --ended;
    }
}

// The text goes out as it is, without a JSON check. Without a socket it is not queued, and the
// result is false.
bool SignallingHub::sendRaw(RemoteSessionRecord& s, bool toHost, const QString& text) {
    SessionSide& side = s.side(toHost);
    if (!side.socket)
        return false;
    side.socket->sendTextMessage(text);
    return true;
}

// Acts on one frame from a bound side. Frames the server answers or decides on return early; what
// is left is relayed if its type is allowed for the sender.
void SignallingHub::handle(RemoteSessionRecord& s, bool fromHost, const Json& received) {
    SessionSide& side = s.side(fromHost);
    keepReceived(side, received);
    const QString type = getString(received, "type").value_or(QString());
    Json frame = received;
    // Changes only the copy to be relayed; keepReceived() has already stored the frame as the side
    // sent it.
    if (s.rewriteFingerprint.contains(type)) {
        if (const auto sdp = getString(frame, "sdp"))
            frame["sdp"] = toStd(withRewrittenFingerprint(*sdp));
    }
    if (type == QLatin1String("ping")) {
        if (side.answerPings)
            side.socket->sendTextMessage(QStringLiteral(R"({"type":"pong"})"));
        return;
    }
    // Someone who joined a shared screen by its code reaches the host only once the host let
    // them in: until then nothing it sends is relayed, and its "end" withdraws its own join
    // instead of ending the host's share (the host goes on waiting, as after a refusal).
    const bool unapprovedJoiner = !fromHost && s.kind == QLatin1String("share") && !s.approved;
    if (type == QLatin1String("end")) {
        if (unapprovedJoiner)
            withdrawJoin(s);
        else
            end(s, getString(frame, "reason").value_or(QString()));
        return;
    }
    if (type == QLatin1String("consent")) {
        // Only the customer of a support code answers the consent question; a repeat after a
        // resume changes nothing.
        if (!fromHost || s.kind != QLatin1String("support") || s.approved)
            return;
        // A missing "allow" counts as a refusal.
        if (getBool(frame, "allow").value_or(false)) {
            // Only noted: the session stays unapproved and neither side hears anything yet.
            if (s.holdApproval)
                s.heldAllow = true;
            else
                approve(s);
        } else {
            deny(s);
        }
        return;
    }
    // Meant for the server and not relayed. Only the host's "connected" changes the status.
    if (type == QLatin1String("media")) {
        if (fromHost && getString(frame, "state") == QStringLiteral("connected"))
            s.status = QStringLiteral("connected");
        return;
    }
    if (fromHost && relayedFromHost(type)) {
        // Remembered because "ready" reports it to a side that connects or resumes later. A
        // missing "enabled" means off.
        if (type == QLatin1String("control"))
            s.control = getBool(frame, "enabled").value_or(false);
        send(s, false, frame);
    } else if (!fromHost && relayedFromViewer(type) && !unapprovedJoiner) {
        send(s, true, frame);
    }
}

// A repeated call sets "pending" again but sends no second request. After a refused or withdrawn
// join of a share, requestSent is false again and the next joiner is announced. Kinds other than
// "share" and "support" send no request.
void SignallingHub::joined(RemoteSessionRecord& s) {
    s.joined = true;
    s.status = QStringLiteral("pending");
    if (s.requestSent)
        return;
    s.requestSent = true;
    if (s.kind == QLatin1String("share")) {
        // The host decides on the joiner.
        Json request{{"type", "request"},
                     {"name", toStd(s.viewer.name)},
                     {"verified", s.viewer.verified},
                     {"workspace", toStd(s.viewer.workspace)},
                     {"emailDomain", toStd(s.viewer.emailDomain)}};
        if (!s.participant.is_null())
            request["participant"] = s.participant;
        send(s, true, request);
    } else if (s.kind == QLatin1String("support")) {
        // The technician learns who claimed the code; the customer is asked for consent by its
        // own client, not by a "request".
        send(s, false,
             Json{{"type", "request"},
                  {"name", toStd(s.host.name)},
                  {"verified", s.host.verified},
                  {"workspace", toStd(s.host.workspace)},
                  {"emailDomain", toStd(s.host.emailDomain)}});
    }
}

// Each side gets the name of the other one; only the host also gets the viewer's verification,
// workspace and email domain.
void SignallingHub::sendApproved(RemoteSessionRecord& s, bool toHost) {
    const SessionSide& other = s.side(!toHost);
    Json frame{{"type", "approved"}, {"peer", toStd(other.name)}};
    if (toHost) {
        frame["verified"] = other.verified;
        frame["workspace"] = toStd(other.workspace);
        frame["emailDomain"] = toStd(other.emailDomain);
    }
    frame["iceServers"] = Json::array();
    if (!s.participant.is_null())
        frame["participant"] = s.participant;
    send(s, toHost, frame);
}

void SignallingHub::approve(RemoteSessionRecord& s) {
    if (s.approved || s.status == QLatin1String("ended"))
        return;
    // Set before anything is sent, so a repeated call stops at the check above and afterApproval
    // runs once, after both frames were sent or queued.
    s.approved = true;
    s.status = QStringLiteral("approved");
    s.approvedSent = true;
    sendApproved(s, true);
    sendApproved(s, false);
    if (s.afterApproval)
        s.afterApproval();
}

// For a share only the joiner is turned away and the session goes on; for other kinds the refusal
// is final and both sides are closed.
void SignallingHub::deny(RemoteSessionRecord& s) {
    if (s.status == QLatin1String("ended"))
        return;
    // Must come before closeSide(), which clears the socket: after that the frame would only be
    // queued.
    send(s, false, Json{{"type", "ended"}, {"reason", "denied"}});
    if (s.kind == QLatin1String("share")) {
        // The host goes on waiting: a later join brings a new request.
        closeSide(s.viewer, kCloseEnded, kSessionEnded);
        // Drops the refused joiner's name, queue, timer and resume token. The new ticket below
        // makes the old one unknown to byTicket().
        s.viewer = SessionSide{};
        s.viewer.ticket = QStringLiteral("tv-") + newSecret();
        s.joined = false;
        s.requestSent = false;
        s.status = QStringLiteral("waiting");
        return;
    }
    s.status = QStringLiteral("denied");
    for (SessionSide* side : {&s.host, &s.viewer}) {
        side->pending.clear();
        side->pendingBytes = 0;
    }
    schedulePrune();
    closeSide(s.viewer, kCloseEnded, kSessionEnded);
    closeSide(s.host, kCloseEnded, kSessionEnded);
}

// Resets the viewer as a refusal of a share does, but its "ended" carries no reason. The host's
// side and socket are left alone.
void SignallingHub::withdrawJoin(RemoteSessionRecord& s) {
    send(s, false, Json{{"type", "ended"}});
    closeSide(s.viewer, kCloseEnded, kSessionEnded);
    s.viewer = SessionSide{};
    s.viewer.ticket = QStringLiteral("tv-") + newSecret();
    s.joined = false;
    s.requestSent = false;
    s.status = QStringLiteral("waiting");
}

void SignallingHub::end(RemoteSessionRecord& s, const QString& reason) {
    if (s.status == QLatin1String("ended"))
        return;
    // Set first, so that a repeated call, or a close arriving meanwhile, finds the session already
    // ended and does nothing more.
    s.status = QStringLiteral("ended");
    schedulePrune();
    Json ended{{"type", "ended"}};
    if (!reason.isEmpty())
        ended["reason"] = toStd(reason);
    for (bool toHost : {true, false}) {
        SessionSide& side = s.side(toHost);
        // "ended" goes only to a side with a socket and is not queued. One that is away learns of
        // the end when authenticate() or resume() turns it down.
        side.pending.clear();
        side.pendingBytes = 0;
        side.grace.reset();
        if (side.socket)
            side.socket->sendTextMessage(toQString(dumpJson(ended)));
        closeSide(side, kCloseEnded, kSessionEnded);
    }
}

// Later "ready" frames carry the new value too. A side that is away gets the frame from its queue.
void SignallingHub::setControl(RemoteSessionRecord& s, bool enabled, bool tellHost) {
    s.control = enabled;
    const Json frame{{"type", "control"}, {"enabled", enabled}};
    send(s, false, frame);
    if (tellHost)
        send(s, true, frame);
}

// Clearing side.socket before the close tells onClosed() that the server wanted it, so no grace
// period starts and the other side gets no "away".
void SignallingHub::closeSide(SessionSide& side, int code, const QString& reason) {
    if (!side.socket)
        return;
    QWebSocket* socket = side.socket;
    side.socket = nullptr;  // the binding stays until the socket is gone
    socket->close(QWebSocketProtocol::CloseCode(code), reason);
}

void SignallingHub::onClosed(QWebSocket* socket) {
    // take() gives an empty binding for a socket that has none, such as a presence socket or one
    // that was replaced.
    const auto binding = bound_.take(socket);
    RemoteSessionRecord* s = find(binding.sessionId);
    if (binding.sessionId.isEmpty() || !s)
        return;
    SessionSide& side = s->side(binding.isHost);
    // The server closed this side itself through closeSide(), or the side has another socket by
    // now.
    if (side.socket != socket)
        return;
    side.socket = nullptr;
    if (s->status == QLatin1String("ended"))
        return;
    // Without a token the side could not come back, so waiting would be pointless.
    if (!side.resumable || side.resumeToken.isEmpty()) {
        end(*s, QStringLiteral("interrupted"));
        return;
    }
    // The side may come back with its resume token within the grace.
    send(*s, !binding.isHost, Json{{"type", "peer"}, {"state", "away"}});
    side.grace = std::make_unique<QTimer>();
    side.grace->setSingleShot(true);
    // The timer's lambda keeps the id and looks the session up again, because a reference could
    // outlive the record.
    const QString id = s->id;
    const bool isHost = binding.isHost;
    connect(side.grace.get(), &QTimer::timeout, this,
            [this, id, isHost]() { graceOver(id, isHost); });
    side.grace->start(graceSeconds * 1000);
}

void SignallingHub::graceOver(const QString& sessionId, bool isHost) {
    RemoteSessionRecord* s = find(sessionId);
    if (!s || s->side(isHost).socket)
        return;
    // Not inside the timer's own signal: end() drops the timer.
    QTimer::singleShot(0, this, [this, sessionId]() {
        // Looked up once more, since the record may have been pruned before this runs.
        if (RemoteSessionRecord* s = find(sessionId))
            end(*s, QStringLiteral("interrupted"));
    });
}

// Cuts the connection without a close handshake. side.socket is left for onClosed(), so this
// counts as a lost connection and the grace period applies.
bool SignallingHub::drop(RemoteSessionRecord& s, bool isHost) {
    SessionSide& side = s.side(isHost);
    if (!side.socket)
        return false;
    side.socket->abort();
    return true;
}

// Unlike closeSide() it leaves side.socket set, so onClosed() treats the close as a lost
// connection, whatever the code.
bool SignallingHub::close(RemoteSessionRecord& s, bool isHost, int code, const QString& reason) {
    SessionSide& side = s.side(isHost);
    if (!side.socket)
        return false;
    side.socket->close(QWebSocketProtocol::CloseCode(code), reason);
    return true;
}

}  // namespace kelvo::testserver
