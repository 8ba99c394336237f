/*
 * Turns mouse, hover, wheel, trackpad and key events on a Quick item into messages for the
 * session's host, or into local panning, zooming and drawing. Handlers build fresh geometry with
 * project(), convert the position to a normalised remote point and pass it to pointer() or
 * sendScroll(), which check whether sending is allowed. Presses and keys are recorded when they go
 * down, and a release is forwarded only if its press is on record. releaseInput() tells the host
 * to let go and then clears the records, while clearInputState() clears them silently.
 */
#include "app/session_screen/stage_input.h"

#include <QFocusEvent>
#include <QHoverEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "app/session/remote_session.h"
#include "app/session/session_input.h"
#include "toolkit/clock.h"
#include "toolkit/json.h"

namespace kelvo::app {

namespace {

// evdev key codes (the X key code less 8) of the keys the host takes, by position.
struct KeyName {
    quint32 evdev;
    const char* code;
};
// A key missing from this table, such as evdev 55 or 58, gets an empty name and is never
// forwarded.
constexpr KeyName kKeys[] = {
    {1, "Escape"},        {2, "Digit1"},       {3, "Digit2"},      {4, "Digit3"},
    {5, "Digit4"},        {6, "Digit5"},       {7, "Digit6"},      {8, "Digit7"},
    {9, "Digit8"},        {10, "Digit9"},      {11, "Digit0"},     {12, "Minus"},
    {13, "Equal"},        {14, "Backspace"},   {15, "Tab"},        {16, "KeyQ"},
    {17, "KeyW"},         {18, "KeyE"},        {19, "KeyR"},       {20, "KeyT"},
    {21, "KeyY"},         {22, "KeyU"},        {23, "KeyI"},       {24, "KeyO"},
    {25, "KeyP"},         {26, "BracketLeft"}, {27, "BracketRight"}, {28, "Enter"},
    {29, "ControlLeft"},  {30, "KeyA"},        {31, "KeyS"},       {32, "KeyD"},
    {33, "KeyF"},         {34, "KeyG"},        {35, "KeyH"},       {36, "KeyJ"},
    {37, "KeyK"},         {38, "KeyL"},        {39, "Semicolon"},  {40, "Quote"},
    {41, "Backquote"},    {42, "ShiftLeft"},   {43, "Backslash"},  {44, "KeyZ"},
    {45, "KeyX"},         {46, "KeyC"},        {47, "KeyV"},       {48, "KeyB"},
    {49, "KeyN"},         {50, "KeyM"},        {51, "Comma"},      {52, "Period"},
    {53, "Slash"},        {54, "ShiftRight"},  {56, "AltLeft"},    {57, "Space"},
    {59, "F1"},           {60, "F2"},          {61, "F3"},         {62, "F4"},
    {63, "F5"},           {64, "F6"},          {65, "F7"},         {66, "F8"},
    {67, "F9"},           {68, "F10"},         {87, "F11"},        {88, "F12"},
    {97, "ControlRight"}, {100, "AltRight"},   {102, "Home"},      {103, "ArrowUp"},
    {104, "PageUp"},      {105, "ArrowLeft"},  {106, "ArrowRight"}, {107, "End"},
    {108, "ArrowDown"},   {109, "PageDown"},   {111, "Delete"},    {125, "MetaLeft"},
    {126, "MetaRight"},
};
constexpr quint32 kXKeyCodeOffset = 8;

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// An event that carries no points is treated as pointer 0, so its press and release still match.
int pointerId(const QPointerEvent* e) { return e->points().isEmpty() ? 0 : e->points().first().id(); }

}  // namespace

QString stageKeyCode(quint32 xKeyCode) {
    // The subtraction below is unsigned and would wrap for smaller codes. Key code 9 becomes 1,
    // "Escape".
    if (xKeyCode < kXKeyCodeOffset)
        return {};
    const quint32 evdev = xKeyCode - kXKeyCodeOffset;
    for (const KeyName& k : kKeys)
        if (k.evdev == evdev)
            return QString::fromLatin1(k.code);
    return {};
}

StageInput::StageInput(QQuickItem* parent) : QQuickItem(parent), clock_(&Clock::system()) {
    setAcceptedMouseButtons(Qt::AllButtons);
    setAcceptHoverEvents(true);
    setFlag(ItemIsFocusScope, false);
    // The stage gets its focus from a press, through takeFocus(), and not from the Tab chain.
    setActiveFocusOnTab(false);
}

StageInput::~StageInput() = default;

void StageInput::setSession(RemoteSession* session) {
    if (session_ == session)
        return;
    // The held state belongs to the old session, so it goes before the pointer changes. Nothing is
    // sent here; the old host hears of it only if releaseInput() ran earlier.
    clearInputState();
    session_ = session;
    emit sessionChanged();
}

// Null selects the system clock, so pointer() can use the clock without a check.
void StageInput::setClock(Clock* clock) { clock_ = clock ? clock : &Clock::system(); }

void StageInput::setAspect(double aspect) {
    if (aspect_ == aspect)
        return;
    aspect_ = aspect;
    emit viewChanged();
}
void StageInput::setFill(bool fill) {
    if (fill_ == fill)
        return;
    fill_ = fill;
    emit viewChanged();
}
void StageInput::setPhone(bool phone) {
    if (phone_ == phone)
        return;
    phone_ = phone;
    emit viewChanged();
}
void StageInput::setZoom(double zoom) {
    // Clamping before the comparison keeps repeated requests beyond a limit from signalling a
    // change each time.
    zoom = std::clamp(zoom, kMinZoom, kMaxZoom);
    if (zoom_ == zoom)
        return;
    zoom_ = zoom;
    emit viewChanged();
}
void StageInput::setPanCenter(QPointF centre) {
    centre = QPointF(clamp01(centre.x()), clamp01(centre.y()));
    if (panCenter_ == centre)
        return;
    panCenter_ = centre;
    emit viewChanged();
}
void StageInput::setInsets(QMarginsF insets) {
    insets_ = insets;
    emit viewChanged();
}
void StageInput::setStagePan(bool on) {
    if (stagePan_ == on)
        return;
    // The release goes out before the mode changes, so a button or key held across the switch does
    // not stay down on the host. Its physical release later finds no record and sends nothing.
    releaseInput();
    stagePan_ = on;
    emit modeChanged();
}
void StageInput::setDrawing(bool on) {
    if (drawing_ == on)
        return;
    drawing_ = on;
    // A stroke does not survive a mode change: moves draw again only after a new "down".
    penDown_ = false;
    emit modeChanged();
}
void StageInput::setKeyboardOpen(bool open) {
    if (keyboardOpen_ == open)
        return;
    keyboardOpen_ = open;
    emit modeChanged();
}
void StageInput::setPeerHorizontalScroll(bool on) {
    if (peerHorizontalScroll_ == on)
        return;
    peerHorizontalScroll_ = on;
    emit modeChanged();
}
void StageInput::setPeerScrollTarget(bool on) {
    if (peerScrollTarget_ == on)
        return;
    peerScrollTarget_ = on;
    emit modeChanged();
}

// Built from the current fields on each call, so a viewport obtained before a zoom or pan change
// is out of date and has to be requested again.
SessionViewport StageInput::project() const {
    return SessionViewport(stage_rules::centre(phone_, fill_, zoom_, panCenter_), fill_, insets_,
                           QSizeF(width(), height()), aspect_, zoom_);
}

// Chooses the scroll step in panZoomUpdate(). A peer with horizontal scrolling gets fine steps
// whatever its platform.
bool StageInput::coarseWheel() const {
    if (peerHorizontalScroll_ || !session_)
        return false;
    const QString platform = session_->input()->peerPlatform();
    return platform == QLatin1String("linux") || platform == QLatin1String("android");
}

bool StageInput::sessionReady() const { return session_ && !session_->isHost() && session_->ready(); }

// Stricter than sessionReady(), which is enough for drawing: the session must also allow input at
// this moment.
bool StageInput::canSend() const { return sessionReady() && session_->input()->canSendInput(); }

void StageInput::takeFocus() {
    // While the on-screen keyboard is open the focus stays where it is, as forcing it here would
    // take it away.
    if (!keyboardOpen_)
        forceActiveFocus(Qt::MouseFocusReason);
}

// Both phases go out together and nothing is recorded as pressed, so no later release is expected.
void StageInput::click(QPointF point, int button) {
    pointer(point, QStringLiteral("down"), button);
    pointer(point, QStringLiteral("up"), button);
}

// Pointer messages and drawing marks both pass through here, so readiness, permission and move
// spacing are checked in one place. Points are clamped to 0..1 first.
void StageInput::pointer(QPointF point, const QString& phase, int button, bool forceMove) {
    if (!sessionReady())
        return;
    const double x = clamp01(point.x());
    const double y = clamp01(point.y());
    if (drawing_) {
        // Drawing needs a ready session, not control: the marks are the viewer's own.
        if (phase == QLatin1String("down"))
            penDown_ = true;
        else if (phase == QLatin1String("up"))
            penDown_ = false;
        // "down" sets the pen and places the first mark, moves add more while it is down, and "up"
        // only lifts it. Each mark is sent to the peer and also added to the local session.
        if (phase != QLatin1String("up") && penDown_) {
            session_->send(Json{{"type", "annotation"}, {"x", x}, {"y", y}});
            session_->appendAnnotation(x, y);
            emit annotationSent(QPointF(x, y));
        }
        return;
    }
    if (!session_->input()->canSendInput())
        return;
    if (phase == QLatin1String("down") && keyboardOpen_)
        emit composerReset();
    if (phase == QLatin1String("move")) {
        // Only moves are spaced out; "down" and "up" go at once with their own position, so a
        // click lands correctly even after a dropped move. A forced move skips the wait but still
        // starts a new interval.
        const qint64 now = clock_->uptimeMs();
        // A dropped move is gone: the next one after the gap carries the newer position.
        if (!forceMove && lastMoveAt_ && now - *lastMoveAt_ < kMoveIntervalMs)
            return;
        lastMoveAt_ = now;
    }
    // Recorded only for points that passed the checks above, which lets sendScroll() tell whether
    // the remote pointer is already at its target.
    lastPointer_ = QPointF(x, y);
    session_->input()->sendPointer(x, y, phase, button);
}

void StageInput::mousePressEvent(QMouseEvent* event) {
    const int id = pointerId(event);
    const SessionViewport viewport = project();
    const QPointF at = event->position();
    if (!viewport.contains(at)) {
        // The letterbox: nothing is sent, and the press is not ours to follow.
        event->ignore();
        return;
    }
    event->accept();
    if (pressedButtons_.contains(id) || panPointer_ == id)
        return;  // one "down" per pointer: a second button while one is held sends nothing
    if (stagePan_) {
        // Only a press with the left button alone starts a pan. Other presses are accepted but
        // have no effect in this mode.
        if (event->buttons() == Qt::LeftButton) {
            panPointer_ = id;
            panLast_ = at;
        }
        return;
    }
    emit touchFocusChanged();
    takeFocus();
    const Qt::MouseButtons buttons = event->buttons();
    // The whole set of held buttons is compared: right alone is 1, middle alone is 2, and anything
    // else, including a combination, is 0. The number is stored so that the "up" carries the same
    // one.
    const int button = buttons == Qt::RightButton ? 1 : buttons == Qt::MiddleButton ? 2 : 0;
    pressedButtons_.insert(id, button);
    pressStart_.insert(id, at);
    pointer(viewport.source(at), QStringLiteral("down"), button);
}

void StageInput::mouseMoveEvent(QMouseEvent* event) {
    const int id = pointerId(event);
    const QPointF at = event->position();
    if (stagePan_) {
        if (panPointer_ == id) {
            const QPointF delta = at - panLast_;
            panLast_ = at;
            // The delta is measured from the previous event, not from the press, because the pan
            // centre already includes the earlier movement.
            setPanCenter(project().pan(delta));
        }
        return;
    }
    const SessionViewport viewport = project();
    // A pressed pointer is followed outside the stage, clamped to its edge.
    if (!pressedButtons_.contains(id) && !viewport.contains(at))
        return;
    pointer(viewport.source(at), QStringLiteral("move"));
    // Once the pointer has gone beyond the slop its start is forgotten, so coming back to the same
    // spot does not make the release a click.
    if (const auto it = pressStart_.constFind(id); it != pressStart_.constEnd()) {
        const QPointF d = at - *it;
        if (std::hypot(d.x(), d.y()) > kClickSlop)
            pressStart_.remove(id);
    }
}

void StageInput::mouseReleaseEvent(QMouseEvent* event) {
    const int id = pointerId(event);
    if (panPointer_ == id) {
        // Only the left button matters here: the pan goes on while it is held, whatever the other
        // buttons do.
        if (!(event->buttons() & Qt::LeftButton))
            panPointer_.reset();
        return;
    }
    // "up" when the last button lifts, with the button its press went down with.
    if (event->buttons() != Qt::NoButton)
        return;
    const auto it = pressedButtons_.find(id);
    if (it == pressedButtons_.end())
        return;
    const int button = *it;
    pressedButtons_.erase(it);
    const QPointF at = event->position();
    // A release outside the stage is clamped to its edge, so the host still gets its "up".
    const QPointF source = project().source(at);
    pointer(source, QStringLiteral("up"), button);
    const bool click = pressStart_.contains(id);
    pressStart_.remove(id);
    // Asked for after the "up" has been handed on, and only for a button 0 press that stayed
    // within the slop.
    if (click && button == 0 && !drawing_ && !stagePan_)
        emit remoteFocusRequested(source);
}

void StageInput::mouseUngrabEvent() {
    // A press taken away before its release (a popup, the window lost): the host forgets it all.
    // After an ordinary release nothing is pressed any more, and nothing happens here.
    if (!pressedButtons_.isEmpty())
        releaseInput();
    // A pan press is not in pressedButtons_, so the release above may not run and the pan has to
    // be ended separately.
    panPointer_.reset();
}

// The mouse coming over the stage moves the remote pointer as any hover move does.
void StageInput::hoverEnterEvent(QHoverEvent* event) { hoverMoveEvent(event); }

void StageInput::hoverMoveEvent(QHoverEvent* event) {
    const SessionViewport viewport = project();
    const QPointF at = event->position();
    if (stagePan_ || !viewport.contains(at))
        return;
    pointer(viewport.source(at), QStringLiteral("move"));
}

void StageInput::wheelEvent(QWheelEvent* event) {
    const QPointF at = event->position();
    const Qt::ScrollPhase phase = event->phase();
    if (phase != Qt::NoScrollPhase) {
        // A trackpad's two-finger scroll: one gesture from its begin to its end.
        event->accept();
        if (phase == Qt::ScrollBegin) {
            panZoomStart(at);
            return;
        }
        if (phase == Qt::ScrollEnd) {
            panZoomEnd();
            return;
        }
        // Updates can arrive without a begin, or after clearInputState() ended the gesture; either
        // way a new one starts at the current point.
        if (!panZoomActive_)
            panZoomStart(at);
        // Angle deltas are in eighths of a degree, so an angle of 120 counts as 15 when the device
        // reports no pixels.
        const QPointF delta = event->pixelDelta().isNull() ? QPointF(event->angleDelta()) / 8
                                                           : QPointF(event->pixelDelta());
        panZoomTotal_ += delta;
        panZoomUpdate(at, panZoomTotal_, delta, pinchScale_);
        return;
    }
    const SessionViewport viewport = project();
    if (stagePan_ || !viewport.contains(at)) {
        event->ignore();
        return;
    }
    event->accept();
    emit touchFocusChanged();
    // Qt reports the wheel turned away from the user as positive; the host scrolls towards the
    // end of the content for positive deltas. A notch (120) is one of the host's 50-unit steps;
    // a device that reports pixels gives them as they are.
    const QPointF delta = !event->pixelDelta().isNull()
                              ? -QPointF(event->pixelDelta())
                              : -QPointF(event->angleDelta()) / kWheelNotch * kWheelStep;
    // Each wheel event gets a target of its own with the move still pending, so a peer that takes
    // no scroll position has its pointer moved there first.
    std::optional<ScrollTarget> target = ScrollTarget{viewport.source(at), true};
    sendScroll(delta, target);
}

// The target is taken by reference so that clearing its pending move lasts for the rest of a
// trackpad gesture.
void StageInput::sendScroll(QPointF delta, std::optional<ScrollTarget>& target) {
    if (!canSend() || drawing_ || stagePan_ || !target)
        return;
    // What exceeds the limit is cut off, not carried over to a later message.
    const double limit = input_rules::kMaxScrollDelta;
    const double dx = peerHorizontalScroll_ ? std::clamp(delta.x(), -limit, limit) : 0.0;
    const double dy = std::clamp(delta.y(), -limit, limit);
    if (dx == 0 && dy == 0)
        return;
    // Without coordinates in the scroll message, the remote pointer has to be over the target
    // before the scroll arrives. The move is forced, since the spacing in pointer() could
    // otherwise drop it. Later scrolls of the same gesture skip it unless the pointer has moved
    // elsewhere.
    if ((target->pendingMove || lastPointer_ != target->point) && !peerScrollTarget_)
        pointer(target->point, QStringLiteral("move"), 0, true);
    target->pendingMove = false;
    Json message{{"type", "input"}, {"action", "scroll"}, {"delta", dy}};
    if (dx != 0)
        message["deltaX"] = dx;
    if (peerScrollTarget_) {
        message["x"] = target->point.x();
        message["y"] = target->point.y();
    }
    if (input_rules::validInput(message))
        session_->send(message);
}

void StageInput::panZoomStart(QPointF point) {
    emit touchFocusChanged();
    panZoomActive_ = true;
    panZoomTotal_ = QPointF();
    pinchScale_ = 1;
    scrollAxis_ = Axis::None;
    scrollRemainder_ = 0;
    lastScale_ = 1;
    zooming_ = false;
    const SessionViewport viewport = project();
    // The scroll target is fixed where the gesture begins and does not follow the pointer. A
    // gesture begun outside the stage has no target and scrolls nothing, though it can still pan
    // or zoom locally.
    if (viewport.contains(point))
        panZoomTarget_ = ScrollTarget{viewport.source(point), true};
    else
        panZoomTarget_.reset();
}

// Settles a gesture as a zoom or as a scroll along one axis, and keeps that choice until the state
// is reset. In pan mode no axis is chosen, so a pinch can still turn the gesture into a zoom.
void StageInput::panZoomUpdate(QPointF point, QPointF totalPan, QPointF panDelta, double scale) {
    if (!zooming_ && scrollAxis_ == Axis::None && std::abs(scale - 1) >= kPinchThreshold)
        zooming_ = true;
    if (zooming_) {
        if (project().contains(point) && lastScale_ > 0)
            zoomAt(project(), point, scale / lastScale_);
        // Updated even while the point is off the stage, so coming back does not apply the missed
        // scaling in one jump. Going from scale 1.2 to 1.5 zooms by 1.25.
        lastScale_ = scale;
        return;
    }
    if (stagePan_) {
        setPanCenter(project().pan(panDelta));
        return;
    }
    if (scrollAxis_ == Axis::None) {
        if (std::hypot(totalPan.x(), totalPan.y()) < kScrollStart)
            return;
        // The larger component wins and a tie is vertical. The remainder starts from the whole
        // distance so far, so the travel used to pass the threshold still scrolls.
        scrollAxis_ = std::abs(totalPan.x()) > std::abs(totalPan.y()) ? Axis::Horizontal : Axis::Vertical;
        scrollRemainder_ =
            -kScrollPerPixel * (scrollAxis_ == Axis::Horizontal ? totalPan.x() : totalPan.y());
    } else {
        scrollRemainder_ -=
            kScrollPerPixel * (scrollAxis_ == Axis::Horizontal ? panDelta.x() : panDelta.y());
    }
    const double step = coarseWheel() ? kCoarseStep : 1;
    // Only whole steps are sent and the rest is kept with its sign: with step 1, 2.7 sends 2 and
    // leaves 0.7, and -2.7 sends -2 and leaves -0.7.
    const double d = step * std::trunc(scrollRemainder_ / step);
    if (d != 0) {
        sendScroll(scrollAxis_ == Axis::Horizontal ? QPointF(d, 0) : QPointF(0, d), panZoomTarget_);
        // Subtracted even if sendScroll() refused it, so blocked scrolling does not pile up and
        // burst out later.
        scrollRemainder_ -= d;
    }
}

void StageInput::panZoomEnd() {
    panZoomActive_ = false;
    panZoomTarget_.reset();
}

void StageInput::zoomAt(const SessionViewport& viewport, QPointF point, double factor) {
    const double next = std::clamp(zoom_ * factor, kMinZoom, kMaxZoom);
    if (next == zoom_)
        return;
    // The ratio uses the clamped zoom, not the requested factor, so the point under the pointer
    // also holds at a limit. From zoom 3 with factor 2 and a maximum of 4, the ratio is 4 / 3.
    const QPointF centre = viewport.centerAfterZoom(point, next / zoom_);
    panCenter_ = QPointF(clamp01(centre.x()), clamp01(centre.y()));
    zoom_ = next;
    // Both fields are set directly instead of through their setters, so listeners get one signal
    // with zoom and centre already in agreement.
    emit viewChanged();
}

// The name in code may be used only when this returns true. The native scan code is read as an X
// key code.
bool StageInput::keyForwardable(const QKeyEvent* event, QString* code) const {
    if (!canSend())
        return false;
    *code = stageKeyCode(event->nativeScanCode());
    if (code->isEmpty())
        return false;
    // An Android host takes only its back and home keys.
    if (session_->input()->peerPlatform() == QLatin1String("android") &&
        *code != QLatin1String("Escape") && *code != QLatin1String("Home"))
        return false;
    return true;
}

bool StageInput::event(QEvent* e) {
    switch (e->type()) {
        case QEvent::ShortcutOverride: {
            // While keys go to the host, the application's shortcuts do not take them.
            auto* key = static_cast<QKeyEvent*>(e);
            QString code;
            // Accepting the override makes Qt deliver the key as an ordinary press, and
            // keyPressEvent() does the sending.
            if (keyForwardable(key, &code)) {
                key->accept();
                return true;
            }
            break;
        }
        case QEvent::NativeGesture: {
            auto* g = static_cast<QNativeGestureEvent*>(e);
            const QPointF at = g->position();
            switch (g->gestureType()) {
                case Qt::BeginNativeGesture:
                    // A scroll already in progress is not restarted, so a pinch that begins during
                    // it keeps the gesture's target and axis.
                    if (!panZoomActive_)
                        panZoomStart(at);
                    return true;
                case Qt::ZoomNativeGesture:
                    if (!panZoomActive_)
                        panZoomStart(at);
                    // Each event reports only its own change, so the changes are multiplied up:
                    // two events of 0.1 give 1.21.
                    pinchScale_ *= 1 + g->value();
                    panZoomUpdate(at, panZoomTotal_, QPointF(), pinchScale_);
                    return true;
                case Qt::EndNativeGesture:
                    panZoomEnd();
                    return true;
                default:
                    break;
            }
            break;
        }
        default:
            break;
    }
    return QQuickItem::event(e);
}

void StageInput::keyPressEvent(QKeyEvent* event) {
    QString code;
    if (!keyForwardable(event, &code)) {
        event->ignore();
        return;
    }
    if (event->isAutoRepeat()) {
        // A repeat without a recorded press belongs to a key that went down elsewhere, or that was
        // released by releaseInput() while still held.
        if (!heldKeys_.contains(code)) {
            event->ignore();
            return;
        }
    } else if (!heldKeys_.contains(code)) {
        // Each key is listed once, so a single removeOne() on release forgets it completely.
        heldKeys_.append(code);
    }
    // Repeats of a held key go out as further presses, with no key-up in between.
    session_->input()->sendKey(code, true);
    emit hardwareKeySent();
    // Taken, Tab included: the focus stays on the stage while keys go to the host.
    event->accept();
}

void StageInput::keyReleaseEvent(QKeyEvent* event) {
    QString code;
    if (!keyForwardable(event, &code)) {
        event->ignore();
        return;
    }
    // The platform's auto-repeat pairs each repeated press with a release; the key stays down.
    if (event->isAutoRepeat()) {
        event->accept();
        return;
    }
    // This also fails when releaseInput() has already sent the key-up, so the host does not get a
    // second one.
    if (!heldKeys_.removeOne(code)) {
        // It went down before the stage had the focus: not ours.
        event->ignore();
        return;
    }
    session_->input()->sendKey(code, false);
    emit hardwareKeySent();
    event->accept();
}

void StageInput::focusOutEvent(QFocusEvent* event) {
    QQuickItem::focusOutEvent(event);
    // Without the focus the stage no longer receives key releases, so keys still held would stay
    // down on the host.
    releaseInput();
}

void StageInput::releaseInput() {
    if (session_ && !session_->isHost()) {
        // The session drops the key-ups when input is no longer allowed, and still sends the
        // release while it is ready.
        for (const QString& code : std::as_const(heldKeys_))
            session_->input()->sendKey(code, false);
        session_->send(Json{{"type", "input.release"}});
    }
    // Runs for a host or a missing session too, and after the loop above, which still needs the
    // list of held keys.
    clearInputState();
}

// Zoom, pan centre and the modes are left alone; only input in progress is forgotten. A trackpad
// gesture that continues afterwards starts afresh with its next scroll or pinch update.
void StageInput::clearInputState() {
    heldKeys_.clear();
    pressedButtons_.clear();
    pressStart_.clear();
    panZoomTarget_.reset();
    panZoomActive_ = false;
    panPointer_.reset();
    lastPointer_.reset();
    scrollAxis_ = Axis::None;
    zooming_ = false;
    penDown_ = false;
    lastScale_ = 1;
    pinchScale_ = 1;
    scrollRemainder_ = 0;
}

}  // namespace kelvo::app
