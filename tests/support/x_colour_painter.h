#pragma once

#include <QByteArray>
#include <QColor>
#include <QRect>
#include <QString>
#include <cstdlib>

namespace kelvo::test {

// Whether a captured or decoded pixel shows a painted colour, within what the YUV round trip
// and the encoder change.
inline bool colourNear(QRgb a, const QColor& b, int tolerance) {
    return std::abs(qRed(a) - b.red()) <= tolerance &&
           std::abs(qGreen(a) - b.green()) <= tolerance &&
           std::abs(qBlue(a) - b.blue()) <= tolerance;
}

inline QString describeColour(QRgb c) {
    return QStringLiteral("(%1,%2,%3)").arg(qRed(c)).arg(qGreen(c)).arg(qBlue(c));
}

// A small X client that paints known colours on a display: each fill is an override-redirect
// window of one solid colour over a rectangle of root coordinates, so what a screen capture of
// that region sees is known exactly. Everything it made goes with it.
class XColourPainter {
public:
    explicit XColourPainter(const QByteArray& displayName);
    ~XColourPainter();
    XColourPainter(const XColourPainter&) = delete;
    XColourPainter& operator=(const XColourPainter&) = delete;

    // Whether the pointer shows over a fill. Captures draw the pointer into the picture, so by
    // default a fill hides it: what a capture sees of the fill is then its colour alone, wherever
    // an earlier test left the pointer.
    enum class Pointer { Hidden, Shown };

    bool isOpen() const { return display_ != nullptr; }
    // Covers `area` with `colour` (on top of earlier fills) and waits until the server drew it.
    bool fill(const QRect& area, const QColor& colour, Pointer pointer = Pointer::Hidden);
    // A managed-style top-level window (not override-redirect) with a title, as an application
    // would map one; answers its id.
    unsigned long openWindow(const QRect& area, const QColor& colour, const QByteArray& title);
    // Repaints the latest fill in another colour (a changing picture for latency figures).
    void recolour(const QColor& colour);

private:
    void* display_ = nullptr;
    unsigned long last_window_ = 0;
    unsigned long blank_cursor_ = 0;
};

}  // namespace kelvo::test
