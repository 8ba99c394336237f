#pragma once

#include <memory>

#include "native/platform/permissions.h"

namespace kelvo::platform::x11 {

class X11Connection;

// X11 has no permission prompts: input may be injected when the server offers XTest, and the
// screen may be captured by any client of the display.
class X11Permissions final : public Permissions {
public:
    explicit X11Permissions(std::shared_ptr<X11Connection> connection);
    bool accessibilityTrusted() override;
    bool screenCaptureAllowed() override;
    bool eventPostingAllowed() override;
    void promptAccessibility() override {}
    void requestScreenCapture(std::function<void(std::optional<bool>)> done) override;
    bool openSettings(const QString&) override { return false; }

private:
    std::shared_ptr<X11Connection> connection_;
};

}  // namespace kelvo::platform::x11
