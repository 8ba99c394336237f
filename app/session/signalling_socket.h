#pragma once

#include <QObject>
#include <QString>
#include <QWebSocket>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/session/serial_queue.h"
#include "toolkit/clock.h"
#include "toolkit/future.h"
#include "toolkit/json.h"

namespace kelvo::app {

struct SessionContext;

// The session's WebSocket to the server: it opens with the "auth" frame, keeps itself alive
// with a ping every 15 s, hands every frame to the session one at a time in arrival order
// ("ended" at once, ahead of the queue), and turns errors and closes into what the session
// does next. Everything of an older socket is dropped by its generation.
class SignallingSocket : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kOpenLimitMs = 10'000;
    static constexpr qint64 kPingMs = 15'000;
    static constexpr qint64 kAnswerMs = 30'000;
    static constexpr qint64 kProbeAnswerMs = 5'000;
    // The longest frame taken from the server; offers with many candidates stay far below it.
    static constexpr qint64 kMaxFrameBytes = 1 << 20;
    static constexpr int kDefaultGraceSeconds = 120;

    // Handles one queued message; its failures are the session's to report.
    using Handler = std::function<QCoro::Task<>(Json message)>;

    explicit SignallingSocket(SessionContext& ctx);
    ~SignallingSocket() override;

    Handler handler;

    // Opens the first socket of the session with its "auth" frame.
    QCoro::Task<> openSignalling();
    // Opens a socket and sends firstFrame on it (first open and every resume).
    QCoro::Task<> openSocket(Json firstFrame);
    // Sends one message; nothing when the session ended or was disposed or has no socket.
    void signal(const Json& message);

    // The first frame of a resumed socket.
    Json resumeFrame() const;
    // The client report a host sends with its "auth".
    Json clientReport() const;

    // From "ready": the token that allows a resume, and its grace.
    void takeReady(const Json& message);
    const std::optional<QString>& resumeToken() const { return resumeToken_; }
    int graceSeconds() const { return graceSeconds_; }
    int generation() const { return generation_; }
    bool hasSocket() const { return socket_ != nullptr; }
    bool answerAwaited() const { return answerTimer_.isActive(); }

    // The peer's presence and privacy as the server relays them.
    bool peerAway = false;
    bool peerPrivacyOn = false;
    bool peerPrivacySupported = false;

    // The viewer's wait for "ready" during an anytime-access set-up.
    void createSetupWaiter();
    bool hasSetupWaiter() const { return setupWaiter_.has_value(); }
    Future<bool> setupWaiterFuture() const { return setupWaiter_->future(); }
    void completeSetupWaiter(bool ok);
    void clearSetupWaiter() { setupWaiter_.reset(); }

    // Takes one frame as if the open socket had received it (the socket's own listener and the
    // frame fuzzer use it).
    void receive(const QString& text) { onText(generation_, text); }

    // A ping that must be answered within 5 s (a dropped connection, the user's retry).
    void probe();
    // Gives the socket up without ending the session (a silent server); the generation moves on.
    void abandon();
    // The cleanup's first half: no more frames or timers (the generation moves on), the socket
    // itself stays until close().
    void quiesce();
    // The cleanup: no more frames, timers or sockets; the generation moves on.
    void close();

private:
    void listen(QWebSocket* socket, int generation);
    void onText(int generation, const QString& text);
    void onError(int generation);
    void onClosed(int generation, int code, const QString& reason);
    QCoro::Task<> handleQueued(int generation, Json message);
    void sendPing();

    SessionContext& ctx_;
    std::unique_ptr<QWebSocket> socket_;
    int generation_ = 0;
    SerialQueue queue_;
    Timer pingTimer_;
    Timer answerTimer_;
    std::optional<Promise<bool>> setupWaiter_;
    std::optional<Promise<bool>> pendingOpen_;
    std::optional<QString> resumeToken_;
    int graceSeconds_ = kDefaultGraceSeconds;
};

}  // namespace kelvo::app
