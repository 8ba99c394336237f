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

// Locks the user's session. `done` receives true only when the lock was requested successfully.
class ScreenLock {
public:
    virtual ~ScreenLock() = default;
    virtual void lock(std::function<void(bool)> done) = 0;
    // The session's screen is locked now. A session whose state cannot be read counts as
    // unlocked (there is nothing to ask on a machine without a session manager).
    virtual bool locked() = 0;
};

}  // namespace kelvo::platform
