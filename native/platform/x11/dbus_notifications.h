#pragma once

#include "native/platform/shell.h"
#include "toolkit/lifetime.h"

namespace kelvo {
class Clock;
}

namespace kelvo::platform::x11 {

// Notifications through the desktop's org.freedesktop.Notifications service on the session bus.
// A service that is absent or answers an error counts as a refusal.
class DbusNotifications final : public Notifications {
public:
    static constexpr int kCallTimeoutMs = 2000;

    explicit DbusNotifications(Clock& clock);
    void notify(const QString& title, const QString& body,
                std::function<void(bool posted)> done) override;
    void requestAttention(QWindow* window) override;

private:
    Clock& clock_;
    LifetimeGuard lifetime_;
};

}  // namespace kelvo::platform::x11
