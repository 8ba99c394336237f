// The modifier holds on one real session each side: the host presses and releases through a
// recording host channel, the viewer's requests and keep-alives are read off the main channel.
#include <QtTest>

#include "tests/session/session_actions_harness.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// Builds one of three messages, told apart by `keys`: a list asks for those modifiers under a
// ticket, an empty list lets go of them, and no list at all is a keep-alive for the ticket.
Json hold(qint64 epoch, qint64 ticket, std::optional<QStringList> keys = std::nullopt) {
    Json m{{"type", "input.hold"}, {"epoch", epoch}, {"ticket", ticket}};
    if (keys) {
        // Started as an array so that an empty list goes out as [], not null; it would otherwise
        // not read as a release.
        Json list = Json::array();
        for (const QString& k : *keys)
            list.push_back(toStd(k));
        m["keys"] = list;
    }
    return m;
}

// An ordinary key message with no hold tag. Tests that need one add holdTicket and holdEpoch
// themselves.
Json key(const char* code, bool down) {
    return Json{{"type", "input"}, {"action", "key"}, {"key", code}, {"down", down}};
}

// x and y are fractions of the shared display, from 0 to 1, not pixels.
Json pointer(double x, double y, const char* phase, int button = 0) {
    return Json{{"type", "input"}, {"action", "pointer"}, {"x", x},
                {"y", y},          {"phase", phase},      {"button", button}};
}

// "ticket:held[:reset]" for each answer the host sent.
QStringList answers(const ScriptedBridge& bridge) {
    // A missing ticket shows as -1, and a `held` that is absent or not a boolean true reads as
    // free, so a malformed answer fails the comparison instead of crashing the test.
    QStringList out;
    for (const Json& m : bridge.ofType("input.hold.result"))
        out.append(QString::number(getInt(m, "ticket").value_or(-1)) + ":" +
                   (getBool(m, "held") == true ? "held" : "free") +
                   (getBool(m, "resetInput") == true ? ":reset" : ""));
    return out;
}

}  // namespace

// The host side is tested by feeding requests and reading two records: the key events at the host
// channel and the answers on the bridge. The viewer side is tested by toggling modifiers and
// reading the requests it sends. Deadlines run on the fake clock, so time passes only through
// advance().
class TestSessionHolds : public QObject {
    Q_OBJECT
private slots:
    void hostRefusesStaleAndRepeatedRequests_data();
    void hostRefusesStaleAndRepeatedRequests();
    void keepAliveRearmsAndTheDeadlineReleasesInReverse();
    void ownPressedControlIsLeftToOrdinaryInput();
    void lateTaggedInputOnlyReleases();
    void refusedPressRetiresTheHold();
    void viewerTicketsKeepAlivesAndReplyWait();
    void viewerCountsResetsOfOldTickets();
    void noHoldsForAnUnknownPlatform();

private:
    std::unique_ptr<RemoteSession> host() { return makeActionSession(api_, clock_, true); }
    std::unique_ptr<RemoteSession> viewer(const char* platform = "linux");
    // Declared before api_, whose initialiser takes it. QtTest runs all the tests on one object,
    // so the time carries over from one to the next; the tests only rely on relative steps.
    FakeClock clock_;
    Api api_{clock_, QStringLiteral("http://127.0.0.1:9")};
};

// The capabilities message is what makes holds available to the viewer. Its epoch, 5, is the one
// the viewer must put in its requests and the one answers must carry to count.
std::unique_ptr<RemoteSession> TestSessionHolds::viewer(const char* platform) {
    auto s = makeActionSession(api_, clock_, false);
    feed(*s, Json{{"type", "input.capabilities"},
                  {"platform", platform},
                  {"hostModifierHold", true},
                  {"actionEpoch", 5}});
    return s;
}

