/*
 * Turns the viewer's events into injected mouse, key, text and scroll events and records what they
 * hold down. input() picks a handler by the action, and the handler checks its fields before it
 * posts anything. Held keys, mouse buttons and the modifier mask live in the shared control state:
 * key and pointer events update it and carry the mask, and release() reads it to lift whatever is
 * still down. No handler looks at `armed` or at the permission, so the caller has to check both
 * first.
 */
#include "native/host/host_input.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "native/host/key_table.h"
#include "native/platform/platform.h"

namespace kelvo::native {

namespace {

// A larger delta is refused, not clamped.
constexpr double kMaxWheelDelta = 1200;
// The modifier keys in the order they are pressed in: Control, Shift, Alt, Meta, left first.
constexpr quint16 kModifierOrder[] = {59, 62, 56, 60, 58, 61, 55, 54};
// Counted in UTF-16 units, so a character outside the basic plane takes two and at most 256 of
// those fit.
constexpr qsizetype kMaxTextUnits = 512;

// Accepts number types only, where QVariant's own conversion would also take a text such as "0.5".
// NaN must stop here: it is neither below 0 nor above 1 and would pass the range check in
// pointer().
std::optional<double> finiteNumber(const QVariant& v) {
    double d = 0;
    if (v.typeId() == QMetaType::LongLong)
        d = static_cast<double>(v.toLongLong());
    else if (v.typeId() == QMetaType::Double)
        d = v.toDouble();
    else if (v.typeId() == QMetaType::Int)
        d = v.toInt();
    else
        return std::nullopt;
    if (!std::isfinite(d))
        return std::nullopt;
    return d;
}

// A floating-point value is refused, even 1.0.
std::optional<qint64> integer(const QVariant& v) {
    if (v.typeId() == QMetaType::LongLong)
        return v.toLongLong();
    if (v.typeId() == QMetaType::Int)
        return v.toInt();
    return std::nullopt;
}

std::optional<QString> textValue(const QVariant& v) {
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    return v.toString();
}

std::optional<bool> boolean(const QVariant& v) {
    if (v.typeId() != QMetaType::Bool)
        return std::nullopt;
    return v.toBool();
}

// The sign is turned round: 120 becomes -120, and 0.7 becomes 0.
qint32 wheelValue(double delta) {
    // Truncated toward zero; |delta| is at most 1200, so it always fits.
    return static_cast<qint32>(std::trunc(-delta));
}

}  // namespace

HostInput::HostInput(HostContext& context) : context_(context), keys_(buildKeyTable()) {}

// False stands for a missing or unknown action, a bad field and an event the system refused alike.
bool HostInput::input(const QVariantMap& event) {
    const std::optional<QString> action = textValue(event.value(QStringLiteral("action")));
    if (!action)
        return false;
    if (*action == QLatin1String("text"))
        return text(event);
    if (*action == QLatin1String("key"))
        return key(event);
    if (*action == QLatin1String("scroll"))
        return scroll(event);
    if (*action == QLatin1String("pointer"))
        return pointer(event);
    return false;  // "chord" included: chords arrive key by key
}

// The coordinates are fractions of the approved display, from 0 to 1 inclusive.
bool HostInput::pointer(const QVariantMap& event) {
    const auto x = finiteNumber(event.value(QStringLiteral("x")));
    const auto y = finiteNumber(event.value(QStringLiteral("y")));
    if (!x || !y || *x < 0 || *x > 1 || *y < 0 || *y > 1)
        return false;
    const auto phase = textValue(event.value(QStringLiteral("phase")));
    if (!phase || (*phase != QLatin1String("move") && *phase != QLatin1String("down") &&
                   *phase != QLatin1String("up")))
        return false;
    // A missing button, or one that is not an integer, counts as left; an integer outside 0 to 2
    // refuses the event.
    int button = 0;
    if (const auto b = integer(event.value(QStringLiteral("button")))) {
        if (*b < 0 || *b > 2)
            return false;
        button = static_cast<int>(*b);
    }
    // Without the approved display's bounds there is nowhere sound to put the pointer: an
    // unplugged display must not send the event to whatever screen now sits at the origin.
    const auto display = context_.platform.displays->display(context_.control.display);
    if (!display || !display->active || display->bounds.isEmpty())
        return false;
    const QRectF b = display->bounds;
    // The right and bottom edges already lie outside the display, so 1 is pulled just inside. On a
    // display at x 1440 with width 1000, 0.5 gives 1940 and 1 gives 2439.99 instead of 2440.
    const QPointF point(b.x() + std::min(b.width() - 0.01, *x * b.width()),
                        b.y() + std::min(b.height() - 0.01, *y * b.height()));

    platform::MouseEvent type = platform::MouseEvent::Moved;
    HostControl& c = context_.control;
    if (*phase == QLatin1String("down")) {
        // Recorded before posting, so release() also lifts a button whose press was reported as
        // failed.
        c.buttons.insert(button);
        type = platform::MouseEvent::Down;
    } else if (*phase == QLatin1String("up")) {
        c.buttons.remove(button);
        type = platform::MouseEvent::Up;
    } else if (c.buttons.contains(0)) {
        // A move with a button held has to be posted as a drag. With several held, left goes
        // before right and right before other.
        type = platform::MouseEvent::LeftDragged;
    } else if (c.buttons.contains(1)) {
        type = platform::MouseEvent::RightDragged;
    } else if (c.buttons.contains(2)) {
        type = platform::MouseEvent::OtherDragged;
    }
    return context_.platform.input->postMouse(type, point, button, c.flags);
}

// The key name must be in the table and "down" must be a real boolean; neither has a default.
bool HostInput::key(const QVariantMap& event) {
    const auto name = textValue(event.value(QStringLiteral("key")));
    if (!name || !keys_.contains(*name))
        return false;
    const auto down = boolean(event.value(QStringLiteral("down")));
    if (!down)
        return false;
    return postKey(keys_.value(*name), *down);
}

// Works on copies and stores them only after the system took the event, so a failed post leaves
// the held keys and the mask as they were.
bool HostInput::postKey(quint16 virtualKey, bool down) {
    HostControl& c = context_.control;
    QSet<quint16> pressed = c.pressed;
    if (down)
        pressed.insert(virtualKey);
    else
        pressed.remove(virtualKey);
    quint64 flags = c.flags;
    const bool modifier = isModifier(virtualKey);
    // The mask is rebuilt from all held keys instead of clearing one key's bits: if both Shift
    // keys are down and one goes up, the other still contributes its flags. An ordinary key leaves
    // the mask alone.
    if (modifier) {
        flags = 0;
        for (quint16 k : std::as_const(pressed))
            flags |= modifierFlags(k);
    }
    // The event carries the new mask, so the press of a modifier already includes its own flags
    // and its release no longer does.
    if (!context_.platform.input->postKey(virtualKey, down, flags, modifier))
        return false;
    c.pressed = pressed;
    c.flags = flags;
    return true;
}

bool HostInput::text(const QVariantMap& event) {
    const auto value = textValue(event.value(QStringLiteral("text")));
    if (!value || value->isEmpty() || value->size() > kMaxTextUnits)
        return false;
    std::vector<char32_t> scalars;
    for (char32_t c : value->toUcs4()) {
        // Control characters, tab and line break among them, refuse the whole text. The loop ends
        // before anything is posted, so no part of a refused text is typed.
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
            return false;
        scalars.push_back(c);
    }
    // Text is typed without any held modifier: with Control held, "ac" would otherwise reach the
    // application as Ctrl+A, Ctrl+C. The held modifiers are lifted for the text (in the reverse
    // of the order they are pressed in) and pressed again afterwards, in order, so `pressed` and
    // `flags` end as they were.
    HostControl& c = context_.control;
    platform::InputEvents& events = *context_.platform.input;
    // Collected in the fixed order because a QSet has none of its own.
    QList<quint16> held;
    for (quint16 k : kModifierOrder)
        if (c.pressed.contains(k))
            held.append(k);
    const auto flagsOf = [](const QList<quint16>& keys) {
        quint64 flags = 0;
        for (quint16 k : keys)
            flags |= modifierFlags(k);
        return flags;
    };
    // The modifiers of `held` that are down at this moment; restore() presses only those missing
    // from it.
    QList<quint16> down = held;
    // Example: Control and Shift are held, Shift is lifted and lifting Control fails. `down` is
    // then Control alone, so only Shift is pressed again, with the flags of both.
    const auto restore = [&] {
        for (quint16 k : std::as_const(held)) {
            if (down.contains(k))
                continue;
            QList<quint16> next = down;
            next.append(k);
            if (events.postKey(k, true, flagsOf(next), true)) {
                down = next;
            } else {
                // What the system no longer holds is not held here either.
                c.pressed.remove(k);
            }
        }
        // Rebuilt from `pressed`, which may just have lost a key that could not be pressed again.
        c.flags = 0;
        for (quint16 k : std::as_const(c.pressed))
            c.flags |= modifierFlags(k);
    };
    // With Control and Shift held, Shift goes up under Control's flags, then Control under none.
    // The events bypass postKey() of this class, so `pressed` goes on naming the lifted keys until
    // restore() has run.
    for (auto it = held.crbegin(); it != held.crend(); ++it) {
        QList<quint16> next = down;
        next.removeOne(*it);
        if (!events.postKey(*it, false, flagsOf(next), true)) {
            restore();
            return false;
        }
        down = next;
    }
    const bool typed = events.typeText(scalars);
    // Runs whether or not the typing succeeded; otherwise the modifiers would stay up while still
    // recorded as held.
    restore();
    return typed;
}

bool HostInput::scroll(const QVariantMap& event) {
    const auto delta = finiteNumber(event.value(QStringLiteral("delta")));
    if (!delta || std::abs(*delta) > kMaxWheelDelta)
        return false;
    double deltaX = 0;
    // The horizontal delta may be left out, but one that is present and invalid refuses the whole
    // event.
    if (event.contains(QStringLiteral("deltaX"))) {
        const auto dx = finiteNumber(event.value(QStringLiteral("deltaX")));
        if (!dx || std::abs(*dx) > kMaxWheelDelta)
            return false;
        deltaX = *dx;
    }
    // Stays empty for a zero horizontal delta, so a purely vertical scroll passes no second wheel
    // value.
    std::optional<qint32> wheel2;
    if (deltaX != 0)
        wheel2 = wheelValue(deltaX);
    return context_.platform.input->postScroll(wheelValue(*delta), wheel2);
}

// May be called at any time; with nothing held it posts no events and only resets the state.
void HostInput::release() {
    HostControl& c = context_.control;
    // Calling an empty std::function would throw, so the hook is optional.
    if (context_.onRelease)
        context_.onRelease();
    c.stagedClipboardRevision.reset();
    // Ordinary keys go up before the modifiers, and the modifiers in the reverse of the order
    // they are pressed in (Control, Shift, Alt, Meta), so no release combines into a shortcut.
    QList<quint16> held = c.pressed.values();
    const auto rank = [](quint16 k) {
        switch (k) {
            case 55:
            case 54:
                return 1;
            case 58:
            case 61:
                return 2;
            case 56:
            case 60:
                return 3;
            case 59:
            case 62:
                return 4;
            default:
                return 0;
        }
    };
    // Sorted by rank, then by key code: held keys 59, 8 and 56 go up as 8, 56, 59.
    std::sort(held.begin(), held.end(),
              [&](quint16 a, quint16 b) { return std::pair(rank(a), a) < std::pair(rank(b), b); });
    // Runs over the copy because postKey() replaces `pressed` on each success. A failure does not
    // stop the loop.
    for (quint16 k : std::as_const(held))
        postKey(k, false);
    // The buttons go up where the pointer is now, or at the origin if its location is unknown, and
    // without modifier flags since the keys were lifted first.
    const QPointF at = context_.platform.input->pointerLocation().value_or(QPointF());
    for (int b : std::as_const(c.buttons))
        context_.platform.input->postMouse(platform::MouseEvent::Up, at, b, 0);
    // Cleared whatever the system answered, including keys that postKey() kept after a failed
    // release.
    c.buttons.clear();
    c.pressed.clear();
    c.flags = 0;
    c.armed = false;
}

}  // namespace kelvo::native
