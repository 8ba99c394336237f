#pragma once

#include <memory>

#include "native/platform/screen_lock.h"

namespace kelvo::platform::x11 {

// Locks the session with logind's own client. The answer waits for the command: true only when
// logind accepted the lock request, so a caller that promised to lock the computer learns when
// it did not.
class LoginctlScreenLock final : public ScreenLock {
public:
    static constexpr const char* kProgram = "/usr/bin/loginctl";
    static constexpr const char* kArgument = "lock-session";

    explicit LoginctlScreenLock(std::unique_ptr<CommandRunner> runner)
        : runner_(std::move(runner)) {}
    void lock(std::function<void(bool)> done) override;
    // logind's LockedHint of this session, asked with a short time limit.
    bool locked() override;
    static constexpr int kCallTimeoutMs = 80;

private:
    std::unique_ptr<CommandRunner> runner_;
};

}  // namespace kelvo::platform::x11