// Each row is the message that follows a granted hold of ShiftLeft under ticket 1. E stands for
// the session's live epoch, filled in by the test. A row whose answers stay at "1:held" expects
// silence: the message gets no answer and presses or releases nothing.
void TestSessionHolds::hostRefusesStaleAndRepeatedRequests_data() {
    QTest::addColumn<QString>("second");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QStringList>("keys");
    // The key events when the second message changes nothing: the first press and no release.
    const QStringList pressed{"ShiftLeft down guarded"};
    QTest::newRow("repeated ticket")
        << R"({"type":"input.hold","epoch":E,"ticket":1,"keys":["AltLeft"]})" << QStringList{"1:held"}
        << pressed;
    QTest::newRow("older ticket")
        << R"({"type":"input.hold","epoch":E,"ticket":0,"keys":[]})" << QStringList{"1:held"}
        << pressed;
    // The epoch is a literal 1, so the row depends on the live epoch being another number. With
    // the live one, this same message would release ShiftLeft, as the last row shows.
    QTest::newRow("stale epoch")
        << R"({"type":"input.hold","epoch":1,"ticket":2,"keys":[]})" << QStringList{"1:held"}
        << pressed;
    // One bad key refuses the whole request, and the hold of ticket 1 stays as it was.
    QTest::newRow("not a modifier")
        << R"({"type":"input.hold","epoch":E,"ticket":2,"keys":["KeyA"]})"
        << QStringList{"1:held"} << pressed;
    QTest::newRow("repeated key")
        << R"({"type":"input.hold","epoch":E,"ticket":2,"keys":["AltLeft","AltLeft"]})"
        << QStringList{"1:held"} << pressed;
    QTest::newRow("keep-alive of an old ticket")
        << R"({"type":"input.hold","epoch":E,"ticket":0})" << QStringList{"1:held"} << pressed;
    // Ticket 7 is newer than the live one but brings no keys, so there is nothing to hold: it is
    // answered free, while ticket 1 keeps ShiftLeft down.
    QTest::newRow("keep-alive of another ticket")
        << R"({"type":"input.hold","epoch":E,"ticket":7})" << QStringList{"1:held", "7:free"}
        << pressed;
    // The old key comes up before the new ones go down. The list says Meta then Control, but the
    // host presses in its own order, Control first.
    QTest::newRow("newer ticket swaps the keys")
        << R"({"type":"input.hold","epoch":E,"ticket":3,"keys":["MetaLeft","ControlLeft"]})"
        << QStringList{"1:held", "3:held"}
        << QStringList{"ShiftLeft down guarded", "ShiftLeft up", "ControlLeft down guarded",
                       "MetaLeft down guarded"};
    QTest::newRow("empty list releases")
        << R"({"type":"input.hold","epoch":E,"ticket":2,"keys":[]})"
        << QStringList{"1:held", "2:free"} << QStringList{"ShiftLeft down guarded", "ShiftLeft up"};
}

void TestSessionHolds::hostRefusesStaleAndRepeatedRequests() {
    QFETCH(QString, second);
    QFETCH(QStringList, answers);
    QFETCH(QStringList, keys);
    // The bridge and the host channel end are declared before the session, so they are destroyed
    // after it and still there while it is torn down.
    ScriptedBridge bridge;
    ActionsHost native;
    auto s = host();
    SessionInteractions& actions = *s->actions();
    QVERIFY(actions._permitted());
    const qint64 epoch = *actions._wireEpoch();
    feed(*s, hold(epoch, 1, QStringList{"ShiftLeft"}));
    // Replaces every capital E in the text, so a row must not use a key name that contains one.
    second.replace("E", QString::number(epoch));
    s->channel()->receiveMessage(second);
    settle();
    // The fetched column hides the helper of the same name, hence the `::`.
    QCOMPARE(::answers(bridge), answers);
    QCOMPARE(native.keyEvents(), keys);
}

void TestSessionHolds::keepAliveRearmsAndTheDeadlineReleasesInReverse() {
    ScriptedBridge bridge;
    ActionsHost native;
    auto s = host();
    const qint64 epoch = *s->actions()->_wireEpoch();
    feed(*s, hold(epoch, 4, QStringList{"AltLeft", "ControlLeft", "ShiftLeft"}));
    // Asked for as Alt, Control, Shift, but pressed in the host's fixed order; the release below
    // is the reverse of this order, not of the request's.
    QCOMPARE(native.keyEvents(), (QStringList{"ControlLeft down guarded", "ShiftLeft down guarded",
                                              "AltLeft down guarded"}));
    // The deadline is 3000 ms. The keep-alive at 2500 moves it to 5500, so at 5000 the keys are
    // still down, though the first deadline has passed; the 600 ms further on reach 5600 and end
    // the hold.
    clock_.advance(2500);
    feed(*s, hold(epoch, 4));
    clock_.advance(2500);
    settle();
    QCOMPARE(native.keyEvents().size(), 3);
    QCOMPARE(s->modifierHolds()->liveTicket(), 4);
    // 3 s after the last keep-alive the keys go, the last modifier first.
    clock_.advance(600);
    settle();
    QCOMPARE(native.keyEvents().mid(3),
             (QStringList{"AltLeft up", "ShiftLeft up", "ControlLeft up"}));
    // One answer for the request, one for the keep-alive, and one the host sends unasked when the
    // deadline ends the hold.
    QCOMPARE(answers(bridge), (QStringList{"4:held", "4:held", "4:free"}));
    QVERIFY(s->modifierHolds()->held().isEmpty());
    // A keep-alive after the end is answered free.
    feed(*s, hold(epoch, 4));
    QCOMPARE(answers(bridge).last(), QString("4:free"));
}

