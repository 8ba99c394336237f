/*
 * Assembles the Platform for an X display and puts simulated parts where a connection could not be
 * opened. The main connection decides input, focus, permissions, displays and the status item
 * together, while the clipboard and the hot key each need a further connection of their own.
 * Keychain, device keys, notifications, idle inhibition and screen lock are made either way. The
 * caller gets a Platform even without a display, so that failure shows in what the parts answer
 * and not in a null result.
 */
#include "native/platform/platform.h"
#include "native/platform/sim/sim_platform.h"
#include "native/platform/x11/dbus_notifications.h"
#include "native/platform/x11/logind_session.h"
#include "native/platform/x11/openssl_device_keys.h"
#include "native/platform/x11/screensaver_inhibitor.h"
#include "native/platform/x11/secret_service_keychain.h"
#include "native/platform/x11/tray_status_item.h"
#include "native/platform/x11/x11_connection.h"
#include "native/platform/x11/x11_displays.h"
#include "native/platform/x11/x11_focus.h"
#include "native/platform/x11/x11_hot_key.h"
#include "native/platform/x11/x11_input.h"
#include "native/platform/x11/x11_pasteboard.h"
#include "native/platform/x11/x11_permissions.h"

#include <tuple>

namespace kelvo::platform {

std::unique_ptr<Platform> createSystemPlatform(Clock& clock, const QByteArray& displayName) {
    auto platform = std::make_unique<Platform>();
    std::shared_ptr<x11::X11Connection> connection = x11::X11Connection::open(displayName);
    if (connection) {
        auto displays = std::make_unique<x11::X11Displays>(connection);
        // This plain pointer stays good after `displays` is moved into the platform below: the
        // move hands over ownership and leaves the object where it is.
        x11::X11Displays* d = displays.get();
        // Input and focus place points relative to the main display; they call this only
        // while the platform is whole (never from a destructor).
        auto origin = [d] { return d->mainOrigin(); };
        platform->input = std::make_unique<x11::X11Input>(connection, origin);
        platform->focus = std::make_unique<x11::X11Focus>(connection, origin, clock);
        platform->permissions = std::make_unique<x11::X11Permissions>(connection);
        platform->displays = std::move(displays);
        // The clipboard's selection events and the hot key's presses each come on a
        // connection of their own, so neither reads the other's events.
        auto clipboardConnection = x11::X11Connection::open(displayName);
        auto keyConnection = x11::X11Connection::open(displayName);
        if (clipboardConnection)
            platform->pasteboard = std::make_unique<x11::X11Pasteboard>(clipboardConnection);
        if (keyConnection)
            platform->hotKey = std::make_unique<x11::X11HotKey>(keyConnection);
        platform->statusItem = std::make_unique<x11::TrayStatusItem>();
        // Keeps a reference to each connection beside the parts that use them; a clipboard or key
        // connection that did not open is held as null.
        platform->resources = std::make_shared<
            std::tuple<std::shared_ptr<x11::X11Connection>, std::shared_ptr<x11::X11Connection>,
                       std::shared_ptr<x11::X11Connection>>>(connection, clipboardConnection,
                                                             keyConnection);
    }
    // Each part is replaced on its own: if the main and clipboard connections opened and the key
    // connection did not, only the hot key is simulated and the X11 clipboard stays.
    if (!connection || !platform->pasteboard || !platform->hotKey) {
        // Without a display there is no clipboard to share and no key to grab.
        auto sim = sim::createSimPlatform();
        sim.hotKey->takenElsewhere = true;
        if (!platform->pasteboard) {
            sim.pasteboard->failReplace = true;
            platform->pasteboard = std::move(sim.platform->pasteboard);
        }
        if (!platform->hotKey)
            platform->hotKey = std::move(sim.platform->hotKey);
        // Empty here only when the main connection failed, since that branch makes the tray item.
        if (!platform->statusItem)
            platform->statusItem = std::move(sim.platform->statusItem);
    }
    if (!connection) {
        // No display: nothing can be injected or shown, and the answers say so.
        auto sim = sim::createSimPlatform();
        // A second simulated platform, because the block above has already moved parts out of its
        // own. The settings go in through the simulation's handles before the parts change owner.
        auto* permissions = sim.permissions;
        permissions->trusted = false;
        permissions->screen = false;
        permissions->eventPosting = false;
        sim.displays->all.clear();
        sim.displays->mainId = 0;
        sim.focus->frame.reset();
        sim.focus->element.reset();
        sim.input->pointer.reset();
        platform->input = std::move(sim.platform->input);
        platform->permissions = std::move(sim.platform->permissions);
        platform->displays = std::move(sim.platform->displays);
        platform->focus = std::move(sim.platform->focus);
    }
    // None of these is handed an X connection, so they sit outside both branches.
    platform->keychain = std::make_unique<x11::SecretServiceKeychain>();
    platform->deviceKeys = std::make_unique<x11::OpenSslDeviceKeys>();
    platform->notifications = std::make_unique<x11::DbusNotifications>(clock);
    platform->idleInhibitor = std::make_unique<x11::ScreenSaverInhibitor>();
    platform->screenLock = std::make_unique<x11::LogindSession>(clock);
    return platform;
}

}  // namespace kelvo::platform
