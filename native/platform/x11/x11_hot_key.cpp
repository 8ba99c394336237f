/*
 * Grabs one key combination on the root window and runs a callback when it is pressed. The socket
 * notifier wakes readEvents, which drains the connection and queues the callback rather than
 * calling it directly. The flag registered_ ties the two sides together: it is set once the grabs
 * have succeeded, and tested both when events are read and when the queued call runs.
 */
#include "native/platform/x11/x11_hot_key.h"

#include <QMetaObject>

#include "native/platform/x11/x11_connection.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace kelvo::platform::x11 {

namespace {

constexpr unsigned int kModifiers = ControlMask | Mod1Mask | ShiftMask;
// Caps Lock and Num Lock (Mod2 on every common layout) in every combination.
constexpr unsigned int kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

}  // namespace

X11HotKey::X11HotKey(std::shared_ptr<X11Connection> connection)
    : connection_(std::move(connection)) {
    Display* dpy = connection_->display();
    keycode_ = XKeysymToKeycode(dpy, XK_x);
    notifier_ = std::make_unique<QSocketNotifier>(ConnectionNumber(dpy), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [this] { readEvents(); });
}

X11HotKey::~X11HotKey() {
    lifetime_.end();
    unregisterKey();
}

// A second call while registered returns true and keeps the first callback.
bool X11HotKey::registerKey(std::function<void()> pressed) {
    if (registered_)
        return true;
    if (keycode_ == 0)
        return false;
    Display* dpy = connection_->display();
    // Clears the errors of earlier requests, so that the check below answers for the grabs alone.
    connection_->syncFailed();
    for (unsigned int lock : kLockVariants)
        XGrabKey(dpy, keycode_, kModifiers | lock, connection_->root(), True, GrabModeAsync,
                 GrabModeAsync);
    if (connection_->syncFailed()) {
        // Held by someone else: leave none of our variants behind.
        ungrabAll();
        return false;
    }
    pressed_ = std::move(pressed);
    registered_ = true;
    return true;
}

void X11HotKey::unregisterKey() {
    if (!registered_)
        return;
    ungrabAll();
    registered_ = false;
    pressed_ = nullptr;
}

void X11HotKey::ungrabAll() {
    Display* dpy = connection_->display();
    for (unsigned int lock : kLockVariants)
        XUngrabKey(dpy, keycode_, kModifiers | lock, connection_->root());
    connection_->syncFailed();
}

void X11HotKey::readEvents() {
    Display* dpy = connection_->display();
    bool hit = false;
    // Drained to the end, because events Xlib has already read no longer wake the notifier;
    // several presses in one batch give one call.
    while (XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (event.type == KeyPress && int(event.xkey.keycode) == keycode_ &&
            (event.xkey.state & kModifiers) == kModifiers)
            hit = true;
    }
    if (!hit || !registered_)
        return;
    // Handled after this event, on the main queue, as a press from anywhere else would be.
    QMetaObject::invokeMethod(
        notifier_.get(),
        [this, token = lifetime_.token()] {
            // The key may have been unregistered between the queueing and this call.
            if (token && registered_ && pressed_)
                pressed_();
        },
        Qt::QueuedConnection);
}

}  // namespace kelvo::platform::x11