void TestSessionHolds::ownPressedControlIsLeftToOrdinaryInput() {
    ScriptedBridge bridge;
    ActionsHost native;
    auto s = host();
    const qint64 epoch = *s->actions()->_wireEpoch();
    feed(*s, key("ControlLeft", true));
    feed(*s, hold(epoch, 1, QStringList{"ControlLeft", "ShiftLeft"}));
    // The viewer's own key-down already holds Control: only Shift is pressed.
    QCOMPARE(native.keyEvents(), (QStringList{"ControlLeft down", "ShiftLeft down guarded"}));
    // The deadline releases only what the hold itself pressed, so no ControlLeft up may appear
    // here.
    clock_.advance(3000);
    settle();
    QCOMPARE(native.keyEvents().mid(2), QStringList{"ShiftLeft up"});
    // Control stays down until the ordinary key-up.
    feed(*s, key("ControlLeft", false));
    QCOMPARE(native.keyEvents().mid(3), QStringList{"ControlLeft up"});

    // An ordinary Control down while a hold holds it is not sent, but remembered.
    feed(*s, hold(epoch, 2, QStringList{"ControlLeft"}));
    feed(*s, key("ControlLeft", true));
    QCOMPARE(native.keyEvents().mid(4), QStringList{"ControlLeft down guarded"});
    QVERIFY(s->modifierHolds()->ownPressed().contains("ControlLeft"));
    clock_.advance(3000);
    settle();
    // Still the five events so far: the hold's end sends no ControlLeft up, because the viewer's
    // own key-down is remembered and now keeps Control pressed.
    QCOMPARE(native.keyEvents().size(), 5);
    feed(*s, key("ControlLeft", false));
    QCOMPARE(native.keyEvents().mid(5), QStringList{"ControlLeft up"});
}

void TestSessionHolds::lateTaggedInputOnlyReleases() {
    ScriptedBridge bridge;
    ActionsHost native;
    auto s = host();
    const qint64 epoch = *s->actions()->_wireEpoch();
    feed(*s, hold(epoch, 1, QStringList{"ShiftLeft"}));
    Json down = pointer(0.25, 0.5, "down");
    // The tag ties the input to the hold it was made under, so the host can tell later that the
    // hold is gone.
    down["holdTicket"] = 1;
    down["holdEpoch"] = epoch;
    feed(*s, down);
    Json keyDown = key("KeyA", true);
    keyDown["holdTicket"] = 1;
    keyDown["holdEpoch"] = epoch;
    feed(*s, keyDown);
    // Runs out the hold's deadline with the button and KeyA still down.
    clock_.advance(3000);
    settle();
    // The hold's own presses and releases also arrive as "input" calls, so the late messages are
    // counted from here.
    const int before = native.argumentsOf("input").size();
    // After the hold: a tagged move is refused, the button's release lands where it went down,
    // the key's release passes, a new key-down is refused.
    Json move = pointer(0.75, 0.75, "move");
    move["holdTicket"] = 1;
    move["holdEpoch"] = epoch;
    feed(*s, move);
    Json up = pointer(0.75, 0.75, "up");
    up["holdTicket"] = 1;
    up["holdEpoch"] = epoch;
    feed(*s, up);
    Json keyUp = key("KeyA", false);
    keyUp["holdTicket"] = 1;
    keyUp["holdEpoch"] = epoch;
    feed(*s, keyUp);
    Json again = key("KeyB", true);
    again["holdTicket"] = 1;
    again["holdEpoch"] = epoch;
    feed(*s, again);
    // Of the four late messages two get through: the button's up, moved from the 0.75, 0.75 it was
    // sent with back to 0.25, 0.5, and KeyA's up. KeyB was never down, so it has nothing to
    // release.
    const QList<QVariantMap> inputs = native.argumentsOf("input").mid(before);
    QCOMPARE(inputs.size(), 2);
    QCOMPARE(inputs[0].value("phase").toString(), QString("up"));
    QCOMPARE(inputs[0].value("x").toDouble(), 0.25);
    QCOMPARE(inputs[0].value("y").toDouble(), 0.5);
    QCOMPARE(inputs[1].value("key").toString(), QString("KeyA"));
    QCOMPARE(inputs[1].value("down").toBool(), false);
}

