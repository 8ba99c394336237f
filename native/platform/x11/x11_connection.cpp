#include "native/platform/x11/x11_connection.h"

#include <QHash>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

namespace kelvo::platform::x11 {

namespace {

// Xlib has one process-wide error handler. Errors on our own connections are counted here;
// errors of any other connection (GStreamer's capture has its own) go to the handler that was
// installed before ours.
XErrorHandler previousHandler = nullptr;
QHash<Display*, int>& errorCounts() {
    static QHash<Display*, int> counts;
    return counts;
}

int trapError(Display* display, XErrorEvent* event) {
    auto it = errorCounts().find(display);
    if (it != errorCounts().end()) {
        ++it.value();
        return 0;
    }
    return previousHandler ? previousHandler(display, event) : 0;
}

}  // namespace

std::shared_ptr<X11Connection> X11Connection::open(const QByteArray& displayName) {
    Display* display = XOpenDisplay(displayName.isEmpty() ? nullptr : displayName.constData());
    if (!display)
        return nullptr;
    return std::shared_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::X11Connection(Display* display) : display_(display) {
    if (errorCounts().isEmpty()) {
        XErrorHandler current = XSetErrorHandler(trapError);
        if (current != trapError)
            previousHandler = current;
    }
    errorCounts().insert(display_, 0);
    root_ = DefaultRootWindow(display_);
    int event = 0, error = 0, major = 0, minor = 0;
    xtest_ = XTestQueryExtension(display_, &event, &error, &major, &minor);
    randr_ = XRRQueryExtension(display_, &event, &error) &&
             XRRQueryVersion(display_, &major, &minor) && (major > 1 || minor >= 5);
}

X11Connection::~X11Connection() {
    XCloseDisplay(display_);
    errorCounts().remove(display_);
}

bool X11Connection::syncFailed() {
    XSync(display_, False);
    int& count = errorCounts()[display_];
    const bool failed = count > 0;
    count = 0;
    return failed;
}

}  // namespace kelvo::platform::x11
