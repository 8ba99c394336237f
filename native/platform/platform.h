#pragma once

#include <QByteArray>
#include <memory>

#include "native/platform/device_keys.h"
#include "native/platform/displays.h"
#include "native/platform/focus.h"
#include "native/platform/input_events.h"
#include "native/platform/keychain.h"
#include "native/platform/pasteboard.h"
#include "native/platform/permissions.h"
#include "native/platform/screen_lock.h"
#include "native/platform/shell.h"

namespace kelvo {
class Clock;
}

namespace kelvo::platform {

// Everything the host bridge asks of the operating system, one interface per facility.
struct Platform {
    std::unique_ptr<InputEvents> input;
    std::unique_ptr<Permissions> permissions;
    std::unique_ptr<Displays> displays;
    std::unique_ptr<Focus> focus;
    std::unique_ptr<Keychain> keychain;
    std::unique_ptr<DeviceKeys> deviceKeys;
    std::unique_ptr<ScreenLock> screenLock;
    std::unique_ptr<Pasteboard> pasteboard;
    std::unique_ptr<StatusItem> statusItem;
    std::unique_ptr<Notifications> notifications;
    std::unique_ptr<HotKey> hotKey;
    std::unique_ptr<IdleInhibitor> idleInhibitor;
    // Shared resources the implementations stand on (the X connection), released last.
    std::shared_ptr<void> resources;
};

// The platform of this computer: X11 when a display can be opened. Without one, input,
// displays and focus come from an empty stand-in that refuses input, while the keychain, the
// device keys and the screen lock stay real.
// `displayName` names another X display than $DISPLAY.
std::unique_ptr<Platform> createSystemPlatform(Clock& clock, const QByteArray& displayName = {});

}  // namespace kelvo::platform
