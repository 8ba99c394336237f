/*
 * Opens the connection, cursor and windows that small X clients share. A caller connects first and
 * passes the opaque display to the other calls; a blank cursor made on it can then go to
 * openSolidWindow, which takes its colour from trueColourPixel.
 */
#include "tests/support/x_solid_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kelvo::test {

void* openXDisplay(const QByteArray& displayName) {
    XInitThreads();
    return XOpenDisplay(displayName.isEmpty() ? nullptr : displayName.constData());
}

unsigned long createBlankCursor(void* display) {
    Display* d = static_cast<Display*>(display);
    const char clear = 0;
    const Pixmap empty = XCreateBitmapFromData(d, DefaultRootWindow(d), &clear, 1, 1);
    XColor black{};
    const Cursor cursor = XCreatePixmapCursor(d, empty, empty, &black, &black, 0, 0);
    // The cursor does not need the bitmap once it is made, so the bitmap can go at once.
    XFreePixmap(d, empty);
    return cursor;
}

// Red goes to bits 16 to 23, green to 8 to 15 and blue to 0 to 7: (255, 128, 0) gives 0xFF8000.
unsigned long trueColourPixel(const QColor& colour) {
    return (static_cast<unsigned long>(colour.red()) << 16) |
           (static_cast<unsigned long>(colour.green()) << 8) |
           static_cast<unsigned long>(colour.blue());
}

unsigned long openSolidWindow(void* display, const QRect& area, const QColor& colour,
                              unsigned long cursor, long eventMask) {
    Display* d = static_cast<Display*>(display);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = trueColourPixel(colour);
    // Only attributes whose bit is set here take effect, so a zero cursor or event mask leaves the
    // default.
    unsigned long mask = CWOverrideRedirect | CWBackPixel;
    if (cursor) {
        attributes.cursor = cursor;
        mask |= CWCursor;
    }
    if (eventMask) {
        attributes.event_mask = eventMask;
        mask |= CWEventMask;
    }
    const Window w =
        XCreateWindow(d, DefaultRootWindow(d), area.x(), area.y(),
                      static_cast<unsigned>(area.width()), static_cast<unsigned>(area.height()), 0,
                      CopyFromParent, InputOutput, CopyFromParent, mask, &attributes);
    XMapRaised(d, w);
    XClearWindow(d, w);
    XSync(d, False);
    return w;
}

}  // namespace kelvo::test
