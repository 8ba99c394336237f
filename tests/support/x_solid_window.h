#pragma once

#include <QByteArray>
#include <QColor>
#include <QRect>

namespace kelvo::test {

// What the small X clients of the tests (painters, input recorders) open alike. The display is
// an Xlib `Display*` and the ids are X ids, kept opaque so that Xlib's macros stay out of the
// tests that include this.

// A connection to `displayName` (the environment's display when empty), with Xlib made safe
// for threads first: the code under test and other clients of the test use Xlib on other
// threads of the process. Null when the server cannot be reached.
void* openXDisplay(const QByteArray& displayName);

// A cursor with no visible pixel (a one-pixel mask that is clear). Captures draw the pointer
// into the picture; over a window with this cursor it shows nothing.
unsigned long createBlankCursor(void* display);

// The pixel of `colour` on the servers the tests start: 24-bit TrueColor, 0xRRGGBB.
unsigned long trueColourPixel(const QColor& colour);

// A window of one solid colour over `area` of root coordinates, override-redirect (placed where
// asked and on top: no window manager places or raises it), mapped and drawn before this
// answers its id. `cursor` (0: the parent's) shows over it; it selects `eventMask`.
unsigned long openSolidWindow(void* display, const QRect& area, const QColor& colour,
                              unsigned long cursor, long eventMask = 0);

}  // namespace kelvo::test
