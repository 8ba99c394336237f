#pragma once

#include <QMarginsF>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

namespace kelvo::app {

// The geometry of the viewer's remote-screen stage: where the remote screen is drawn in the
// stage's layout area, fitted inside or filling it, zoomed and panned, and the conversions
// between layout points and normalised points of the remote screen ((0, 0) its top-left corner,
// (1, 1) its bottom-right one). An immutable value; the stage builds a fresh one whenever it
// needs the geometry and keeps only its inputs.
class SessionViewport {
public:
    // `centre`: the remote point wanted at the centre of `bounds`; `fill`: cover `bounds`
    // (cutting parts off) instead of fitting inside; `insets`: edges kept clear in fit mode only;
    // `size`: the layout area; `aspect`: the remote screen's width / height; `zoom`: the
    // magnification over the fitted or filled size (callers hold it within 1..4).
    SessionViewport(QPointF centre, bool fill, QMarginsF insets, QSizeF size, double aspect,
                    double zoom);

    // The area the stage may use.
    const QRectF& bounds() const { return bounds_; }
    // Where the remote screen is drawn; may extend beyond `bounds`; (0, 0, 0, 0) when the
    // geometry is unusable.
    const QRectF& stage() const { return stage_; }
    bool empty() const { return !(stage_.left() < stage_.right() && stage_.top() < stage_.bottom()); }

    // A normalised point in layout points (not clamped).
    QPointF stagePoint(QPointF normalised) const;
    // A layout point as a normalised point, clamped to 0..1; (0.5, 0.5) for an empty stage.
    QPointF source(QPointF layout) const;
    // Inside both `bounds` and `stage` (left and top edges in, right and bottom edges out).
    bool contains(QPointF layout) const;
    // The pan centre after dragging the picture by `delta` layout pixels.
    QPointF pan(QPointF delta) const;
    // The pan centre that keeps the normalised point at least a margin inside `bounds`.
    QPointF reveal(QPointF normalised) const;
    // The pan centre that keeps the remote point under `focal` there after zooming by `ratio`
    // (new zoom / current zoom).
    QPointF centerAfterZoom(QPointF focal, double ratio) const;

private:
    QRectF bounds_;
    QRectF stage_;
};

// The stage's layout rules around the viewport.
namespace stage_rules {
// The band the toolbar takes at the top of the stage area: a third of the height at most
// (0.32), and 70 while the toolbar is shown or pinned, 48 otherwise.
double bandHeight(double areaHeight, bool toolbarShown);
// Where the remote screen's area starts below the stage area's top: at once in the phone
// layout, else below the band and the window's top safe-area inset.
double screenTop(bool phone, double bandHeight, double topInset);
// The remote screen's width / height: the video's size (turned by a rotation of 90 or 270),
// else the renderer's whole-pixel size when both are at least 1, else 16 / 9.
double aspect(double videoWidth, double videoHeight, int rotation, double rendererWidth,
              double rendererHeight);
// The centre the viewport is built with: a filled screen at zoom 1 and the untouched centre
// shows its top edge outside the phone layout (cut at the bottom), otherwise the pan centre.
QPointF centre(bool phone, bool fill, double zoom, QPointF panCenter);
}  // namespace stage_rules

}  // namespace kelvo::app
