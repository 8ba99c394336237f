#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWebSocket>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "toolkit/json.h"

namespace kelvo::testserver {

struct ServerState;

// One side of a remote session: its ticket, its socket while one is authenticated, and what the
// server keeps for it while it is away.
struct SessionSide {
    QString ticket;
    QString accountId;  // empty for a caller without an account (customer, joiner)
    QString name;
    bool verified = false;  // a signed-in account, or known to the host by the ask
    QString workspace;      // the workspace it comes from, as shown to the other side
    QString emailDomain;
    QString resumeToken;          // issued with the first "ready" of a resumable socket
    QPointer<QWebSocket> socket;  // the authenticated socket, if any
    bool resumable = true;        // the first "auth" asked for resumption
    bool everConnected = false;
    // Frames for this side while it has no socket, in order, each with its size as sent; at
    // most kMaxPendingFrames and kMaxPendingBytes, the oldest dropped first.
    std::deque<std::pair<Json, qsizetype>> pending;
    qsizetype pendingBytes = 0;
    int pendingDropped = 0;         // frames dropped for the bound, for the tests
    std::unique_ptr<QTimer> grace;  // runs while the side is away
    std::vector<Json> received;     // every frame this side sent, for the tests (bounded)
    qsizetype receivedBytes = 0;
    bool answerPings = true;        // a test can make the server swallow pings
    bool sendReady = true;          // a test can hold "ready" back
};

// A remote session as the server keeps it. "kind" tells the start path: "share" (code and
// passcode), "support" (support code with consent), "ask" (a share ask that was accepted) or
// "unattended" (anytime access or a preview).
struct RemoteSessionRecord {
    QString id;
    QString kind;
    QString workspaceId;
    QString hostDeviceId;
    QString code;
    QString passcode;
    qint64 codeExpiresMs = 0;
    QString status = QStringLiteral("created");  // "waiting", "pending", "approved", "ended", ...
    bool joined = false;       // a viewer joined (share) or a customer claimed (support)
    bool requestSent = false;  // the "request" went to the side that decides
    bool approved = false;
    bool approvedSent = false;
    bool control = false;  // the server's view of control
    bool preview = false;
    QString note;
    std::vector<Json> decisions;  // bodies of POST .../decision, for the tests
    // How many of the next decisions to refuse as if nobody had asked (a test's refused answer).
    int refuseDecisions = 0;
    // A test holds the customer's consent back (a slow server): an allow waits until released.
    bool holdApproval = false;
    bool heldAllow = false;
    // Relayed frame types ("offer", "answer") whose DTLS fingerprint a test has the server
    // rewrite in transit, as a meddler between the two peers would.
    QStringList rewriteFingerprint;
    // An AI agent's session: the participant object "request" and "approved" carry, what the
    // host's decision does to it, and what follows the approval (agent_session_routes.cpp).
    Json participant;
    std::function<void(const Json& decision)> onDecision;
    std::function<void()> afterApproval;
    SessionSide host;
    SessionSide viewer;
    SessionSide& side(bool isHost) { return isHost ? host : viewer; }
};

// The signalling half of "/ws": a socket whose first frame is {"type":"auth","ticket"} or
// {"type":"auth","resume","sessionId"} becomes one side of a remote session. The hub answers
// "ready", sends the server's own messages ("request", "approved", "peer", "ended"), relays the
// peers' frames to the other side in order, answers pings, and ends sessions. Presence sockets
// are left to SocketHub: both watch every connection, each takes only its own first frames.
class SignallingHub : public QObject {
    Q_OBJECT
public:
    // Close codes the client reacts to.
    static constexpr int kCloseEnded = 1000;      // with the reason "Session ended"
    static constexpr int kCloseBadTicket = 4403;  // unknown or used-up ticket
    static constexpr int kCloseGone = 4001;       // replaced by a newer socket of the same side
    static constexpr int kCloseBadResume = 1008;  // unknown or expired resume token

    explicit SignallingHub(ServerState& state, QObject* parent = nullptr);
    ~SignallingHub() override;

    // Starts listening to a new "/ws" connection (SocketHub owns it).
    void watch(QWebSocket* socket);

    RemoteSessionRecord& create(const QString& kind);
    RemoteSessionRecord* find(const QString& id);
    RemoteSessionRecord* byCode(const QString& code);
    QStringList ids() const;
    // The session and side a ticket or resume token belongs to.
    RemoteSessionRecord* byTicket(const QString& ticket, bool* isHost);
    RemoteSessionRecord* byResumeToken(const QString& token, bool* isHost);

    // The server's decisions. Each sends what both sides are owed and is safe to repeat.
    void joined(RemoteSessionRecord& s);   // a viewer joined or a customer claimed
    void approve(RemoteSessionRecord& s);  // "approved" to both sides
    void deny(RemoteSessionRecord& s);     // the viewer (or technician) gets "ended" "denied"
    // A joiner not yet let in leaves: it gets "ended", the host goes on waiting for a join.
    void withdrawJoin(RemoteSessionRecord& s);
    void end(RemoteSessionRecord& s, const QString& reason = {});
    void setControl(RemoteSessionRecord& s, bool enabled, bool tellHost);

    // Test hooks.
    void send(RemoteSessionRecord& s, bool toHost, const Json& frame);
    bool sendRaw(RemoteSessionRecord& s, bool toHost, const QString& text);
    bool drop(RemoteSessionRecord& s, bool isHost);
    bool close(RemoteSessionRecord& s, bool isHost, int code, const QString& reason);

    // What waits for a side without a socket. A real session queues a few dozen candidates
    // and an offer; a peer that floods an absent side loses its oldest frames instead of
    // growing the server.
    static constexpr qsizetype kMaxPendingFrames = 2000;
    static constexpr qsizetype kMaxPendingBytes = 8 * 1024 * 1024;
    // Ended sessions kept for their late callers (an idempotent end, the test hooks' reads);
    // older ended ones are removed.
    static constexpr qsizetype kKeptEndedSessions = 200;
    // Abuse reports and blocks kept (the newest).
    static constexpr qsizetype kKeptReports = 1000;

    int graceSeconds = 120;
    // One-shot answers a test put in place of an endpoint's own, by path.
    QHash<QString, Json> overrides;
    std::vector<Json> reports;
    std::vector<Json> blocks;

private:
    void onText(QWebSocket* socket, const QString& text);
    void onClosed(QWebSocket* socket);
    void authenticate(QWebSocket* socket, const Json& frame);
    void resume(QWebSocket* socket, const Json& frame);
    void bind(RemoteSessionRecord& s, bool isHost, QWebSocket* socket);
    void handle(RemoteSessionRecord& s, bool fromHost, const Json& frame);
    void deliverOwed(RemoteSessionRecord& s);
    void sendApproved(RemoteSessionRecord& s, bool toHost);
    void graceOver(const QString& sessionId, bool isHost);
    void closeSide(SessionSide& side, int code, const QString& reason);
    void queue(SessionSide& side, const Json& frame);
    static void keepReceived(SessionSide& side, const Json& frame);
    // Removes the oldest ended sessions beyond kKeptEndedSessions; runs from the event loop,
    // where no caller holds a record.
    void pruneEnded();
    void schedulePrune();
    bool pruneScheduled_ = false;

    struct Binding {
        QString sessionId;
        bool isHost = false;
    };

    ServerState& state_;
    QHash<QString, RemoteSessionRecord*> sessionsById_;
    std::vector<std::unique_ptr<RemoteSessionRecord>> sessions_;
    QHash<QWebSocket*, Binding> bound_;
};

}  // namespace kelvo::testserver
