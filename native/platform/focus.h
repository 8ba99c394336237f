#pragma once

#include <QRectF>
#include <optional>

namespace kelvo::platform {

// Where the window with the keyboard focus is.
class Focus {
public:
    virtual ~Focus() = default;
    // The focused top-level window's frame in global display coordinates, or none when no
    // window has the focus or it cannot be read.
    virtual std::optional<QRectF> focusedWindowFrame() = 0;
};

}  // namespace kelvo::platform
