/*
 * Lays out the remote screen as two rectangles, the usable bounds and the drawn stage, and
 * converts points between layout pixels and the normalised remote screen. The constructor does the
 * whole layout, and the queries read only those two rectangles. The pan, reveal and zoom methods
 * change nothing: they return a new centre, which takes effect once another viewport is built with
 * it. The stage_rules functions are independent of the class and work out values such as its
 * aspect and centre.
 */
#include "app/session_screen/session_viewport.h"

#include <algorithm>
#include <cmath>

namespace kelvo::app {
namespace {

// Clamps without asserting lo <= hi: a stage wider than its bounds has lo below hi, a narrower
// one never gets here.
double clampTo(double v, double lo, double hi) { return std::max(lo, std::min(v, hi)); }

// The comparison is negated so that a NaN edge, which compares false, also counts as empty.
bool emptyRect(const QRectF& r) { return !(r.left() < r.right() && r.top() < r.bottom()); }

// Along one axis: a stage longer than the bounds covers them edge to edge, the centre choosing
// the visible part; a shorter (or equal) one is centred and the pan centre plays no part.
double place(double length, double boundsStart, double boundsLength, double centre) {
    // With bounds 0..100 and length 200, centre 0.5 starts the stage at -50; centre 0 would start
    // it at 50 and is clamped to 0, so no gap opens at the edge.
    if (length > boundsLength)
        return clampTo(boundsStart + boundsLength / 2 - centre * length,
                       boundsStart + boundsLength - length, boundsStart);
    return boundsStart + (boundsLength - length) / 2;
}

}  // namespace

SessionViewport::SessionViewport(QPointF centre, bool fill, QMarginsF insets, QSizeF size,
                                 double aspect, double zoom) {
    const QRectF area(0, 0, size.width(), size.height());
    bounds_ = fill ? area
                   : QRectF(QPointF(area.left() + insets.left(), area.top() + insets.top()),
                            QPointF(area.right() - insets.right(), area.bottom() - insets.bottom()));
    if (emptyRect(bounds_) || !std::isfinite(aspect) || aspect <= 0) {
        stage_ = QRectF(0, 0, 0, 0);
        return;
    }
    const double w = bounds_.width();
    const double h = bounds_.height();
    // The base is a height. For bounds of 800 x 600 and aspect 2, fitting takes min(400, 600) and
    // draws 800 x 400, while filling takes max and draws 1200 x 600.
    const double base = fill ? std::max(w / aspect, h) : std::min(w / aspect, h);
    const double height = base * zoom;
    const double width = aspect * height;
    stage_ = QRectF(place(width, bounds_.left(), w, centre.x()),
                    place(height, bounds_.top(), h, centre.y()), width, height);
    // A zero, negative or NaN zoom ends here, in the same empty value as unusable bounds.
    if (emptyRect(stage_))
        stage_ = QRectF(0, 0, 0, 0);
}

QPointF SessionViewport::stagePoint(QPointF p) const {
    return {stage_.left() + stage_.width() * p.x(), stage_.top() + stage_.height() * p.y()};
}

QPointF SessionViewport::source(QPointF q) const {
    if (empty())
        return {0.5, 0.5};
    return {clampTo((q.x() - stage_.left()) / stage_.width(), 0, 1),
            clampTo((q.y() - stage_.top()) / stage_.height(), 0, 1)};
}

bool SessionViewport::contains(QPointF q) const {
    if (empty())
        return false;
    auto inside = [&q](const QRectF& r) {
        return q.x() >= r.left() && q.x() < r.right() && q.y() >= r.top() && q.y() < r.bottom();
    };
    return inside(bounds_) && inside(stage_);
}

// Dragging right by 10 brings the point 10 pixels left of the middle to the middle. The clamp in
// source() keeps the result within 0..1.
QPointF SessionViewport::pan(QPointF delta) const { return source(bounds_.center() - delta); }

QPointF SessionViewport::reveal(QPointF p) const {
    const QPointF s = stagePoint(p);
    // Halving the shorter side keeps the inner rectangle from turning inside out: bounds 30 high
    // get a margin of 15.
    const double margin = std::min(std::min(bounds_.width(), bounds_.height()) / 2, 20.0);
    const QRectF inner = bounds_.adjusted(margin, margin, -margin, -margin);
    const QPointF t(clampTo(s.x(), inner.left(), inner.right()),
                    clampTo(s.y(), inner.top(), inner.bottom()));
    return pan(t - s);
}

QPointF SessionViewport::centerAfterZoom(QPointF focal, double ratio) const {
    const QPointF c = bounds_.center();
    if (empty() || !(ratio > 0))
        return source(c);
    const QPointF s = source(focal);
    // The distance from focal to middle spans fewer normalised units on the enlarged stage. With a
    // stage 1000 wide, ratio 2 and a focal point at 0.4 lying 100 pixels left of the middle, the
    // new centre is 0.4 + 100 / 2000 = 0.45.
    return {clampTo(s.x() + (c.x() - focal.x()) / (stage_.width() * ratio), 0, 1),
            clampTo(s.y() + (c.y() - focal.y()) / (stage_.height() * ratio), 0, 1)};
}

namespace stage_rules {

double bandHeight(double areaHeight, bool toolbarShown) {
    return std::min(0.32 * areaHeight, toolbarShown ? 70.0 : 48.0);
}

double screenTop(bool phone, double band, double topInset) { return phone ? 0 : band + topInset; }

double aspect(double videoWidth, double videoHeight, int rotation, double rendererWidth,
              double rendererHeight) {
    if (videoWidth > 0 && videoHeight > 0)
        return (rotation == 90 || rotation == 270) ? videoHeight / videoWidth : videoWidth / videoHeight;
    const double w = std::floor(rendererWidth);
    const double h = std::floor(rendererHeight);
    if (w >= 1 && h >= 1)
        return w / h;
    return 16.0 / 9;
}

QPointF centre(bool phone, bool fill, double zoom, QPointF panCenter) {
    // The comparison is exact, so the first zoom or pan leaves this case.
    if (!phone && fill && zoom == 1 && panCenter == QPointF(0.5, 0.5))
        return {0.5, 0.0};
    return panCenter;
}

}  // namespace stage_rules

}  // namespace kelvo::app
