#pragma once

#include <QByteArray>
#include <QPoint>
#include <QRect>
#include <cstdint>
#include <vector>

#include "native/media_bridge/capture/yuv_convert.h"

namespace kelvo::native {

// The pointer as the X server shows it: its shape as premultiplied ARGB (one 32-bit word per
// pixel, alpha in the top byte), its hot spot and where the hot spot is in root coordinates.
struct CursorImage {
    QPoint position;
    QPoint hotSpot;
    int width = 0;
    int height = 0;
    std::vector<uint32_t> argb;

    bool isEmpty() const { return width <= 0 || height <= 0; }
};

// The rectangle of a picture (of `frameSize`, whose top-left is `origin` in root coordinates)
// that the pointer covers, widened to even edges so that whole 2 x 2 chroma blocks can be
// converted again, and clipped to the picture. Empty when the pointer is elsewhere.
QRect cursorRect(const CursorImage& cursor, QPoint origin, QSize frameSize);

// Blends the pointer over BGRx pixels: `bgrx` holds the picture's rectangle `area` (in picture
// coordinates, rows `stride` bytes apart) and only the pointer's pixels inside it change.
void blendCursor(uint8_t* bgrx, int stride, QRect area, const CursorImage& cursor, QPoint origin);

// Draws the pointer into captured pictures. The captured BGRx buffer belongs to the capture
// element and is not ours to write, so the pointer's rectangle is copied out, the pointer blended
// into that copy, and the copy converted over the same rectangle of the I420 picture: the
// picture gets exactly the pixels a blend before the whole conversion would have given, and
// only the pointer's rectangle costs anything. One X connection of its own, used only from the
// capture's streaming thread.
class CursorOverlay {
public:
    CursorOverlay() = default;
    ~CursorOverlay();
    CursorOverlay(const CursorOverlay&) = delete;
    CursorOverlay& operator=(const CursorOverlay&) = delete;

    // Connects to the display. False when the display or its XFixes extension is missing.
    bool open(const QByteArray& displayName);
    bool isOpen() const { return display_ != nullptr; }

    // Asks the server for the pointer and draws it into `out`, the I420 picture converted from
    // `bgrx` (`width` x `height`, even). `origin` is the picture's top-left in root coordinates.
    // Answers whether the pointer was drawn (false when it is outside the picture).
    bool drawInto(const uint8_t* bgrx, int stride, int width, int height, QPoint origin,
                  const I420Planes& out);

    // The pointer as last fetched (for tests).
    const CursorImage& lastCursor() const { return cursor_; }

private:
    bool fetch();

    void* display_ = nullptr;
    unsigned long serial_ = 0;
    CursorImage cursor_;
    std::vector<uint8_t> scratch_;
};

}  // namespace kelvo::native
