#pragma once

#include <QString>
#include <QStringList>
#include <exception>
#include <optional>

#include <qcoro/qcorotask.h>

#include "toolkit/clock.h"
#include "toolkit/future.h"

namespace kelvo::app {

struct SessionContext;

// Every way a session ends, the one release of its resources (in a fixed order, noted in
// `cleanupSteps`), and the timers that end a session by themselves (the preview's length, the
// anytime-access host's idle check). A lost signalling socket is the recovery's to resume.
class SessionEnding {
public:
    static constexpr qint64 kIdleCheckMs = 60'000;
    static constexpr qint64 kIdleLimitMs = 15 * 60'000;

    explicit SessionEnding(SessionContext& ctx);
    ~SessionEnding();

    // Ends the session once; later calls answer the same operation.
    Future<void> end();
    // The server or the peer ended the session: "denied", "expired", "interrupted" or another.
    void endFromService(const std::optional<QString>& reason);
    void endInterrupted();
    // Marks the session ended with a terminal status and releases it, without telling anyone.
    void markEnded(const QString& status);
    // Releases the session's resources without ending it (a customer who declined).
    Future<void> cleanup();
    // Tells the server the session is over; failures are ignored.
    QCoro::Task<> requestSessionEnd();
    void pageClosing();
    void dispose();

    // The signalling socket was lost with a way to resume it (the recovery resumes it).
    void loseSignalling();
    bool signallingLost() const;

    void startPreviewTimer(qint64 seconds);
    void startIdleCheck();
    bool previewTimerActive() const { return previewTimer_.isActive(); }
    bool idleCheckActive() const { return idleTimer_.isActive(); }
    bool screenLocked() const { return screenLocked_; }
    // The release's steps in the order they ran.
    const QStringList& cleanupSteps() const { return cleanupSteps_; }

private:
    QCoro::Task<> runEnd(Promise<void> done);
    QCoro::Task<> runCleanup(Promise<void> done);
    // The release's steps; the first failure of a step (the services, the screen lock, the
    // media leg, the peer connection's objects) is kept in `failure` and the other steps still
    // run.
    QCoro::Task<> releaseAll(std::exception_ptr& failure);
    QCoro::Task<> runDispose();
    QCoro::Task<> endByTimer();
    void idleCheck();

    SessionContext& ctx_;
    std::optional<Future<void>> endFuture_;
    std::optional<Future<void>> cleanupFuture_;
    Timer previewTimer_;
    Timer idleTimer_;
    bool screenLocked_ = false;
    QStringList cleanupSteps_;
    bool disposeStarted_ = false;
};

}  // namespace kelvo::app
