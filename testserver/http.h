#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QUrlQuery>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "toolkit/json.h"

class QTcpServer;
class QTcpSocket;
class QHttpServerResponder;

namespace kelvo::testserver {

// The client's address as the front door saw it, added to every request head it passes on (one
// a client sends itself is dropped), so a route can tell callers apart behind the front door.
inline constexpr char kPeerHeader[] = "x-kelvo-peer";

struct Request {
    QString method;  // "GET", "POST", ...
    QString path;
    QUrlQuery query;
    QHash<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
    std::optional<Json> json;  // the parsed body when it had one
    QStringList params;        // captures of the route pattern, in order

    QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
    // The bearer token of the Authorization header, or empty.
    QString bearerToken() const;
};

// The answer to one request. It may be kept and answered later; an answer for a client that has
// already hung up is dropped instead of written into a closed socket. Answers once.
class Responder {
public:
    Responder(std::shared_ptr<QHttpServerResponder> responder, QTcpSocket* socket);
    void json(int status, const Json& body) const;
    void error(int status, const QString& message, const QString& code = {}) const;
    void raw(int status, const QByteArray& body, const QByteArray& contentType,
             const QList<QPair<QByteArray, QByteArray>>& extraHeaders = {}) const;
    bool answered() const { return state_->answered; }

private:
    struct State {
        std::shared_ptr<QHttpServerResponder> responder;
        QPointer<QTcpSocket> socket;
        bool answered = false;
    };
    std::shared_ptr<State> state_;
};

using Handler = std::function<void(const Request&, const Responder&)>;

// Routes by method and path pattern; "{name}" in a pattern captures one path segment.
class Router {
public:
    void add(const QString& method, const QString& pattern, Handler handler);
    // False when no route matched the path (with any method).
    enum class Match { Found, WrongMethod, None };
    Match dispatch(Request& request, const Responder& responder) const;

private:
    struct Route {
        QString method;
        QRegularExpression pattern;
        Handler handler;
    };
    std::vector<Route> routes_;
};

// Checks what a client sends before the HTTP server sees it, as a stream: request heads and
// bodies, and once a request asked for a WebSocket, the client's frames. What it lets through
// is at most one bounded head, the body bytes the head announced, and whole checked frame
// headers with their payloads. Anything else ends the connection with a refusal: 400 for a
// malformed head or an HTTP/1.1 request without exactly one Host, 413 for a body beyond the
// bound, 431 for a head beyond it; 1002 for an unmasked frame and 1009 for one beyond the bound.
class RequestGuard {
public:
    static constexpr qsizetype kMaxHeadBytes = 64 * 1024;
    static constexpr qint64 kMaxBodyBytes = 4 * 1024 * 1024;
    static constexpr qint64 kMaxFrameBytes = 1024 * 1024;

    struct Refusal {
        bool webSocket = false;  // code is a WebSocket close code, else an HTTP status
        int code = 0;
        QString message;
    };

    // The client's address, named to the HTTP server in every head passed on.
    void setPeer(const QByteArray& address) { peer_ = address; }
    // The bytes that may pass on, in order; after a refusal, none. Heads pass with the peer
    // header, and without an "Upgrade" on any path but "/ws" (a plain path gets a plain answer).
    QByteArray feed(QByteArrayView bytes);
    const std::optional<Refusal>& refusal() const { return refusal_; }
    // What the client is told: an HTTP answer with a JSON error, or a close frame.
    QByteArray refusalBytes() const;
    bool inWebSocket() const { return state_ == State::Frames; }
    // Complete request heads let through so far.
    int requests() const { return requests_; }
    // Part of a request has come and the rest has not.
    bool midRequest() const {
        return state_ == State::Body || state_ == State::Chunks ||
               (state_ == State::Head && !pending_.isEmpty());
    }
    // The last request passed asked for the connection to close after its answer ("Connection:
    // close", or HTTP/1.0 without keep-alive): what the client sends after it is dropped.
    bool closing() const { return closeAfter_ && !midRequest(); }

private:
    enum class State { Head, Body, Chunks, Frames, Refused };
    enum class ChunkPart { Size, Data, DataEnd, Trailer };

    void refuse(bool webSocket, int code, const QString& message);
    // Checks a complete head (without its final empty line); sets what follows it.
    bool acceptHead(const QByteArray& head);
    qsizetype feedChunks(QByteArrayView in, QByteArray& out);
    qsizetype feedFrame(QByteArrayView in, QByteArray& out);

    QByteArray peer_;
    QByteArray forwardedHead_;  // the head as passed on, up to its end
    bool lastLineDropped_ = false;
    bool closeAfter_ = false;
    State state_ = State::Head;
    std::optional<Refusal> refusal_;
    QByteArray pending_;    // a head, a chunk-size or trailer line, or a frame header so far
    qint64 remaining_ = 0;  // body, chunk or payload bytes still to pass
    qint64 bodyTotal_ = 0;  // chunked body bytes so far
    ChunkPart chunkPart_ = ChunkPart::Size;
    int requests_ = 0;
};

// Listens where the test server should and hands each connection, through a RequestGuard, to
// the HTTP server listening on a loopback port of its own. A refused client gets its answer,
// and the connection is closed once it has been read. Connections are bounded too: a request
// not complete within kRequestTimeoutMs of its first byte gets 408 and is closed, a connection
// with nothing to send or answer for kIdleTimeoutMs is closed, one that asked to close is
// closed after its answer, and one address holds at most kMaxConnectionsPerClient (the next
// gets 429). The time-outs run on the server's clock, which a test can move.
class FrontDoor : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kRequestTimeoutMs = 30'000;
    static constexpr qint64 kIdleTimeoutMs = 120'000;
    static constexpr int kMaxConnectionsPerClient = 512;

    explicit FrontDoor(QObject* parent = nullptr);
    ~FrontDoor() override;
    // Answers the port, or 0 on failure.
    quint16 listen(const QHostAddress& host, quint16 port, quint16 innerPort);
    int refusals() const { return refusals_; }
    // The clock the time-outs read, in ms (the wall clock unless set).
    void setClock(std::function<qint64()> nowMs) { clock_ = std::move(nowMs); }
    qint64 nowMs() const;

signals:
    // About four times a second: each connection checks its time-outs.
    void tick(qint64 nowMs);

private:
    void accept();

    std::unique_ptr<QTcpServer> server_;
    std::function<qint64()> clock_;
    QHash<QString, int> perClient_;  // open connections by client address
    quint16 innerPort_ = 0;
    int refusals_ = 0;
};

}  // namespace kelvo::testserver
