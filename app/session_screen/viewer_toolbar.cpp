/*
 * Decides when the session toolbar gives way to its handle, and works out the placement, insets
 * and menu sizes around it. The pointer and the open menus cancel one shared timer; when the last
 * of them lets go, the wait starts again and its end hides the bar. Stopping is final: from then
 * on no hide is armed or carried out. The free functions at the end are plain arithmetic and touch
 * no toolbar state.
 */
#include "app/session_screen/viewer_toolbar.h"

#include <algorithm>

namespace kelvo::app {

ViewerToolbar::ViewerToolbar(Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {
    scheduleHide();
}

ViewerToolbar::~ViewerToolbar() {
    stop();
}

void ViewerToolbar::setMoreOpen(bool open) {
    if (moreOpen_ == open)
        return;
    moreOpen_ = open;
    // An open menu holds the toolbar as the pointer does; closing it lets the wait start again
    // unless the pointer is still there.
    if (open)
        timer_.cancel();
    else if (pointerInside_ == 0 && !keyboardMenuOpen_)
        scheduleHide();
    emit changed();
}

void ViewerToolbar::setKeyboardMenuOpen(bool open) {
    if (keyboardMenuOpen_ == open)
        return;
    keyboardMenuOpen_ = open;
    if (open)
        timer_.cancel();
    else if (pointerInside_ == 0 && !moreOpen_)
        scheduleHide();
    emit changed();
}

void ViewerToolbar::pointerEntered() {
    ++pointerInside_;
    timer_.cancel();
}

void ViewerToolbar::pointerLeft() {
    // Held at 0 so that a leave without its enter cannot go negative: from -1 the next enter would
    // give 0, which reads as nobody there.
    pointerInside_ = std::max(0, pointerInside_ - 1);
    // The toolbar and its handle cross-fade: the pointer may be on the one coming in already.
    if (pointerInside_ > 0 || moreOpen_ || keyboardMenuOpen_)
        return;
    scheduleHide();
}

void ViewerToolbar::scheduleHide() {
    timer_.cancel();
    if (!pinned_ && !stopped_)
        timer_ = clock_.singleShot(kHideAfterMs, [this]() { fire(); });
}

void ViewerToolbar::fire() {
    if (stopped_ || pinned_ || !shown_)
        return;
    shown_ = false;
    emit changed();
}

void ViewerToolbar::reveal() {
    if (stopped_)
        return;
    if (!shown_) {
        shown_ = true;
        emit changed();
    }
    scheduleHide();
}

void ViewerToolbar::togglePin() {
    if (stopped_)
        return;
    pinned_ = !pinned_;
    emit changed();
    // Serves both directions: after pinning it only drops the pending hide, after unpinning it
    // starts a full new wait.
    scheduleHide();
}

void ViewerToolbar::stop() {
    stopped_ = true;
    timer_.cancel();
}

ToolbarPlacement toolbarPlacement(double bandHeight, bool sidePanelOpen) {
    ToolbarPlacement p;
    p.end = sidePanelOpen ? 348 : 8;
    p.height = std::max(0.0, bandHeight - 6);
    return p;
}

QMarginsF gripInsets(const QMarginsF& gesture, const QMarginsF& safeArea) {
    // A gesture inset of 30 over a safe area of 24 leaves 6; 20 over 24 leaves 0.
    const auto side = [](double g, double s) { return std::max(0.0, g - s); };
    return QMarginsF(side(gesture.left(), safeArea.left()), side(gesture.top(), safeArea.top()),
                     side(gesture.right(), safeArea.right()),
                     side(gesture.bottom(), safeArea.bottom()));
}

bool compactToolbar(double windowWidth) {
    return windowWidth < 1050;
}

MenuStyle phoneMenuStyle(double windowHeight, double bottomInset, double safeTop,
                         double safeBottom) {
    const double available = windowHeight - bottomInset - safeTop - safeBottom;
    MenuStyle s;
    s.minWidth = 208;
    s.minHeight = 0;
    s.maxWidth = 272;
    // With no insets, a window 800 high allows 336 and is cut to 280, 500 gives 210, and 200 gives
    // 84, raised to 96.
    s.maxHeight = std::clamp(0.42 * available, 96.0, 280.0);
    s.radius = 16;
    s.verticalMargin = 4;
    return s;
}

}  // namespace kelvo::app
