#pragma once

#include <QPoint>
#include <functional>
#include <memory>

#include "native/platform/focus.h"

namespace kelvo::platform::x11 {

class X11Connection;

// The focused window: the window manager's _NET_ACTIVE_WINDOW, or the X input focus when no
// window manager names one (a bare server, as in tests).
class X11Focus final : public Focus {
public:
    X11Focus(std::shared_ptr<X11Connection> connection, std::function<QPoint()> mainOrigin);
    std::optional<QRectF> focusedWindowFrame() override;

private:
    std::shared_ptr<X11Connection> connection_;
    std::function<QPoint()> mainOrigin_;
};

}  // namespace kelvo::platform::x11
