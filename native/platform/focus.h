#pragma once

#include <QRectF>
#include <QString>
#include <optional>

namespace kelvo::platform {

// What a focused element is for the viewer: a field that takes text, a secret, something else,
// or a field whose nature could not be learned in time.
enum class FocusKind { Editable, Protected, Other, Unknown };

// The element with the keyboard focus and the window around it, as the accessibility tree
// names them. Keys are opaque and stay the same while the same object holds the focus.
struct FocusedElement {
    qint64 pid = 0;         // process of the focused application
    QString app;            // application identifier; empty when it has none
    QString window;         // key of the focused top-level window
    QRectF windowFrame;     // global display coordinates
    QString element;        // key of the focused element
    QString elementWindow;  // key of the window the element belongs to
    std::optional<QRectF> elementFrame;
    FocusKind kind = FocusKind::Unknown;
    // The element is a terminal: a key combination typed there reaches the program running in
    // it (Ctrl+C interrupts it) rather than copying or pasting.
    bool terminal = false;
};

// Where the keyboard focus is.
class Focus {
public:
    virtual ~Focus() = default;
    // The focused top-level window's frame in global display coordinates, or none when no
    // window has the focus or it cannot be read.
    virtual std::optional<QRectF> focusedWindowFrame() = 0;
    // The focused element of the focused window, or none when there is none or the
    // accessibility tree does not answer in time (no answer is never taken for an element of
    // unknown kind). Never changes the focus.
    virtual std::optional<FocusedElement> focusedElement() = 0;
};

}  // namespace kelvo::platform
