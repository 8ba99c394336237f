#pragma once

#include <QPointF>
#include <QtGlobal>
#include <optional>
#include <vector>

namespace kelvo::platform {

// Which mouse event a pointer action becomes. Buttons are numbered 0 left, 1 right, 2 other.
enum class MouseEvent { Moved, LeftDragged, RightDragged, OtherDragged, Down, Up };

// The system-wide input sink: events go wherever the focus or the pointer is, never to one
// process. Points are in global display coordinates (origin at the top left of the main display,
// y downwards). Key codes are the bridge's virtual key codes (the key table's second column);
// `flags` is the bridge's modifier mask, which a platform applies where it has one (on X11 the
// server derives modifier state from the held keys themselves).
class InputEvents {
public:
    virtual ~InputEvents() = default;

    // One key transition. `modifier` marks the eight modifier keys (a flags change on platforms
    // that have one). False when the event cannot be created (a key the keyboard lacks).
    virtual bool postKey(quint16 virtualKey, bool down, quint64 flags, bool modifier) = 0;
    virtual bool postMouse(MouseEvent type, QPointF point, int button, quint64 flags) = 0;
    // Pixel deltas, positive up and left as the wheel reports them; wheel 2 only when present.
    virtual bool postScroll(qint32 wheel1, std::optional<qint32> wheel2) = 0;
    // Types the Unicode scalars in order, each as one key press and release without modifiers.
    // Whether the text can be typed at all is decided before the first key is posted, so a
    // refusal types nothing (a retry cannot type characters twice); only a failure of the
    // system midway leaves part of it typed.
    virtual bool typeText(const std::vector<char32_t>& scalars) = 0;
    // The pointer in global display coordinates, or none when it cannot be read.
    virtual std::optional<QPointF> pointerLocation() = 0;
};

}  // namespace kelvo::platform
