#pragma once

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/rtc_peer_connection_native.h"
#include "toolkit/clock.h"
#include "toolkit/json.h"

namespace kelvo::app {

struct SessionContext;

// How a session survives a loss: the main peer connection dropping (the host restarts ICE, the
// viewer asks it to) and the signalling socket dropping (a new socket with the resume token).
// Both run under one reconnect grace; when it runs out the session ends "Interrupted".
class SessionRecovery {
public:
    // ICE restart n waits kIceDelaysMs[min(n, 4)]; resume n waits kSocketDelaysMs[min(n, 5)]
    // times a random factor in [0.8, 1.2).
    static constexpr qint64 kIceDelaysMs[] = {1000, 2000, 4000, 8000, 15000};
    static constexpr qint64 kSocketDelaysMs[] = {500, 1000, 2000, 4000, 8000, 15000};
    static constexpr qint64 kResumeReadyMs = 10'000;
    static constexpr qint64 kInputPauseMs = 750;

    static qint64 iceDelayMs(int attempts);
    static qint64 socketDelayMs(int attempts, double r);

    explicit SessionRecovery(SessionContext& ctx);
    ~SessionRecovery();

    // The main peer connection's state.
    void handleConnectionState(RTCPeerConnectionState state);
    // The session screen's retry (its button, the application coming back to the foreground).
    void retryNow();
    // Time until the grace runs out while anything is lost; zero otherwise.
    qint64 reconnectTimeLeftMs() const;

    // Signalling events this part answers.
    void onRenegotiate();                    // host: the viewer asks for a new offer
    void onPeerBack();                       // the other side's socket is back
    void loseSignalling();                   // the socket was given up with a way to resume it
    void signallingBack(const Json& ready);  // a resumed "ready"
    // The session ended or is being released: nothing of this part runs any more.
    void sessionEnded();
    void close();

    bool iceReconnecting() const { return iceReconnecting_; }
    int iceAttempts() const { return iceAttempts_; }
    int socketAttempts() const { return socketAttempts_; }
    bool signallingLost() const { return signallingLost_; }
    bool resuming() const { return resuming_; }
    const std::optional<qint64>& reconnectDeadline() const { return reconnectDeadline_; }  // uptime
    const std::optional<qint64>& inputPausedUntil() const { return inputPausedUntil_; }    // uptime
    bool inputPaused() const;
    bool iceRetryPending() const { return iceRetryTimer_.isActive(); }
    bool socketRetryPending() const { return socketRetryTimer_.isActive(); }
    bool resumeWaitPending() const { return resumeTimer_.isActive(); }
    bool graceRunning() const { return graceTimer_.isActive(); }
    qint64 lastSocketDelayMs() const { return lastSocketDelayMs_; }

    // The resume delay's random factor; any uniform [0, 1) source will do.
    std::function<double()> random;

private:
    void scheduleIceRetry();
    QCoro::Task<> restartIce();
    void askForOffer();
    void recoverMedia();
    void startReconnectClock();
    void reconnectExpired();
    void settleReconnect();
    void probeSocket();
    void scheduleSocketRetry();
    QCoro::Task<> resumeSocket();

    SessionContext& ctx_;
    bool iceReconnecting_ = false;
    int iceAttempts_ = 0;
    int socketAttempts_ = 0;
    bool signallingLost_ = false;
    bool resuming_ = false;
    std::optional<qint64> reconnectDeadline_;
    std::optional<qint64> inputPausedUntil_;
    qint64 lastSocketDelayMs_ = 0;
    Timer iceRetryTimer_;
    Timer socketRetryTimer_;
    Timer resumeTimer_;
    Timer graceTimer_;
};

}  // namespace kelvo::app
