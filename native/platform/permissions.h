#pragma once

#include <QString>
#include <functional>
#include <optional>

namespace kelvo::platform {

// The system permissions the host needs before it may be controlled or shared. Never cached:
// every answer asks again.
class Permissions {
public:
    virtual ~Permissions() = default;

    // Input may be injected (the Accessibility trust of other systems).
    virtual bool accessibilityTrusted() = 0;
    virtual bool screenCaptureAllowed() = 0;
    virtual bool eventPostingAllowed() = 0;
    // Shows the system's own prompt for input trust where there is one.
    virtual void promptAccessibility() = 0;
    // Asks for screen capture; `done` receives true or false, or none when the system gives no
    // answer. It may run later, always on the main thread.
    virtual void requestScreenCapture(std::function<void(std::optional<bool>)> done) = 0;
    // Opens the system's settings for "screen" or "input"; false when there is none to open.
    virtual bool openSettings(const QString& section) = 0;
};

}  // namespace kelvo::platform
