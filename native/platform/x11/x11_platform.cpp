#include "native/platform/platform.h"
#include "native/platform/sim/sim_platform.h"
#include "native/platform/x11/loginctl_screen_lock.h"
#include "native/platform/x11/openssl_device_keys.h"
#include "native/platform/x11/process_command_runner.h"
#include "native/platform/x11/secret_service_keychain.h"
#include "native/platform/x11/x11_connection.h"
#include "native/platform/x11/x11_displays.h"
#include "native/platform/x11/x11_focus.h"
#include "native/platform/x11/x11_input.h"
#include "native/platform/x11/x11_permissions.h"

namespace kelvo::platform {

std::unique_ptr<Platform> createSystemPlatform(Clock& clock, const QByteArray& displayName) {
    auto platform = std::make_unique<Platform>();
    std::shared_ptr<x11::X11Connection> connection = x11::X11Connection::open(displayName);
    if (connection) {
        auto displays = std::make_unique<x11::X11Displays>(connection);
        x11::X11Displays* d = displays.get();
        // Input and focus place points relative to the main display; they call this only
        // while the platform is whole (never from a destructor).
        auto origin = [d] { return d->mainOrigin(); };
        platform->input = std::make_unique<x11::X11Input>(connection, origin);
        platform->focus = std::make_unique<x11::X11Focus>(connection, origin);
        platform->permissions = std::make_unique<x11::X11Permissions>(connection);
        platform->displays = std::move(displays);
        platform->resources = connection;
    } else {
        // No display: nothing can be injected or shown, and the answers say so.
        auto sim = sim::createSimPlatform();
        auto* permissions = sim.permissions;
        permissions->trusted = false;
        permissions->screen = false;
        permissions->eventPosting = false;
        sim.displays->all.clear();
        sim.displays->mainId = 0;
        sim.focus->frame.reset();
        sim.input->pointer.reset();
        platform->input = std::move(sim.platform->input);
        platform->permissions = std::move(sim.platform->permissions);
        platform->displays = std::move(sim.platform->displays);
        platform->focus = std::move(sim.platform->focus);
    }
    platform->keychain = std::make_unique<x11::SecretServiceKeychain>();
    platform->deviceKeys = std::make_unique<x11::OpenSslDeviceKeys>();
    platform->screenLock = std::make_unique<x11::LoginctlScreenLock>(
        std::make_unique<x11::ProcessCommandRunner>(clock));
    return platform;
}

}  // namespace kelvo::platform
