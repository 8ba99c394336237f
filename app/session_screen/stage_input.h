#pragma once

#include <QHash>
#include <QMarginsF>
#include <QPointF>
#include <QPointer>
#include <QQuickItem>
#include <QStringList>
#include <optional>

#include "app/session_screen/session_viewport.h"

#include "app/session/remote_session.h"

namespace kelvo {
class Clock;
}

namespace kelvo::app {

// The W3C UI Events code of an X key code (evdev code + 8), by the key's position: letters,
// main-block digits, F1..F12, the editing and arrow keys, the modifiers (Super as MetaLeft and
// MetaRight) and the punctuation keys. Empty for every other key (keypad, Caps Lock, Insert,
// F13 and above, media and international keys), which never reaches the host.
QString stageKeyCode(quint32 xKeyCode);

// The viewer's remote-screen stage as an input surface: mouse presses, moves and hovers, wheel
// steps, trackpad scrolling and pinching, and hardware keys become the session's input messages.
// Positions go out as normalised points of the shared display through the stage's
// `SessionViewport`. The item also keeps the view's zoom and pan centre, which pinching and
// stage pan mode change.
class StageInput : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kelvo::app::RemoteSession* session READ session WRITE setSession NOTIFY sessionChanged)
    Q_PROPERTY(double aspect READ aspect WRITE setAspect NOTIFY viewChanged)
    Q_PROPERTY(bool fill READ fill WRITE setFill NOTIFY viewChanged)
    Q_PROPERTY(double zoom READ zoom WRITE setZoom NOTIFY viewChanged)
    Q_PROPERTY(QPointF panCenter READ panCenter WRITE setPanCenter NOTIFY viewChanged)
    Q_PROPERTY(bool phone READ phone WRITE setPhone NOTIFY viewChanged)
    Q_PROPERTY(bool stagePan READ stagePan WRITE setStagePan NOTIFY modeChanged)
    Q_PROPERTY(bool drawing READ drawing WRITE setDrawing NOTIFY modeChanged)
    Q_PROPERTY(bool keyboardOpen READ keyboardOpen WRITE setKeyboardOpen NOTIFY modeChanged)
    Q_PROPERTY(bool peerHorizontalScroll READ peerHorizontalScroll WRITE setPeerHorizontalScroll NOTIFY modeChanged)
    Q_PROPERTY(bool peerScrollTarget READ peerScrollTarget WRITE setPeerScrollTarget NOTIFY modeChanged)

public:
    static constexpr qint64 kMoveIntervalMs = 25;
    static constexpr double kClickSlop = 18;
    static constexpr double kWheelNotch = 120;
    static constexpr double kWheelStep = 50;
    static constexpr double kPinchThreshold = 0.035;
    static constexpr double kScrollStart = 6;
    static constexpr double kScrollPerPixel = 4;
    static constexpr double kCoarseStep = 40;
    static constexpr double kMinZoom = 1;
    static constexpr double kMaxZoom = 4;

    explicit StageInput(QQuickItem* parent = nullptr);
    ~StageInput() override;

    RemoteSession* session() const { return session_; }
    void setSession(RemoteSession* session);
    // The clock of the move gate (the system's unless a test gives one).
    void setClock(Clock* clock);

    double aspect() const { return aspect_; }
    void setAspect(double aspect);
    bool fill() const { return fill_; }
    void setFill(bool fill);
    double zoom() const { return zoom_; }
    void setZoom(double zoom);
    QPointF panCenter() const { return panCenter_; }
    void setPanCenter(QPointF centre);
    // The phone layout: a filled screen is then centred, not shown from its top.
    bool phone() const { return phone_; }
    void setPhone(bool phone);
    // Edges kept clear in fit mode (the window's safe area).
    void setInsets(QMarginsF insets);
    bool stagePan() const { return stagePan_; }
    // Switching stage pan mode releases everything held first.
    void setStagePan(bool on);
    bool drawing() const { return drawing_; }
    void setDrawing(bool on);
    bool keyboardOpen() const { return keyboardOpen_; }
    void setKeyboardOpen(bool open);
    // What the host takes: horizontal scrolling, a position with each scroll step.
    bool peerHorizontalScroll() const { return peerHorizontalScroll_; }
    void setPeerHorizontalScroll(bool on);
    bool peerScrollTarget() const { return peerScrollTarget_; }
    void setPeerScrollTarget(bool on);

    // The geometry for the current size, fill choice, zoom and pan centre (a filled screen at
    // zoom 1 with the untouched centre shows its top edge outside the phone layout).
    SessionViewport project() const;
    // The peer scrolls in coarse steps: no horizontal scrolling and a "linux" or "android" host.
    bool coarseWheel() const;

    // Key-ups for every key held (in the order they went down), then "input.release"; then the
    // input state is cleared. Runs on focus loss, a cancelled mouse, a stage pan switch.
    Q_INVOKABLE void releaseInput();
    // A press and a release of `button` (1: the right one) at a point of the shared display
    // (0..1), as a click there would send them.
    Q_INVOKABLE void click(QPointF point, int button);
    // The last point the pointer went to on the shared display (0..1), if any.
    std::optional<QPointF> lastPointer() const { return lastPointer_; }
    // Forgets what is held without telling the host.
    void clearInputState();
    const QStringList& heldKeys() const { return heldKeys_; }

    // The trackpad's pan/zoom gesture: a start at a point, updates with the total pan since the
    // start, the pan since the last update and the total scale, an end. Trackpad scroll phases
    // and native zoom gestures arrive here.
    void panZoomStart(QPointF point);
    void panZoomUpdate(QPointF point, QPointF totalPan, QPointF panDelta, double scale);
    void panZoomEnd();

