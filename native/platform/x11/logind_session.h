#pragma once

#include <QDBusConnection>
#include <QString>

#include "native/platform/screen_lock.h"
#include "toolkit/clock.h"
#include "toolkit/lifetime.h"

namespace kelvo::platform::x11 {

// The login session as logind keeps it on the system bus (org.freedesktop.login1, the caller's
// own session at ".../session/auto"), with the desktop's screen saver on the session bus as the
// locker of last resort.
//
// Locking answers true only once the session reports itself locked: logind's LockedHint within
// kLockBoundMs of asking logind, else the screen saver active within kLockBoundMs of asking it
// to lock. A request that was accepted but locked nothing answers false.
//
// Every read is one D-Bus call with a kCallTimeoutMs limit, so a hung service costs no more.
class LogindSession final : public ScreenLock {
public:
    static constexpr int kCallTimeoutMs = 80;
    static constexpr qint64 kLockBoundMs = 2000;
    static constexpr qint64 kPollMs = 100;

    // On the process's system and session buses.
    explicit LogindSession(Clock& clock);
    LogindSession(Clock& clock, QDBusConnection system, QDBusConnection session);
    ~LogindSession() override;

    void lock(std::function<void(bool)> done) override;
    bool locked() override;
    // Session.Active true and State "active". Without logind (no system bus, or nobody owns its
    // name) there is only the one session, which counts as active; a logind that fails to
    // answer does not.
    bool sessionActive() override;

private:
    struct Attempt;
    void askLogind(std::shared_ptr<Attempt> attempt);
    void askScreenSaver(std::shared_ptr<Attempt> attempt);
    void poll(std::shared_ptr<Attempt> attempt, std::function<bool()> isLocked,
              std::function<void()> otherwise);
    bool screenSaverActive();

    Clock& clock_;
    QDBusConnection system_;
    QDBusConnection session_;
    LifetimeGuard lifetime_;
};

}  // namespace kelvo::platform::x11
