#pragma once

#include <memory>

namespace kelvo {

// A coroutine's view of its owner's life. Take one on the first line of a member coroutine and
// check it after every co_await: once the owner has begun to die it says dead, even while a
// QPointer to the owner would still say alive (an abort inside the destructor resumes waiters).
class LifetimeToken {
public:
    LifetimeToken() = default;
    bool alive() const { return !flag_.expired(); }
    explicit operator bool() const { return alive(); }

private:
    friend class LifetimeGuard;
    explicit LifetimeToken(std::weak_ptr<const char> flag) : flag_(std::move(flag)) {}
    std::weak_ptr<const char> flag_;
};

// Held by the owner. Call end() on the first line of the owner's destructor (and wherever the
// owner cancels all of its running work); destroying the guard ends it too.
class LifetimeGuard {
public:
    LifetimeGuard() : flag_(std::make_shared<const char>(0)) {}
    ~LifetimeGuard() { end(); }
    LifetimeGuard(const LifetimeGuard&) = delete;
    LifetimeGuard& operator=(const LifetimeGuard&) = delete;

    LifetimeToken token() const { return LifetimeToken(flag_); }
    void end() { flag_.reset(); }
    // Ends every outstanding token and starts a new life (a restart of the owner's work).
    void renew() { flag_ = std::make_shared<const char>(0); }
    bool ended() const { return !flag_; }

private:
    std::shared_ptr<const char> flag_;
};

}  // namespace kelvo
