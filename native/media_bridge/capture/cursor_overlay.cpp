#include "native/media_bridge/capture/cursor_overlay.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cstring>

namespace kelvo::native {

namespace {

inline int floorEven(int v) {
    return v & ~1;
}

inline int ceilEven(int v) {
    return (v + 1) & ~1;
}

}  // namespace

QRect cursorRect(const CursorImage& cursor, QPoint origin, QSize frameSize) {
    if (cursor.isEmpty() || frameSize.isEmpty())
        return {};
    const QPoint topLeft = cursor.position - cursor.hotSpot - origin;
    const int x0 = std::max(0, floorEven(topLeft.x()));
    const int y0 = std::max(0, floorEven(topLeft.y()));
    const int x1 = std::min(frameSize.width() & ~1, ceilEven(topLeft.x() + cursor.width));
    const int y1 = std::min(frameSize.height() & ~1, ceilEven(topLeft.y() + cursor.height));
    if (x1 <= x0 || y1 <= y0)
        return {};
    return QRect(QPoint(x0, y0), QPoint(x1 - 1, y1 - 1));
}

void blendCursor(uint8_t* bgrx, int stride, QRect area, const CursorImage& cursor, QPoint origin) {
    if (cursor.isEmpty() || area.isEmpty() ||
        cursor.argb.size() < static_cast<size_t>(cursor.width) * cursor.height)
        return;
    const QPoint topLeft = cursor.position - cursor.hotSpot - origin;
    // The pointer's pixels inside the area, in picture coordinates.
    const QRect covered = area.intersected(QRect(topLeft, QSize(cursor.width, cursor.height)));
    for (int y = covered.top(); y <= covered.bottom(); ++y) {
        const uint32_t* src = cursor.argb.data() +
                              static_cast<size_t>(y - topLeft.y()) * cursor.width +
                              (covered.left() - topLeft.x());
        uint8_t* dst = bgrx + static_cast<qsizetype>(y - area.top()) * stride +
                       static_cast<qsizetype>(covered.left() - area.left()) * 4;
        for (int x = covered.left(); x <= covered.right(); ++x, ++src, dst += 4) {
            const uint32_t p = *src;
            const uint32_t a = p >> 24;
            if (a == 0)
                continue;
            // Premultiplied: the shape's colour plus what shows through it.
            const uint32_t keep = 255 - a;
            const uint32_t c[3] = {p & 0xff, (p >> 8) & 0xff, (p >> 16) & 0xff};  // B, G, R
            for (int i = 0; i < 3; ++i)
                dst[i] = static_cast<uint8_t>(
                    std::min<uint32_t>(255, c[i] + (dst[i] * keep + 127) / 255));
        }
    }
}

CursorOverlay::~CursorOverlay() {
    if (display_)
        XCloseDisplay(static_cast<Display*>(display_));
}

bool CursorOverlay::open(const QByteArray& displayName) {
    if (display_)
        return true;
    Display* d = XOpenDisplay(displayName.isEmpty() ? nullptr : displayName.constData());
    if (!d)
        return false;
    int event = 0, error = 0, major = 0, minor = 0;
    // The version must be asked once before any other XFixes request on the connection.
    if (!XFixesQueryExtension(d, &event, &error) || !XFixesQueryVersion(d, &major, &minor) ||
        major < 1) {
        XCloseDisplay(d);
        return false;
    }
    display_ = d;
    return true;
}

bool CursorOverlay::fetch() {
    XFixesCursorImage* image = XFixesGetCursorImage(static_cast<Display*>(display_));
    if (!image)
        return false;
    cursor_.position = QPoint(image->x, image->y);
    cursor_.hotSpot = QPoint(image->xhot, image->yhot);
    // The shape is copied only when it changed; the position comes with every answer.
    const size_t count = static_cast<size_t>(image->width) * image->height;
    if (image->cursor_serial != serial_ || cursor_.argb.size() != count ||
        cursor_.width != image->width) {
        cursor_.width = image->width;
        cursor_.height = image->height;
        cursor_.argb.resize(count);
        // Xlib hands the pixels out as longs, one 32-bit ARGB value in each.
        for (size_t i = 0; i < count; ++i)
            cursor_.argb[i] = static_cast<uint32_t>(image->pixels[i]);
        serial_ = image->cursor_serial;
    }
    XFree(image);
    return !cursor_.isEmpty();
}

bool CursorOverlay::drawInto(const uint8_t* bgrx, int stride, int width, int height, QPoint origin,
                             const I420Planes& out) {
    if (!display_ || !bgrx || !fetch())
        return false;
    const QRect area = cursorRect(cursor_, origin, QSize(width, height));
    if (area.isEmpty())
        return false;
    const int rowBytes = area.width() * 4;
    scratch_.resize(static_cast<size_t>(rowBytes) * area.height());
    for (int y = 0; y < area.height(); ++y)
        std::memcpy(scratch_.data() + static_cast<size_t>(y) * rowBytes,
                    bgrx + static_cast<qsizetype>(area.top() + y) * stride +
                        static_cast<qsizetype>(area.left()) * 4,
                    static_cast<size_t>(rowBytes));
    blendCursor(scratch_.data(), rowBytes, area, cursor_, origin);
    return convertBgrxToI420(scratch_.data(), rowBytes, area.width(), area.height(), out,
                             area.left(), area.top());
}

}  // namespace kelvo::native
