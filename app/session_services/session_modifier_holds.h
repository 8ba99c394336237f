#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

#include <qcoro/qcorotask.h>

#include "toolkit/clock.h"
#include "toolkit/future.h"
#include "toolkit/json.h"

namespace kelvo::app {

struct SessionContext;

// Modifier keys the host keeps pressed for its viewer ("input.hold", "input.hold.result"). The
// viewer keeps the requested set, numbers each request with a ticket, repeats the live one every
// 750 ms and tags its input with it; the host presses the keys through the host channel (in
// modifier order, each press guarded so it only reaches a window on the shared display),
// releases them in reverse once 3 s pass without a keep-alive, and keeps ordinary input from
// leaving anything pressed after a hold ends. Both halves live in every instance; the session's
// role picks one.
class SessionModifierHolds {
public:
    static constexpr qint64 kKeepAliveMs = 750;
    static constexpr qint64 kHostDeadlineMs = 3000;
    static constexpr qint64 kReplyWaitMs = kHostDeadlineMs + kKeepAliveMs;

    explicit SessionModifierHolds(SessionContext& ctx);
    ~SessionModifierHolds();

    // "ControlLeft", "ShiftLeft", "AltLeft", "MetaLeft", in this order.
    static const QStringList& modifierOrder();
    static bool isModifier(const QString& code);

    // Viewer.
    bool viewerSupported() const;
    bool anyRequested() const { return !requested_.isEmpty(); }
    bool isRequested(const QString& code) const { return requested_.contains(code); }
    const QStringList& requested() const { return requested_; }
    int currentTicket() const { return currentTicket_; }
    bool hostOffersHolds() const { return hostOffersHolds_; }
    int inputResetCount() const { return inputResetCount_; }
    void toggle(const QString& code);
    void clearViewer(bool sendRelease = false);
    Json bindInput(Json message) const;
    void receiveResult(const Json& message);
    // The host's "input.capabilities": whether it offers holds.
    void hostCapabilities(const Json& message);

    // Host.
    bool hostSupported() const;
    // The keys and buttons the host holds for its viewer, as the tests and the log read them.
    const QSet<QString>& held() const { return held_; }
    const QSet<QString>& ownPressed() const { return ownPressed_; }
    int liveTicket() const { return liveTicket_; }
    int generation() const { return generation_; }
    bool retiringNow() const { return retiring_.has_value(); }
    QCoro::Task<> receive(Json message);
    QCoro::Task<> beforeInput();
    // The message to apply, or none when it is refused.
    std::optional<Json> admitInput(const Json& message) const;
    QCoro::Task<> keyboardKey(Json message, QString code, bool down);
    void recordInput(const Json& message, int generation);
    QStringList withoutOwned(const QStringList& keys) const;
    QCoro::Task<> releaseAll(bool notifyViewer = false);
    // The host channel already let go of everything (a chord that failed half-way did so
    // itself): forget the pressed state and tell the viewer when a hold was live.
    void released(bool notifyViewer);
    void nativeReleased();

    // Both: the action epoch ended.
    void invalidate();

private:
    struct Retiring {
        int id = 0;
        Future<void> done;
    };
    void send(int ticket, const std::optional<QStringList>& keys);
    void armViewerTimers(int ticket);
    void notifySoon();
    void reply(int ticket, bool held, bool resetInput = false);
    void retire(int ticket, bool notify);
    QCoro::Task<> expire(int ticket, bool notify, Promise<void> done);
    QCoro::Task<> waitRetiring();
    std::optional<qint64> wireEpoch() const;

    SessionContext& ctx_;

    // Viewer half.
    QStringList requested_;
    int ticketCounter_ = 0;
    int currentTicket_ = 0;
    bool hostOffersHolds_ = false;
    int inputResetCount_ = 0;
    Timer keepAliveTimer_;
    Timer replyTimer_;

    // Host half.
    QSet<QString> held_;
    QSet<QString> ownPressed_;
    QSet<QString> keysDown_;
    QSet<int> buttonsDown_;
    std::optional<std::pair<double, double>> lastPointer_;
    int highestTicket_ = 0;
    int liveTicket_ = 0;
    int generation_ = 0;
    Timer deadlineTimer_;
    std::optional<Retiring> retiring_;
    int retiringRuns_ = 0;
};

}  // namespace kelvo::app
