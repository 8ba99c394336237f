#pragma once

#include <QHash>
#include <QList>
#include <functional>
#include <memory>

#include "native/platform/input_events.h"

namespace kelvo::platform::x11 {

class X11Connection;

// Input through the XTest extension. Keys are found by their XKB key names (the physical
// position, whatever the layout), falling back to the US keysym. Text is typed with the
// keyboard's own keys where it has the character and no modifier is held; every other character
// gets a spare key code that is given its keysym. Borrowed codes keep their keysyms until they
// are needed for other characters, because a client looks keysyms up when it reads the event,
// which may be after we return.
class X11Input final : public InputEvents {
public:
    // `mainOrigin` answers where global display coordinates start in the root window.
    X11Input(std::shared_ptr<X11Connection> connection, std::function<QPoint()> mainOrigin);
    ~X11Input() override;

    bool postKey(quint16 virtualKey, bool down, quint64 flags, bool modifier) override;
    bool postMouse(MouseEvent type, QPointF point, int button, quint64 flags) override;
    bool postScroll(qint32 wheel1, std::optional<qint32> wheel2) override;
    bool typeText(const std::vector<char32_t>& scalars) override;
    std::optional<QPointF> pointerLocation() override;

    // Pixels of wheel movement per wheel step; smaller movements add up across events.
    static constexpr int kPixelsPerStep = 50;

private:
    struct Stroke {
        unsigned keycode;
        bool shift;
    };
    // The characters the keyboard's first group types, and the key (and Shift) for each.
    QHash<char32_t, Stroke> keyboardCharacters() const;
    void loadKeyboard();
    unsigned keycodeFor(quint16 virtualKey) const;
    bool moveTo(QPointF point);
    bool clickSteps(int& residual, qint32 delta, unsigned positiveButton, unsigned negativeButton);
    void restoreBorrowedCodes();

    std::shared_ptr<X11Connection> connection_;
    std::function<QPoint()> mainOrigin_;
    QHash<quint16, unsigned> keycodes_;   // virtual key code -> X key code
    QList<unsigned> spare_;               // key codes without keysyms, least recently used first
    QHash<char32_t, unsigned> borrowed_;  // character -> spare key code that types it
    int keysymsPerKeycode_ = 0;
    int residualVertical_ = 0;
    int residualHorizontal_ = 0;
};

}  // namespace kelvo::platform::x11