signals:
    void sessionChanged();
    void viewChanged();
    void modeChanged();
    // A press, wheel or gesture on the stage: a pending reveal of a remote field is dropped.
    void touchFocusChanged();
    // A primary click that stayed in place: ask the host what has the focus there.
    void remoteFocusRequested(QPointF at);
    // A press while the keyboard strip is open: the composer drops its composition.
    void composerReset();
    // A hardware key went to the host.
    void hardwareKeySent();
    // A point of a drawing stroke went to the host.
    void annotationSent(QPointF at);

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseUngrabEvent() override;
    void hoverEnterEvent(QHoverEvent* event) override;
    void hoverMoveEvent(QHoverEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    struct ScrollTarget {
        QPointF point;
        bool pendingMove = true;
    };
    enum class Axis { None, Horizontal, Vertical };

    bool canSend() const;
    bool sessionReady() const;
    void pointer(QPointF point, const QString& phase, int button = 0, bool forceMove = false);
    void sendScroll(QPointF delta, std::optional<ScrollTarget>& target);
    void zoomAt(const SessionViewport& viewport, QPointF point, double factor);
    bool keyForwardable(const QKeyEvent* event, QString* code) const;
    void takeFocus();

    QPointer<RemoteSession> session_;
    Clock* clock_;
    double aspect_ = 16.0 / 9;
    bool fill_ = false;
    bool phone_ = false;
    double zoom_ = 1;
    QPointF panCenter_{0.5, 0.5};
    QMarginsF insets_;
    bool stagePan_ = false;
    bool drawing_ = false;
    bool penDown_ = false;
    bool keyboardOpen_ = false;
    bool peerHorizontalScroll_ = false;
    bool peerScrollTarget_ = false;

    QStringList heldKeys_;
    QHash<int, int> pressedButtons_;     // pointer id -> button sent with its press
    QHash<int, QPointF> pressStart_;     // pointer id -> layout point, while it may be a click
    std::optional<qint64> lastMoveAt_;   // uptime of the last sent move
    std::optional<QPointF> lastPointer_;
    std::optional<int> panPointer_;
    QPointF panLast_;
    std::optional<ScrollTarget> panZoomTarget_;
    bool panZoomActive_ = false;
    QPointF panZoomTotal_;
    double pinchScale_ = 1;
    Axis scrollAxis_ = Axis::None;
    bool zooming_ = false;
    double lastScale_ = 1;
    double scrollRemainder_ = 0;
};

}  // namespace kelvo::app
