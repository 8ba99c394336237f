#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace kelvo::platform {

// Starts a program with fixed arguments, never through a shell. `done` receives true when the
// program ran and finished successfully, false when it could not start, failed or took too long.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual void run(const QString& program, const QStringList& arguments,
                     std::function<void(bool)> done) = 0;
};

// The user's login session: locking it, and whether it is locked or in use. `done` receives
// true only once the session reports itself locked.
class ScreenLock {
public:
    virtual ~ScreenLock() = default;
    virtual void lock(std::function<void(bool)> done) = 0;
    // The session is the one in use on its seat (not switched away from). A machine without a
    // session manager has only the one session, which counts as active.
    virtual bool sessionActive() = 0;
    // The session's screen is locked now. A session whose state cannot be read counts as
    // unlocked (there is nothing to ask on a machine without a session manager).
    virtual bool locked() = 0;
};

}  // namespace kelvo::platform