void TestSessionHolds::refusedPressRetiresTheHold() {
    ScriptedBridge bridge;
    ActionsHost native;
    // Only Alt's key-down fails. An attempt to release it would succeed and be recorded, so its
    // absence below shows that a key that never went down is not released.
    native.answer = [](const QString& method, const QVariantMap& args) {
        ActionsHost::Reply r;
        if (method == "input" && args.value("key") == QStringLiteral("AltLeft") &&
            args.value("down").toBool())
            r.error = QStringLiteral("UNSEEN_WINDOW");
        return r;
    };
    auto s = host();
    const qint64 epoch = *s->actions()->_wireEpoch();
    feed(*s, hold(epoch, 1, QStringList{"AltLeft", "ShiftLeft", "ControlLeft"}));
    // Control and Shift went down before Alt was refused; both come up again, in reverse.
    QCOMPARE(native.keyEvents(),
             (QStringList{"ControlLeft down guarded", "ShiftLeft down guarded",
                          "AltLeft down guarded", "ShiftLeft up", "ControlLeft up"}));
    QCOMPARE(answers(bridge), QStringList{"1:free"});
    // Ticket 0 means that no hold is live.
    QCOMPARE(s->modifierHolds()->liveTicket(), 0);
    QVERIFY(s->modifierHolds()->held().isEmpty());
}

void TestSessionHolds::viewerTicketsKeepAlivesAndReplyWait() {
    ScriptedBridge bridge;
    ActionsHost native;
    auto s = viewer();
    QVERIFY(s->canHoldHostModifiers());
    // Each toggle sends the full list under the next ticket: ticket 1 has Shift, ticket 2 has
    // Shift and Control.
    s->toggleHostModifier("ShiftLeft");
    s->toggleHostModifier("ControlLeft");
    settle();
    QVERIFY(s->isHostModifierHeld("ControlLeft"));
    QList<Json> sent = bridge.ofType("input.hold");
    QCOMPARE(sent.size(), 2);
    QCOMPARE(getInt(sent[1], "ticket"), 2);
    QCOMPARE(getInt(sent[1], "epoch"), 5);
    // The viewer lists keys in the order they were toggled; ordering the presses is left to the
    // host.
    QCOMPARE(sent[1]["keys"], Json::array({"ShiftLeft", "ControlLeft"}));
    // Keep-alives repeat ticket 2 without keys.
    clock_.advance(750);
    settle();
    sent = bridge.ofType("input.hold");
    QCOMPARE(sent.size(), 3);
    QCOMPARE(getInt(sent[2], "ticket"), 2);
    QVERIFY(!sent[2].contains("keys"));
    // Input carries the ticket.
    QVERIFY(s->input()->sendKey("KeyA", true));
    settle();
    const Json tagged = bridge.ofType("input").last();
    QCOMPARE(getInt(tagged, "holdTicket"), 2);
    QCOMPARE(getInt(tagged, "holdEpoch"), 5);
    // A held answer re-arms the wait; without one for 3.75 s the request goes with a release.
    clock_.advance(2900);
    // Counted from ticket 2's request, this answer comes at 750 + 2900 = 3650 ms, just inside the
    // 3750 ms wait, and moves the end to 7400. At 6650 the request is still there; the last 750 ms
    // reach 7400 and drop it.
    feed(*s, Json{{"type", "input.hold.result"}, {"epoch", 5}, {"ticket", 2}, {"held", true}});
    clock_.advance(3000);
    settle();
    QVERIFY(s->hasHostModifierHolds());
    clock_.advance(750);
    settle();
    QVERIFY(!s->hasHostModifierHolds());
    sent = bridge.ofType("input.hold");
    QCOMPARE(sent.last()["keys"], Json::array());
    // The release takes a new ticket, since the host ignores a key list under a ticket it has
    // already seen.
    QCOMPARE(getInt(sent.last(), "ticket"), 3);
    // Nothing more is sent once idle.
    const int count = sent.size();
    clock_.advance(5000);
    settle();
    QCOMPARE(bridge.ofType("input.hold").size(), count);

    // Removing the last modifier sends an empty list under a new ticket and starts no timers.
    s->toggleHostModifier("AltLeft");
    s->toggleHostModifier("AltLeft");
    settle();
    sent = bridge.ofType("input.hold");
    QCOMPARE(sent.last()["keys"], Json::array());
    QCOMPARE(getInt(sent.last(), "ticket"), 5);
    clock_.advance(5000);
    settle();
    // The two are tickets 4 and 5, one for each toggle. Five seconds would have shown several
    // keep-alives had the 750 ms timer been left running.
    QCOMPARE(bridge.ofType("input.hold").size(), count + 2);
    // A held: false answer for the current ticket clears the request without a message.
    s->toggleHostModifier("MetaLeft");
    feed(*s, Json{{"type", "input.hold.result"}, {"epoch", 5}, {"ticket", 6}, {"held", false}});
    QVERIFY(!s->hasHostModifierHolds());
    // Only ticket 6's own request is added; a release sent in reply to the answer would make it
    // four.
    QCOMPARE(bridge.ofType("input.hold").size(), count + 3);
}

