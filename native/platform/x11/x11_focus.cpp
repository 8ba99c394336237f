#include "native/platform/x11/x11_focus.h"

#include "native/platform/x11/x11_connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kelvo::platform::x11 {

X11Focus::X11Focus(std::shared_ptr<X11Connection> connection, std::function<QPoint()> mainOrigin)
    : connection_(std::move(connection)), mainOrigin_(std::move(mainOrigin)) {}

std::optional<QRectF> X11Focus::focusedWindowFrame() {
    Display* dpy = connection_->display();
    Window window = None;
    const Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", True);
    if (active != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, connection_->root(), active, 0, 1, False, XA_WINDOW, &type,
                               &format, &count, &after, &data) == Success &&
            data && count == 1 && format == 32)
            window = *reinterpret_cast<Window*>(data);
        if (data)
            XFree(data);
    }
    if (window == None) {
        int revert = 0;
        XGetInputFocus(dpy, &window, &revert);
    }
    if (window == None || window == PointerRoot || window == connection_->root())
        return std::nullopt;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(dpy, window, &attrs) || connection_->syncFailed())
        return std::nullopt;
    int x = 0, y = 0;
    Window child = None;
    if (!XTranslateCoordinates(dpy, window, connection_->root(), 0, 0, &x, &y, &child) ||
        connection_->syncFailed())
        return std::nullopt;
    const QPoint origin = mainOrigin_ ? mainOrigin_() : QPoint();
    return QRectF(x - origin.x(), y - origin.y(), attrs.width, attrs.height);
}

}  // namespace kelvo::platform::x11
