#pragma once

#include <QPoint>
#include <functional>
#include <memory>

#include "native/platform/focus.h"

namespace kelvo {
class Clock;
}

namespace kelvo::platform::x11 {

class AtspiFocus;
class X11Connection;

// The focused window: the window manager's _NET_ACTIVE_WINDOW, or the X input focus when no
// window manager names one (a bare server, as in tests). The focused element inside it comes
// from the accessibility bus of the window's process (_NET_WM_PID); when that bus does not
// answer in time there is no focused element at all.
class X11Focus final : public Focus {
public:
    // How far the accessibility tree's idea of a window's frame may differ from the X server's
    // on each side (a border, the shadow margin of a client-side decorated window) and still
    // name the same window.
    static constexpr qreal kFrameSlack = 64;
    // The accessibility tree's window frame and the X server's name the same window.
    static bool sameWindow(const QRectF& tree, const QRectF& server);

    X11Focus(std::shared_ptr<X11Connection> connection, std::function<QPoint()> mainOrigin,
             Clock& clock);
    ~X11Focus() override;
    std::optional<QRectF> focusedWindowFrame() override;
    std::optional<FocusedElement> focusedElement() override;

private:
    struct Window {
        unsigned long id = 0;
        QRectF frame;
    };
    std::optional<Window> focusedWindow();
    qint64 pidOf(unsigned long window);

    std::shared_ptr<X11Connection> connection_;
    std::function<QPoint()> mainOrigin_;
    std::unique_ptr<AtspiFocus> atspi_;
};

}  // namespace kelvo::platform::x11
