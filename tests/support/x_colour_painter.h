#pragma once

#include <QByteArray>
#include <QColor>
#include <QRect>

namespace kelvo::test {

// A small X client that paints known colours on a display: each fill is an override-redirect
// window of one solid colour over a rectangle of root coordinates, so what a screen capture of
// that region sees is known exactly. Everything it made goes with it.
class XColourPainter {
public:
    explicit XColourPainter(const QByteArray& displayName);
    ~XColourPainter();
    XColourPainter(const XColourPainter&) = delete;
    XColourPainter& operator=(const XColourPainter&) = delete;

    bool isOpen() const { return display_ != nullptr; }
    // Covers `area` with `colour` (on top of earlier fills) and waits until the server drew it.
    bool fill(const QRect& area, const QColor& colour);
    // A managed-style top-level window (not override-redirect) with a title, as an application
    // would map one; answers its id.
    unsigned long openWindow(const QRect& area, const QColor& colour, const QByteArray& title);
    // Repaints the latest fill in another colour (a changing picture for latency figures).
    void recolour(const QColor& colour);

private:
    void* display_ = nullptr;
    unsigned long last_window_ = 0;
};

}  // namespace kelvo::test
