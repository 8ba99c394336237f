/*
 * Paints known solid colours on an X display over one connection, opened in the constructor and
 * closed in the destructor. A fill makes a new window through openSolidWindow and remembers it, so
 * that recolour can repaint the latest one. A window from openWindow is not remembered, and
 * recolour does not reach it. Without a connection the calls do nothing.
 */
#include "tests/support/x_colour_painter.h"

#include "tests/support/x_solid_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kelvo::test {

namespace {

Display* dpy(void* p) {
    return static_cast<Display*>(p);
}

}  // namespace

XColourPainter::XColourPainter(const QByteArray& displayName) {
    // The bridge under test uses Xlib on other threads of this process.
    display_ = openXDisplay(displayName);
    if (display_)
        blank_cursor_ = createBlankCursor(display_);
}

XColourPainter::~XColourPainter() {
    if (display_)
        XCloseDisplay(dpy(display_));  // the server destroys this client's windows
}

bool XColourPainter::fill(const QRect& area, const QColor& colour, Pointer pointer) {
    if (!display_)
        return false;
    last_window_ =
        openSolidWindow(display_, area, colour, pointer == Pointer::Hidden ? blank_cursor_ : 0);
    return true;
}

unsigned long XColourPainter::openWindow(const QRect& area, const QColor& colour,
                                         const QByteArray& title) {
    if (!display_)
        return 0;
    Display* d = dpy(display_);
    const Window w = XCreateSimpleWindow(
        d, DefaultRootWindow(d), area.x(), area.y(), static_cast<unsigned>(area.width()),
        static_cast<unsigned>(area.height()), 0, 0, trueColourPixel(colour));
    XStoreName(d, w, title.constData());
    XMapRaised(d, w);
    XClearWindow(d, w);
    XSync(d, False);
    return w;
}

void XColourPainter::recolour(const QColor& colour) {
    if (!display_ || !last_window_)
        return;
    Display* d = dpy(display_);
    // A new background shows only once the window is cleared, so both calls are needed, in this
    // order.
    XSetWindowBackground(d, last_window_, trueColourPixel(colour));
    XClearWindow(d, last_window_);
    XSync(d, False);
}

}  // namespace kelvo::test
