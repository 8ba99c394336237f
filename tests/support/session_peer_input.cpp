// kelvo-session-peer's control, input and display commands:
//   {"seq", "cmd": "offerControl"|"requestControl"}   {"seq", "cmd": "answerControl", "allow"}
//   {"seq", "cmd": "setControl", "enabled"}
//   {"seq", "cmd": "pointer", "x", "y", "phase", "button"?}   {"seq", "cmd": "key", "key", "down"}
//   {"seq", "cmd": "text", "text"}   {"seq", "cmd": "chord", "keys"}
//   {"seq", "cmd": "allowDisplays", "allow"}   {"seq", "cmd": "switchDisplay", "index"}
//   {"seq", "cmd": "answerProbes", "answer"}  (host) false: the viewer's probes go unanswered
// and the snapshot fields they change, with the viewer's control path ("staleSeen": how often
// the path was seen stale).
#include "tests/support/session_peer_input.h"

#include <QHash>

#include "app/session/remote_session.h"
#include "app/session/session_channel.h"
#include "app/session/session_control.h"
#include "app/session/session_displays.h"
#include "app/session/session_input.h"
#include "toolkit/errors.h"

namespace kelvo::test {

using namespace kelvo::app;

namespace {

// A field that getString cannot supply reads as an empty string, so the command still reaches the
// session, which decides what to do with it.
QString text(const Json& j, const char* key) {
    return getString(j, key).value_or(QString());
}

// The co_return makes this a coroutine, so the throw is stored in the task and surfaces where
// Peer::finish awaits it, becoming the answer's "error". As a plain function it would throw inside
// handleInputCommand, before finish could catch it.
QCoro::Task<> refused(QString why) {
    throw Refusal(why);
    co_return;
}

QCoro::Task<> done() {
    co_return;
}

// Turns the control part's future into the task type that handleInputCommand returns. The future
// is taken by value so that the coroutine frame holds it for the whole wait.
QCoro::Task<> awaitFuture(Future<void> f) {
    co_await f;
}

// Keyed by session, so each session's stale stretches are counted apart.
QHash<const RemoteSession*, int>& staleSeen() {
    static QHash<const RemoteSession*, int> seen;
    return seen;
}

}  // namespace

// An empty optional means "not mine", and Peer::handle then tries start(). A command that was
// recognised but failed comes back as a task that throws. The session's input and control parts
// are dereferenced unchecked, so both must exist.
std::optional<QCoro::Task<>> handleInputCommand(const QString& cmd, const Json& m,
                                                RemoteSession& s) {
    SessionInput& input = *s.input();
    SessionControl& control = *s.controlPart();
    if (cmd == QLatin1String("offerControl")) {
        control.offerControl();
        return done();
    }
    if (cmd == QLatin1String("requestControl")) {
        control.requestControl();
        return done();
    }
    if (cmd == QLatin1String("answerControl"))
        return control.answerControlRequest(getBool(m, "allow").value_or(false));
    if (cmd == QLatin1String("setControl"))
        return awaitFuture(control.setControl(getBool(m, "enabled").value_or(false)));
    if (cmd == QLatin1String("pointer")) {
        // Missing coordinates go in as -1 and a missing button as 0: {"x": 5} alone calls
        // sendPointer(5, -1, "", 0). A false result becomes the answer "Not sent."
        const bool sent =
            input.sendPointer(getNumber(m, "x").value_or(-1), getNumber(m, "y").value_or(-1),
                              text(m, "phase"), int(getInt(m, "button").value_or(0)));
        return sent ? done() : refused(QStringLiteral("Not sent."));
    }
    if (cmd == QLatin1String("key")) {
        const bool sent = input.sendKey(text(m, "key"), getBool(m, "down").value_or(false));
        return sent ? done() : refused(QStringLiteral("Not sent."));
    }
    if (cmd == QLatin1String("text"))
        return input.sendText(text(m, "text")) ? done() : refused(QStringLiteral("Not sent."));
    if (cmd == QLatin1String("chord")) {
        QStringList keys;
        // An entry that is not a string becomes an empty one instead of being skipped, so ["a", 5]
        // gives "a" and "". Without an array the chord is sent with no keys.
        if (const Json* list = getArray(m, "keys"))
            for (const Json& k : *list)
                keys.append(k.is_string() ? toQString(k.get<std::string>()) : QString());
        input.sendKeyChord(keys);
        return done();
    }
    if (cmd == QLatin1String("allowDisplays"))
        return s.displays()->allowDisplaySwitching(getBool(m, "allow").value_or(false));
    if (cmd == QLatin1String("answerProbes")) {
        // Unlike the other flags here, a missing "answer" counts as true.
        if (getBool(m, "answer").value_or(true)) {
            control.attachChannel();
        } else {
            // This handler finishes at once and sends nothing back.
            s.channel()->registerHandler(QStringLiteral("input.probe"),
                                         [](Json) -> QCoro::Task<> { co_return; });
        }
        return done();
    }
    if (cmd == QLatin1String("switchDisplay")) {
        // The ok answer says only that the switch was asked for; "displaySwitchPending" and
        // "selectedDisplay" in the snapshot show how it goes.
        s.displays()->switchRemoteDisplay(int(getInt(m, "index").value_or(-1)));
        return done();
    }
    return std::nullopt;
}

// Writes into the caller's state. Optional values that are unset are written as null, so their
// keys are present in every snapshot.
void addInputSnapshot(Json& state, RemoteSession& s) {
    const SessionControl& control = *s.controlPart();
    const SessionInput& input = *s.input();
    const SessionDisplays& displays = *s.displays();
    state["controlRequested"] = control.controlRequested();
    state["controlDenied"] = control.controlDenied();
    state["inputIssue"] =
        control.inputIssue() ? Json(toStd(issueName(*control.inputIssue()))) : Json();
    state["canSendInput"] = input.canSendInput();
    state["canSendText"] = input.canSendText();
    state["inputApplied"] = input.applied();
    state["inputDropped"] = input.droppedInput();
    state["peerPlatform"] = toStd(input.peerPlatform());
    // Starts as an array so that no displays gives [] and not null.
    Json names = Json::array();
    for (const QString& n : displays.displayNames())
        names.push_back(toStd(n));
    state["displayNames"] = names;
    state["selectedDisplay"] =
        displays.selectedDisplay() ? Json(*displays.selectedDisplay()) : Json();
    state["displaySwitchPending"] = displays.displaySwitchPending();
    state["viewerNotice"] =
        displays.viewerNotice() ? Json(toStd(*displays.viewerNotice())) : Json();
    state["approvedDisplays"] = int(displays.approvedDisplays().size());
    state["controlPathStale"] = control.controlPathStale();
    state["probeOutstanding"] = control.probeOutstanding();
    state["probeId"] = control.probeId();
    state["recoveringControl"] = control.recoveringControl();
    // Counted once per stretch: the snapshot is taken after every change and every 200 ms.
    static QHash<const RemoteSession*, bool> wasStale;
    // Counts only the step from fresh to stale: readings of no, yes, yes, no, yes add 2. A session
    // not seen before reads as fresh, so a first stale reading counts.
    if (control.controlPathStale() && !wasStale.value(&s))
        ++staleSeen()[&s];
    // Has to follow the comparison above, which needs the previous snapshot's reading.
    wasStale[&s] = control.controlPathStale();
    state["staleSeen"] = staleSeen().value(&s);
}

}  // namespace kelvo::test

#include "native/host/kelvo_host.h"

namespace kelvo::test {

// The caller owns the result. Peer declares it after the link whose end it is given, so it is
// destroyed before that link.
std::unique_ptr<QObject> startRealHost(BinaryMessenger* nativeEnd) {
    return std::make_unique<native::KelvoHost>(nativeEnd, nullptr);
}

}  // namespace kelvo::test
