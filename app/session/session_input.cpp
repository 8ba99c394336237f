/*
 * Carries keyboard, pointer, scroll and text input from the viewer to the host's native layer. On
 * the viewer, the send methods pass a message to the channel only if the session may send input
 * and the message is valid; what the host announced decides how text, chords and the secure
 * attention request are handled. On the host, `applyInput` checks the same rules again, waits for
 * the modifier holds, checks that the grant and the link are still the same, and then applies the
 * message as a chord, a held modifier or a plain native event. The control generation and the data
 * channel, noted at the start, are how a step after a wait recognises input from an earlier grant.
 */
#include "app/session/session_input.h"

#include <QSet>
#include <cmath>

#include "app/core/native/native_host.h"
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/session/session_channel.h"
#include "app/session/session_context.h"
#include "app/session/session_control.h"
#include "app/session/session_displays.h"
#include "app/session/session_peer.h"
#include "app/session/session_peer_view.h"
#include "app/session/session_recovery.h"
#include "app/session_services/session_actions.h"
#include "app/session_services/session_modifier_holds.h"
#include "toolkit/errors.h"

namespace kelvo::app {

namespace input_rules {

namespace {

// Only the keys without a pattern are listed; letters, digits and F1 to F12 are matched by shape
// in `isKeyCode`.
const QSet<QString>& namedKeys() {
    static const QSet<QString> keys{
        "Enter",       "Escape",       "Backspace",   "Tab",          "Space",     "ArrowUp",
        "ArrowDown",   "ArrowLeft",    "ArrowRight",  "Delete",       "Home",      "End",
        "PageUp",      "PageDown",     "ControlLeft", "ControlRight", "ShiftLeft", "ShiftRight",
        "AltLeft",     "AltRight",     "MetaLeft",    "MetaRight",    "Minus",     "Equal",
        "BracketLeft", "BracketRight", "Backslash",   "Semicolon",    "Quote",     "Comma",
        "Period",      "Slash",        "Backquote"};
    return keys;
}

// A JSON number that is finite; integers count.
std::optional<double> finite(const Json& message, const char* key) {
    const auto it = message.find(key);
    if (it == message.end() || !it->is_number())
        return std::nullopt;
    const double v = it->get<double>();
    if (!std::isfinite(v))
        return std::nullopt;
    return v;
}

bool present(const Json& message, const char* key) {
    return message.find(key) != message.end();
}

// Both ends count, so 0 and 1 are valid. An empty optional fails, which makes a missing or
// non-numeric field invalid without a separate check.
bool unit(const std::optional<double>& v) {
    return v && *v >= 0.0 && *v <= 1.0;
}

bool within(const std::optional<double>& v, double limit) {
    return v && std::fabs(*v) <= limit;
}

std::optional<QString> text(const Json& message, const char* key) {
    const auto it = message.find(key);
    if (it == message.end() || !it->is_string())
        return std::nullopt;
    return toQString(it->get<std::string>());
}

std::optional<bool> boolean(const Json& message, const char* key) {
    const auto it = message.find(key);
    if (it == message.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

// "button": 0, 1 or 2; absent or null is 0; anything else is no button at all.
std::optional<int> button(const Json& message) {
    const auto it = message.find("button");
    if (it == message.end() || it->is_null())
        return 0;
    // Goes by the stored JSON type, so 1.0 is refused although it equals 1.
    if (!it->is_number_integer())
        return std::nullopt;
    const qint64 b = it->get<qint64>();
    if (b < 0 || b > 2)
        return std::nullopt;
    return int(b);
}

// The button is checked in every phase, so a "move" with button 5 is refused, while one without a
// button passes as 0.
bool validPointer(const Json& m) {
    const auto phase = text(m, "phase");
    return unit(finite(m, "x")) && unit(finite(m, "y")) && phase &&
           (*phase == QLatin1String("move") || *phase == QLatin1String("down") ||
            *phase == QLatin1String("up")) &&
           button(m).has_value();
}

// Only "delta" is required. An optional field must be valid once its key is there, and null counts
// as there: "deltaX": null is refused, unlike a null button.
bool validScroll(const Json& m) {
    if (!within(finite(m, "delta"), kMaxScrollDelta))
        return false;
    if (present(m, "deltaX") && !within(finite(m, "deltaX"), kMaxScrollDelta))
        return false;
    if (present(m, "smooth") && !boolean(m, "smooth"))
        return false;
    // The position comes as a pair; "x" without "y" fails.
    if (present(m, "x") || present(m, "y"))
        return unit(finite(m, "x")) && unit(finite(m, "y"));
    return true;
}

}  // namespace

// No named key has the shape of a letter, digit or function key, so the early returns cannot hide
// an entry of the list: "Key1" is refused at once, while "Tab" and "End" fall through to it.
bool isKeyCode(const QString& code) {
    if (code.size() == 4 && code.startsWith(QLatin1String("Key")))
        return code.at(3) >= QLatin1Char('A') && code.at(3) <= QLatin1Char('Z');
    if (code.size() == 6 && code.startsWith(QLatin1String("Digit")))
        return code.at(5) >= QLatin1Char('0') && code.at(5) <= QLatin1Char('9');
    if ((code.size() == 2 || code.size() == 3) && code.at(0) == QLatin1Char('F')) {
        bool ok = false;
        // toInt also accepts a sign, so "F+5" gives 5; comparing the digits with the number
        // written out again refuses it.
        const int n = code.mid(1).toInt(&ok);
        // "F01" is not a code: the digits are written without a leading zero.
        return ok && code.at(1) != QLatin1Char('0') && n >= 1 && n <= 12 &&
               code.mid(1) == QString::number(n);
    }
    return namedKeys().contains(code);
}

bool validRemoteText(const QString& value) {
    // Length is counted in UTF-16 units, so a character outside the basic plane, such as an emoji,
    // uses two.
    if (value.isEmpty() || value.size() > kMaxTextUnits)
        return false;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char16_t c = value.at(i).unicode();
        // A high surrogate must be followed by its low one. The pair is then skipped as a whole,
        // so a low surrogate met on its own below is an error.
        if (QChar::isHighSurrogate(c)) {
            if (i + 1 >= value.size() || !QChar::isLowSurrogate(value.at(i + 1).unicode()))
                return false;
            ++i;
            continue;
        }
        if (QChar::isLowSurrogate(c))
            return false;
        // Refuses the C0 and C1 controls and DEL. Line breaks and tabs are among them, so those
        // have to travel as Enter and Tab keys.
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
            return false;
    }
    return true;
}

bool validKeyChord(const Json& keys) {
    if (!keys.is_array() || keys.empty() || keys.size() > size_t(kMaxChordKeys))
        return false;
    QSet<QString> seen;
    for (const Json& k : keys) {
        if (!k.is_string())
            return false;
        const QString code = toQString(k.get<std::string>());
        // A repeated key is refused, since a chord presses each key once and releases it once:
        // ["ShiftLeft", "Tab"] passes, ["Tab", "Tab"] does not.
        if (!isKeyCode(code) || seen.contains(code))
            return false;
        seen.insert(code);
    }
    return true;
}

// Fields an action does not know are ignored here, not refused; `hostEvent` is what leaves them
// behind. Both the viewer and the host use this check, so a change to it alters what is sent and
// what is accepted.
bool validInput(const Json& m) {
    if (!m.is_object())
        return false;
    const auto action = text(m, "action");
    if (!action)
        return false;
    if (*action == QLatin1String("pointer"))
        return validPointer(m);
    if (*action == QLatin1String("key")) {
        const auto key = text(m, "key");
        return key && isKeyCode(*key) && boolean(m, "down").has_value();
    }
    if (*action == QLatin1String("scroll"))
        return validScroll(m);
    if (*action == QLatin1String("text")) {
        const auto t = text(m, "text");
        return t && validRemoteText(*t);
    }
    if (*action == QLatin1String("chord")) {
        const auto it = m.find("keys");
        return it != m.end() && validKeyChord(*it);
    }
    return false;
}

// True for the release of the primary button, the release of Tab, and a Tab chord with or without
// one Shift. The comparisons are with optionals: a missing "down" is not equal to false and fails,
// while a missing button has already become 0 and passes.
bool eligibleInput(const Json& m) {
    const auto action = text(m, "action");
    if (action == QStringLiteral("pointer"))
        return text(m, "phase") == QStringLiteral("up") && button(m) == 0;
    if (action == QStringLiteral("key"))
        return text(m, "key") == QStringLiteral("Tab") && boolean(m, "down") == false;
    if (action == QStringLiteral("chord")) {
        const auto it = m.find("keys");
        if (it == m.end())
            return false;
        // Arrays compare in order, so ["Tab", "ShiftLeft"] does not match.
        return *it == Json::array({"Tab"}) || *it == Json::array({"ShiftLeft", "Tab"}) ||
               *it == Json::array({"ShiftRight", "Tab"});
    }
    return false;
}

// The host-channel event of a valid message: its action's fields and nothing else, so a viewer
// cannot reach a native option (or any key a later native handler reads) by adding it.
QVariantMap hostEvent(const Json& m) {
    const QString action = text(m, "action").value_or(QString());
    QVariantMap event{{QStringLiteral("action"), action}};
    const auto copy = [&](const char* key) {
        // A null is left out as if the key were absent.
        const auto it = m.find(key);
        if (it != m.end() && !it->is_null())
            event.insert(QString::fromLatin1(key), jsonToVariant(*it));
    };
    if (action == QLatin1String("pointer")) {
        copy("x");
        copy("y");
        copy("phase");
        // Written from the checked value, not copied, so an absent or null button reaches the
        // native side as 0.
        event.insert(QStringLiteral("button"), qint64(button(m).value_or(0)));
    } else if (action == QLatin1String("key")) {
        copy("key");
        copy("down");
    } else if (action == QLatin1String("scroll")) {
        copy("delta");
        copy("deltaX");
        copy("smooth");
        copy("x");
        copy("y");
    } else if (action == QLatin1String("text")) {
        copy("text");
    }
    return event;
}

}  // namespace input_rules

namespace {

QVariantMap keyEvent(const QString& key, bool down) {
    return {{QStringLiteral("action"), QStringLiteral("key")},
            {QStringLiteral("key"), key},
            {QStringLiteral("down"), down}};
}

}  // namespace

SessionInput::SessionInput(SessionContext& ctx) : ctx_(ctx) {
    // The channel must exist before this object is built. The callbacks below capture this object,
    // so the channel must not call them once it is gone.
    SessionChannel& channel = *ctx_.channel;
    channel.canSendInput = [this]() { return canSendInput(); };
    channel.registerHandler(QStringLiteral("input"),
                            [this](Json message) { return applyInput(std::move(message)); });
    channel.registerHandler(QStringLiteral("input.release"),
                            [this](Json message) { return release(std::move(message)); });
    channel.registerHandler(QStringLiteral("input.capabilities"), [this](Json message) {
        takeCapabilities(message);
        // A handler has to return a task; this lambda, called on the spot, gives one that is
        // already finished.
        return []() -> QCoro::Task<> { co_return; }();
    });
}

SessionInput::~SessionInput() = default;

// The one gate of all the send methods, also installed on the channel. It is asked anew for each
// message, because control, the link or the shown display may change between two of them.
bool SessionInput::canSendInput() const {
    if (ctx_.isHost || ctx_.preview || !ctx_.channel->ready())
        return false;
    const SessionControl& c = *ctx_.control;
    if (!c.control() || c.inputIssue() || c.controlPathStale() || c.desktopAvailable() == false)
        return false;
    // A session without displays or a peer view is not held back by these checks.
    if (ctx_.displays && ctx_.displays->displaySwitchPending())
        return false;
    return !(ctx_.peerView && ctx_.peerView->peerViewOnly());
}

bool SessionInput::canSendText() const {
    if (!canSendInput())
        return false;
    // What the host announced wins. The platform decides only while no capability message has set
    // a value.
    if (peerText_)
        return *peerText_;
    return peerPlatform_ == QLatin1String("windows") || peerPlatform_ == QLatin1String("macos") ||
           peerPlatform_ == QLatin1String("linux");
}

bool SessionInput::sendInput(Json message) {
    // Set here so that callers give only the action's fields. A true result means the message was
    // handed to the channel, not that the host applied it.
    message["type"] = "input";
    if (!canSendInput() || !input_rules::validInput(message))
        return false;
    ctx_.channel->send(message);
    return true;
}

bool SessionInput::sendPointer(double x, double y, const QString& phase, int button) {
    return sendInput(Json{
        {"action", "pointer"}, {"x", x}, {"y", y}, {"phase", toStd(phase)}, {"button", button}});
}

bool SessionInput::sendKey(const QString& key, bool down) {
    return sendInput(Json{{"action", "key"}, {"key", toStd(key)}, {"down", down}});
}

bool SessionInput::sendScroll(double delta) {
    return sendInput(Json{{"action", "scroll"}, {"delta", delta}});
}

bool SessionInput::sendText(const QString& text) {
    if (!canSendText() || !input_rules::validRemoteText(text))
        return false;
    // Goes to the channel directly, since the checks above cover what `sendInput` would ask.
    ctx_.channel->send(Json{{"type", "input"}, {"action", "text"}, {"text", toStd(text)}});
    return true;
}

void SessionInput::sendKeyChord(const QStringList& keys) {
    Json list = Json::array();
    for (const QString& k : keys)
        list.push_back(toStd(k));
    if (!canSendInput() || !input_rules::validKeyChord(list))
        return;
    // A host that takes chords gets the whole list in one message and does the pressing itself.
    if (peerKeyChords_) {
        ctx_.channel->send(Json{{"type", "input"}, {"action", "chord"}, {"keys", list}});
        return;
    }
    // Otherwise the chord is spelt out, pressed in order and released in reverse: ControlLeft and
    // KeyC become ControlLeft down, KeyC down, KeyC up, ControlLeft up. The modifier thus stays
    // down around the key.
    for (const QString& k : keys)
        ctx_.channel->send(
            Json{{"type", "input"}, {"action", "key"}, {"key", toStd(k)}, {"down", true}});
    for (auto it = keys.crbegin(); it != keys.crend(); ++it)
        ctx_.channel->send(
            Json{{"type", "input"}, {"action", "key"}, {"key", toStd(*it)}, {"down", false}});
}

void SessionInput::sendSecureAttention() {
    if (!canSendInput() || !peerSecureAttention_)
        return;
    // Pressed keys are let go first, so none is still down when the request arrives.
    ctx_.channel->send(Json{{"type", "input.release"}});
    ctx_.channel->send(Json{{"type", "system.sas"}});
}

void SessionInput::takeCapabilities(const Json& m) {
    const QString platform = getString(m, "platform").value_or(QString());
    // An unknown platform leaves the earlier capabilities as they were, and nobody is notified.
    if (platform != QLatin1String("windows") && platform != QLatin1String("macos") &&
        platform != QLatin1String("android") && platform != QLatin1String("linux"))
        return;
    peerPlatform_ = platform;
    const auto t = m.find("text");
    // Without a value, text is assumed on all the accepted platforms but Android. A value that is
    // not a boolean, such as "yes", counts as false.
    if (t == m.end() || t->is_null())
        peerText_ = platform != QLatin1String("android");
    else
        peerText_ = t->is_boolean() && t->get<bool>();
    peerSecureAttention_ =
        platform == QLatin1String("windows") && getBool(m, "secureAttention") == true;
    peerKeyChords_ = getBool(m, "keyChords") == true;
    // The holds and the actions read the same message after the fields above are set, and the
    // notification comes last, so listeners see all of it updated.
    if (ctx_.holds)
        ctx_.holds->hostCapabilities(m);
    if (ctx_.actions)
        ctx_.actions->peerCapabilities(m);
    if (ctx_.notify)
        ctx_.notify();
}

QCoro::Task<> SessionInput::applyInput(Json message) {
    const LifetimeToken alive = ctx_.lifetime.token();
    // This is the time the idle check in `SessionEnding` measures from.
    ctx_.lastInputAt = ctx_.clock.now();
    // Handed back to `inputFinished` below, so the actions can match the end of this input to its
    // start.
    const int started = ctx_.actions ? ctx_.actions->inputStarted() : 0;
    SessionControl& control = *ctx_.control;
    // The data channel and the control generation are noted before the first wait, to be compared
    // after it.
    const auto channel = ctx_.peer->dataChannel();
    const int generation = control.controlGeneration();
    // The host decides by its own state and runs the full validation itself, whatever the viewer
    // checked before sending.
    const bool admitted =
        ctx_.isHost && ctx_.channel->ready() && control.control() && !control.inputIssue() &&
        control.permissionFailures() == 0 && !control.inputPaused() &&
        !(ctx_.recovery && ctx_.recovery->inputPaused()) && input_rules::validInput(message);
    if (!admitted) {
        // Input that never began is no interaction the session actions follow.
        ++dropped_;
        if (ctx_.notify)
            ctx_.notify();
        co_return;
    }
    // Null also when the host does not support holds, so the steps below need to test only this
    // pointer.
    SessionModifierHolds* holds = ctx_.holds && ctx_.holds->hostSupported() ? ctx_.holds : nullptr;
    std::optional<Json> held = message;
    if (holds) {
        co_await holds->beforeInput();
        if (!alive)
            co_return;
    }
    // The holds' wait may have outlived the grant, the link or the session it was sent under.
    const bool stillCurrent = ctx_.channel->ready() && control.control() && !ctx_.ended &&
                              control.controlGeneration() == generation &&
                              ctx_.peer->dataChannel() == channel;
    // The holds may pass the message on, change it or refuse it with an empty result. Without
    // holds the message stays as it came.
    if (stillCurrent && holds)
        held = holds->admitInput(message);
    if (!stillCurrent || !held) {
        ++dropped_;
        if (ctx_.notify)
            ctx_.notify();
        ++finished_;
        if (ctx_.actions)
            co_await ctx_.actions->inputFinished(message, started, false);
        co_return;
    }
    message = std::move(*held);
    // Taken before the input is applied, so `recordInput` gets the generation the input began
    // under even if the holds change during the waits.
    const int holdGeneration = holds ? holds->generation() : 0;
    const QString action = getString(message, "action").value_or(QString());
    const QString key = getString(message, "key").value_or(QString());
    bool applied = false;
    std::optional<QString> code;
    try {
        if (action == QLatin1String("chord")) {
            QStringList keys;
            for (const Json& k : message["keys"])
                keys.append(toQString(k.get<std::string>()));
            // Keys a hold or the viewer's own key-downs keep pressed are not pressed again.
            if (holds)
                keys = holds->withoutOwned(keys);
            // Nothing is left to press when each key is already down, and that counts as applied.
            // With ControlLeft held, ControlLeft and KeyC shrink to KeyC, and ControlLeft alone
            // shrinks to nothing.
            if (keys.isEmpty())
                applied = true;
            else
                applied = co_await inputChord(keys);
            // The chord let go of everything it pressed, held modifiers too.
            if (!applied && holds && alive)
                holds->released(true);
        } else if (holds && action == QLatin1String("key") &&
                   SessionModifierHolds::isModifier(key)) {
            // Modifier keys go through the holds, not straight to the native layer, so that a hold
            // and the viewer's own key press of the same modifier are tracked in one place.
            co_await holds->keyboardKey(message, key, getBool(message, "down") == true);
            applied = true;
        } else {
            const QVariantMap event = input_rules::hostEvent(message);
            co_await NativeHost::input(event);
            applied = true;
        }
    } catch (const PlatformError& e) {
        // Only the code is kept, because C++ does not allow co_await inside a catch block and
        // reporting the issue has to wait. `applied` stays false.
        code = e.code();
    }
    if (!alive)
        co_return;
    if (applied && holds)
        holds->recordInput(message, holdGeneration);
    if (applied)
        ++applied_;
    else
        ++dropped_;
    if (code) {
        // There are three outcomes: a code with a known issue is reported to the control,
        // INPUT_REJECTED only counts as dropped, and any other code is raised as a refusal.
        const std::optional<NativeInputIssue> issue = issueForHostCode(*code);
        if (!issue && *code != QLatin1String("INPUT_REJECTED"))
            throw Refusal(QStringLiteral("The host could not apply the input."));
        // Reported only while the same grant and link are in force; otherwise a late failure would
        // put its issue on a newer grant.
        if (issue && control.control() && !ctx_.ended && ctx_.peer->dataChannel() == channel &&
            control.controlGeneration() == generation)
            co_await control.reportNativeInputIssue(*issue);
        if (!alive)
            co_return;
    }
    if (ctx_.notify)
        ctx_.notify();
    ++finished_;
    if (ctx_.actions)
        co_await ctx_.actions->inputFinished(message, started, applied);
}

// Answers true only if every key was pressed and released under one grant. The list is taken by
// value, so it lives in the coroutine across the waits.
QCoro::Task<bool> SessionInput::inputChord(QStringList keys) {
    const LifetimeToken alive = ctx_.lifetime.token();
    SessionControl& control = *ctx_.control;
    const int generation = control.controlGeneration();
    // Asked before each key, since any wait may end the grant. The lifetime is tested first, so
    // the control and the channel are not touched once the session is gone.
    const auto active = [&]() {
        return alive && control.controlGeneration() == generation && ctx_.channel->ready() &&
               control.control() && !ctx_.ended;
    };
    bool stopped = false;
    std::optional<PlatformError> failure;
    try {
        for (const QString& key : std::as_const(keys)) {
            if (!active()) {
                stopped = true;
                break;
            }
            const QVariantMap event = keyEvent(key, true);
            co_await NativeHost::input(event);
        }
        // Releases in reverse order of pressing. If the presses were cut short this loop is
        // skipped, and `releasePressed` below lets go of what is down.
        for (auto it = keys.crbegin(); !stopped && it != keys.crend(); ++it) {
            if (!active()) {
                stopped = true;
                break;
            }
            const QVariantMap event = keyEvent(*it, false);
            co_await NativeHost::input(event);
        }
    } catch (const PlatformError& e) {
        failure = e;
    }
    if (!alive)
        co_return false;
    // Asked once more because the grant may have ended during the wait for the last key.
    const bool applied = !failure && !stopped && active();
    if (!applied && !ctx_.ended) {
        // Whatever the chord pressed is let go, whichever way it ended.
        try {
            co_await NativeHost::releasePressed();
        } catch (...) {
        }
    }
    // A disarmed or locked host ends the chord without an issue; any other failure goes on to
    // the input step's mapping.
    if (failure && failure->code() != QLatin1String("CONTROL_DISABLED") &&
        failure->code() != QLatin1String("DEVICE_LOCKED"))
        throw *failure;
    co_return applied;
}

QCoro::Task<> SessionInput::release(Json) {
    // Without control the request is ignored. The message's content is not used: a release covers
    // everything pressed.
    if (!ctx_.control->control())
        co_return;
    // The holds are told before the wait, so their state has changed by the time another message
    // can run.
    if (ctx_.holds)
        ctx_.holds->nativeReleased();
    co_await NativeHost::releasePressed();
}

}  // namespace kelvo::app