void TestSessionHolds::viewerCountsResetsOfOldTickets() {
    ScriptedBridge bridge;
    ActionsHost native;
    auto s = viewer();
    s->toggleHostModifier("ShiftLeft");
    feed(*s, Json{{"type", "input.hold.result"},
                  {"epoch", 5},
                  {"ticket", 99},
                  {"held", false},
                  {"resetInput", true}});
    // Ticket 99 is not the current one, so its held: false leaves the request alone, but the reset
    // it reports is still counted.
    QCOMPARE(s->inputResetCount(), 1);
    QVERIFY(s->hasHostModifierHolds());
    // Another epoch is not this host's answer.
    feed(*s, Json{{"type", "input.hold.result"},
                  {"epoch", 4},
                  {"ticket", 1},
                  {"held", false},
                  {"resetInput", true}});
    // Ticket 1 is the current one here, so only the wrong epoch keeps this answer from clearing
    // the request and adding to the count.
    QCOMPARE(s->inputResetCount(), 1);
    QVERIFY(s->hasHostModifierHolds());
    // The host stops offering holds: the request goes without a message.
    const int sent = bridge.ofType("input.hold").size();
    // Leaving out hostModifierHold withdraws the offer: a capabilities message replaces the
    // earlier one and is not merged into it.
    feed(*s, Json{{"type", "input.capabilities"}, {"platform", "linux"}, {"actionEpoch", 5}});
    QVERIFY(!s->hasHostModifierHolds());
    QVERIFY(!s->canHoldHostModifiers());
    QCOMPARE(bridge.ofType("input.hold").size(), sent);
}

void TestSessionHolds::noHoldsForAnUnknownPlatform() {
    ScriptedBridge bridge;
    ActionsHost native;
    auto s = viewer("android");
    QVERIFY(!s->canHoldHostModifiers());
    // Toggling without the capability must do nothing, so even a caller that skips
    // canHoldHostModifiers() sends no request.
    s->toggleHostModifier("ShiftLeft");
    settle();
    QVERIFY(bridge.ofType("input.hold").isEmpty());
    // Without an epoch from the host neither.
    auto t = makeActionSession(api_, clock_, false);
    // Built without viewer(), which would add an epoch. The platform is known and holds are
    // offered, so the missing actionEpoch alone decides.
    feed(*t, Json{{"type", "input.capabilities"}, {"platform", "windows"}, {"hostModifierHold", true}});
    QVERIFY(!t->canHoldHostModifiers());
}

// Runs the tests with a core application only, so no display is needed.
QTEST_GUILESS_MAIN(TestSessionHolds)
#include "tst_session_holds.moc"
