#include "tests/support/x_colour_painter.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kelvo::test {

namespace {

Display* dpy(void* p) {
    return static_cast<Display*>(p);
}

unsigned long pixelOf(const QColor& c) {
    // The servers the tests start are 24-bit TrueColor: 0xRRGGBB.
    return (static_cast<unsigned long>(c.red()) << 16) |
           (static_cast<unsigned long>(c.green()) << 8) | static_cast<unsigned long>(c.blue());
}

}  // namespace

XColourPainter::XColourPainter(const QByteArray& displayName) {
    // The bridge under test uses Xlib on other threads of this process.
    XInitThreads();
    display_ = XOpenDisplay(displayName.isEmpty() ? nullptr : displayName.constData());
    if (!display_)
        return;
    // A cursor with no visible pixel: a one-pixel mask that is clear.
    Display* d = dpy(display_);
    const char clear = 0;
    const Pixmap empty = XCreateBitmapFromData(d, DefaultRootWindow(d), &clear, 1, 1);
    XColor black{};
    blank_cursor_ = XCreatePixmapCursor(d, empty, empty, &black, &black, 0, 0);
    XFreePixmap(d, empty);
}

XColourPainter::~XColourPainter() {
    if (display_)
        XCloseDisplay(dpy(display_));  // the server destroys this client's windows
}

bool XColourPainter::fill(const QRect& area, const QColor& colour, Pointer pointer) {
    if (!display_)
        return false;
    Display* d = dpy(display_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = pixelOf(colour);
    unsigned long mask = CWOverrideRedirect | CWBackPixel;
    if (pointer == Pointer::Hidden && blank_cursor_) {
        attributes.cursor = blank_cursor_;
        mask |= CWCursor;
    }
    const Window w = XCreateWindow(
        d, DefaultRootWindow(d), area.x(), area.y(), static_cast<unsigned>(area.width()),
        static_cast<unsigned>(area.height()), 0, CopyFromParent, InputOutput, CopyFromParent,
        mask, &attributes);
    XMapRaised(d, w);
    XClearWindow(d, w);
    XSync(d, False);
    last_window_ = w;
    return true;
}

unsigned long XColourPainter::openWindow(const QRect& area, const QColor& colour,
                                         const QByteArray& title) {
    if (!display_)
        return 0;
    Display* d = dpy(display_);
    const Window w = XCreateSimpleWindow(
        d, DefaultRootWindow(d), area.x(), area.y(), static_cast<unsigned>(area.width()),
        static_cast<unsigned>(area.height()), 0, 0, pixelOf(colour));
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
    XSetWindowBackground(d, last_window_, pixelOf(colour));
    XClearWindow(d, last_window_);
    XSync(d, False);
}

}  // namespace kelvo::test
