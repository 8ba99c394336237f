#pragma once

#include <optional>

#include "native/platform/shell.h"
#include "toolkit/lifetime.h"

namespace kelvo::platform::x11 {

// Idle inhibition through org.freedesktop.ScreenSaver on the session bus. Best effort: without
// the service nothing is inhibited and nothing fails. The cookie arrives later; a release that
// comes first is carried out when it arrives.
class ScreenSaverInhibitor final : public IdleInhibitor {
public:
    static constexpr int kCallTimeoutMs = 2000;
    ~ScreenSaverInhibitor() override;
    void inhibit(const QString& reason) override;
    void release() override;
    bool inhibited() const override { return wanted_; }

private:
    static void unInhibit(uint cookie);

    bool wanted_ = false;
    int generation_ = 0;
    std::optional<uint> cookie_;
    LifetimeGuard lifetime_;
};

}  // namespace kelvo::platform::x11
