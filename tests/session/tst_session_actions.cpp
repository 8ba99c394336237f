// Session actions on one real session each side: the epoch, the capability exchange, refresh,
// the tagging of the viewer's input and the focus probes, over a recording host channel and a
// fake clock.
#include <QtTest>

#include "tests/session/session_actions_harness.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// The session's announcement is checked against this map in hostAnnouncesItsCapabilities. It has
// no scrollTarget and lists text before the image type, which lets that test tell what the session
// adds or reorders from what it passes on.
const QVariantMap kLinuxCapabilities{
    {"horizontalScroll", true},
    {"editableFocus", true},
    {"clipboardRead", QVariantList{"text/plain", "image/png"}},
    {"clipboardWrite", QVariantList{"text/plain", "image/png"}},
    {"clipboardFiles", true},
    {"clipboardRevision", true},
    {"clipboardOwner", false},
    {"clipboardGuardedKeys", true}};

// The host channel answers every call but the capability probe, which waits in `pending`.
ActionsHost::Reply probeHeld(const QString& method, const QVariantMap&) {
    ActionsHost::Reply r;
    r.hold = method == "sessionCapabilities";
    return r;
}

// A pointer message at the centre of the display, without tags. Button 0 gives the click that
// leads to a focus query; the right-click row passes 2 and expects none.
Json pointer(const char* phase, int button = 0) {
    return Json{{"type", "input"}, {"action", "pointer"}, {"x", 0.5},
                {"y", 0.5},        {"phase", phase},      {"button", button}};
}

Json key(const char* code, bool down) {
    return Json{{"type", "input"}, {"action", "key"}, {"key", code}, {"down", down}};
}

// The message is taken by value, so a data row stays untagged and can be tagged again with another
// number and epoch, as focusQueryNeedsTheWholeGesture does in its second round.
Json tagged(Json m, qint64 interaction, qint64 epoch) {
    m["interaction"] = interaction;
    m["actionEpoch"] = epoch;
    return m;
}

// The native host of this build, answering focus reports from `focus` in turn.
void answerLikeLinux(ActionsHost& native, QList<QVariant>* focus = nullptr) {
    // The lambda keeps the bare pointer, so the caller's list has to outlive the session's last
    // question. Each sessionFocus call takes one report off the front, which is why a test can
    // count its questions by the length of the list.
    native.answer = [focus](const QString& method, const QVariantMap&) {
        ActionsHost::Reply r;
        if (method == "sessionCapabilities")
            r.value = kLinuxCapabilities;
        else if (method == "sessionFocus" && focus && !focus->isEmpty())
            r.value = focus->takeFirst();
        return r;
    };
}

}  // namespace

class TestSessionActions : public QObject {
    Q_OBJECT
private slots:
    void hostAnnouncesItsCapabilities();
    void probeTimeOutAnnouncesNothing();
    void sessionGoneWhileTheProbeWaits();
    void viewerWithoutWireEpoch();
    void staleEpochChangesNothing_data();
    void staleEpochChangesNothing();
    void refreshAtMostTwicePerSecond();
    void scrollTagging_data();
    void scrollTagging();
    void focusQueryNeedsTheWholeGesture_data();
    void focusQueryNeedsTheWholeGesture();
    void focusChangeWithinTheCheckIsUnknown();
    void viewerFocusRequest();
    void channelLossEmptiesTheMaps();
    void clipboardStateEndsTheEpoch();

private:
    // The tests create their ScriptedBridge and ActionsHost before calling these, because a host
    // session already probes and announces while it is being made: sessionGoneWhileTheProbeWaits
    // finds its probe pending right after the call.
    std::unique_ptr<RemoteSession> host() { return makeActionSession(api_, clock_, true); }
    std::unique_ptr<RemoteSession> viewer() { return makeActionSession(api_, clock_, false); }
    // The host's last "input.capabilities".
    static Json lastCapabilities(const ScriptedBridge& bridge) {
        // A null Json stands for "nothing announced", since last() must not be called on an empty
        // list.
        const QList<Json> sent = bridge.ofType("input.capabilities");
        return sent.isEmpty() ? Json() : sent.last();
    }
    // Declared before api_, which is initialised from it, as members are initialised in the order
    // of declaration. The same object serves all cases and nothing sets the clock back, so a case
    // can rely on the time it advances, not on the absolute time.
    FakeClock clock_;
    Api api_{clock_, QStringLiteral("http://127.0.0.1:9")};
};

// Follows one announcement from the native answer to the host's message and on into a viewer. The
// viewer gets the very message the host sent, so a change of a key on one side alone shows up
// here.
void TestSessionActions::hostAnnouncesItsCapabilities() {
    ScriptedBridge bridge;
    ActionsHost native;
    answerLikeLinux(native);
    auto s = host();
    const Json caps = lastCapabilities(bridge);
    QCOMPARE(getInt(caps, "actionEpoch"), qint64(s->actions()->actionEpoch()));
    QCOMPARE(getBool(caps, "editableFocus"), true);
    QCOMPARE(getBool(caps, "horizontalScroll"), true);
    // The native answer says nothing about scrollTarget, and a missing capability is announced as
    // off.
    QCOMPARE(getBool(caps, "scrollTarget"), false);
    QCOMPARE(getBool(caps, "clipboardGuardedKeys"), true);
    // The native answer lists text/plain first. The announced list is in alphabetical order, and
    // the viewer's clipboardWrite further down keeps that order.
    QCOMPARE(caps["clipboardRead"], Json::array({"image/png", "text/plain"}));
    // Neither hostModifierHold nor platform is in the native answer; the session adds them itself.
    QCOMPARE(getBool(caps, "hostModifierHold"), true);
    QCOMPARE(getString(caps, "platform"), QString("linux"));
    QVERIFY(s->actions()->_permitted());

    // The viewer adopts them.
    ScriptedBridge viewerBridge;
    auto v = viewer();
    feed(*v, caps);
    QVERIFY(v->peerEditableFocus());
    QVERIFY(v->peerHorizontalScroll());
    QVERIFY(!v->peerScrollTarget());
    QCOMPARE(v->actions()->_wireEpoch(), getInt(caps, "actionEpoch"));
    QCOMPARE(v->actions()->hostCapabilities().value("clipboardWrite").toStringList(),
             (QStringList{"image/png", "text/plain"}));
}

// The probe has 2000 ms on the fake clock. At 1999 ms no further announcement is out; at 2000 ms
// exactly one is, with the flags below off and both clipboard lists empty, so a viewer is told of
// no ability rather than left waiting.
void TestSessionActions::probeTimeOutAnnouncesNothing() {
    ScriptedBridge bridge;
    ActionsHost native;
    native.answer = probeHeld;
    auto s = host();
    // Counted after the session is made, so that messages sent during its creation don't matter.
    const int before = bridge.ofType("input.capabilities").size();
    clock_.advance(1999);
    settle();
    QCOMPARE(bridge.ofType("input.capabilities").size(), before);
    clock_.advance(1);
    settle();
    QCOMPARE(bridge.ofType("input.capabilities").size(), before + 1);
    const Json caps = lastCapabilities(bridge);
    for (const char* flag : {"horizontalScroll", "scrollTarget", "editableFocus",
                             "clipboardGuardedKeys", "clipboardOwner", "clipboardRevision"})
        QCOMPARE(getBool(caps, flag), false);
    QCOMPARE(caps["clipboardRead"], Json::array());
    QCOMPARE(caps["clipboardWrite"], Json::array());
    // A late answer changes nothing.
    for (const MethodResult& r : native.pending)
        r.success(kLinuxCapabilities);
    settle();
    // The map stays empty because the answer came after the limit. Storing it would leave the host
    // with abilities that differ from those it announced.
    QVERIFY(s->actions()->nativeCapabilities().isEmpty());
}

// The session ends while its capability probe still waits on the host channel: the load
// finishes with the session (nothing of it outlives the session, which the leak check of the
// sanitizer build sees) and the late answer reaches nothing.
void TestSessionActions::sessionGoneWhileTheProbeWaits() {
    ScriptedBridge bridge;
    ActionsHost native;
    native.answer = probeHeld;
    auto s = host();
    // These two checks prove that the probe is really in flight. Without them the test would also
    // pass if the session had finished loading before it was destroyed.
    QVERIFY(!native.pending.isEmpty());
    QVERIFY(s->actions()->announcementPending());
    const int announced = bridge.ofType("input.capabilities").size();
    s.reset();
    settle();
    for (const MethodResult& r : native.pending)
        r.success(kLinuxCapabilities);
    native.pending.clear();
    // The whole time limit passes after the session is gone. A timer that had outlived it would
    // fire now and add an announcement, or touch the destroyed session.
    clock_.advance(SessionInteractions::kProbeLimitMs);
    settle();
    QCOMPARE(bridge.ofType("input.capabilities").size(), announced);
}

// A host that announces no actionEpoch leaves the viewer without a wire epoch. Clicks and focus
// requests still go out, but untied to an epoch, so no answer can be matched to them.
void TestSessionActions::viewerWithoutWireEpoch() {
    ScriptedBridge bridge;
    ActionsHost native;
    auto s = viewer();
    feed(*s, Json{{"type", "input.capabilities"}, {"platform", "linux"}, {"editableFocus", true}});
    SessionInteractions& actions = *s->actions();
    QVERIFY(!actions._wireEpoch());
    // A click still marks the probe; the request carries no epoch.
    s->input()->sendPointer(0.5, 0.5, "up");
    settle();
    const Json up = bridge.ofType("input").last();
    // The number is the viewer's own count and needs nothing from the host, unlike the epoch,
    // which can only be passed back once the host has announced one.
    QVERIFY(up.contains("interaction"));
    QVERIFY(!up.contains("actionEpoch"));
    auto request = s->actions()->requestFocus();
    settle();
    const Json focus = bridge.ofType("session.action").last();
    QCOMPARE(getString(focus, "phase"), QString("focus"));
    QVERIFY(!focus.contains("epoch"));
    // Whatever comes back is dropped; the request ends by its time limit.
    feed(*s, Json{{"type", "session.action"},
                  {"phase", "focusResult"},
                  {"epoch", 1},
                  {"id", getInt(focus, "id").value_or(0)},
                  {"kind", "editable"}});
    // The id and the kind fit the request. Epoch 1 alone makes the answer unusable, as the viewer
    // has no epoch to compare it with.
    QVERIFY(!request.isReady());
    // After 1200 ms the request completes without a value, so its caller is not kept waiting by a
    // host that can't answer.
    clock_.advance(1200);
    settle();
    QVERIFY(request.isReady());
    QVERIFY(!request.get().has_value());
    // A refresh needs a wire epoch.
    const int sent = bridge.ofType("session.action").size();
    s->refreshSessionCapabilities();
    settle();
    QCOMPARE(bridge.ofType("session.action").size(), sent);
}

// The viewer holds epoch 3 in each row. Only a strictly greater one is taken: 3 and 2 leave it
// alone, 4 replaces it, so a repeated or late message can't turn the viewer back.
void TestSessionActions::staleEpochChangesNothing_data() {
    QTest::addColumn<int>("epoch");
    QTest::addColumn<bool>("adopted");
    QTest::newRow("equal") << 3 << false;
    QTest::newRow("lower") << 2 << false;
    QTest::newRow("newer") << 4 << true;
}

void TestSessionActions::staleEpochChangesNothing() {
    QFETCH(int, epoch);
    QFETCH(bool, adopted);
    ScriptedBridge bridge;
    ActionsHost native;
    auto s = viewer();
    feed(*s, Json{{"type", "input.capabilities"}, {"platform", "linux"}, {"actionEpoch", 3}});
    SessionInteractions& actions = *s->actions();
    // The interaction number moves on when a new epoch is adopted, which separates input sent
    // before the change from input after it. A stale epoch must leave this number alone too.
    const int interaction = actions.interaction();
    feed(*s, Json{{"type", "session.action"}, {"phase", "epoch"}, {"epoch", epoch}});
    QCOMPARE(actions._wireEpoch(), qint64(adopted ? epoch : 3));
    QCOMPARE(actions.interaction() != interaction, adopted);
}

// A refresh does two things: it asks the host again and reloads this side's own native
// capabilities. Calls at 0 and 200 ms count as one, and the call at 500 ms goes through.
void TestSessionActions::refreshAtMostTwicePerSecond() {
    ScriptedBridge bridge;
    ActionsHost native;
    answerLikeLinux(native);
    auto s = viewer();
    feed(*s, Json{{"type", "input.capabilities"}, {"platform", "linux"}, {"actionEpoch", 3}});
    // The viewer may have loaded its own capabilities before this point, so the checks below
    // compare with this count.
    const int loads = native.argumentsOf("sessionCapabilities").size();
    s->refreshSessionCapabilities();
    clock_.advance(200);
    s->refreshSessionCapabilities();
    settle();
    QList<Json> refreshes;
    for (const Json& m : bridge.ofType("session.action"))
        if (getString(m, "phase") == QStringLiteral("refresh"))
            refreshes.append(m);
    QCOMPARE(refreshes.size(), 1);
    QCOMPARE(getInt(refreshes[0], "epoch"), 3);
    QCOMPARE(native.argumentsOf("sessionCapabilities").size(), loads + 1);
    // 200 + 300 puts this call 500 ms after the first and 300 ms after the dropped one. It is
    // accepted, so a dropped call does not start the wait anew.
    clock_.advance(300);
    s->refreshSessionCapabilities();
    settle();
    QCOMPARE(native.argumentsOf("sessionCapabilities").size(), loads + 2);

    // The host answers a refresh of its epoch with a new announcement.
    ScriptedBridge hostBridge;
    auto h = host();
    // Fed before the count is taken, so that a message it may cause is not mistaken for the answer
    // to the refresh.
    feed(*h, Json{{"type", "viewer.capabilities"}, {"sessionActions", 1}});
    const int announced = hostBridge.ofType("input.capabilities").size();
    feed(*h, Json{{"type", "session.action"}, {"phase", "refresh"}, {"epoch", h->actions()->actionEpoch()}});
    QCOMPARE(hostBridge.ofType("input.capabilities").size(), announced + 1);
    feed(*h, Json{{"type", "session.action"}, {"phase", "refresh"}, {"epoch", 1}});
    QCOMPARE(hostBridge.ofType("input.capabilities").size(), announced + 1);
}

// The two abilities act on different fields. horizontalScroll decides over deltaX and smooth,
// scrollTarget over x and y; with neither, just the vertical delta is left.
void TestSessionActions::scrollTagging_data() {
    QTest::addColumn<bool>("horizontal");
    QTest::addColumn<bool>("target");
    QTest::addColumn<QString>("sent");
    QTest::newRow("horizontal and target")
        << true << true
        << R"({"action":"scroll","delta":3,"deltaX":2,"smooth":true,"type":"input","x":0.5,"y":0.5})";
    QTest::newRow("neither")
        << false << false << R"({"action":"scroll","delta":3,"type":"input"})";
    QTest::newRow("horizontal only")
        << true << false << R"({"action":"scroll","delta":3,"deltaX":2,"smooth":true,"type":"input"})";
}

void TestSessionActions::scrollTagging() {
    QFETCH(bool, horizontal);
    QFETCH(bool, target);
    QFETCH(QString, sent);
    ScriptedBridge bridge;
    ActionsHost native;
    auto s = viewer();
    feed(*s, Json{{"type", "input.capabilities"},
                  {"platform", "linux"},
                  {"actionEpoch", 3},
                  {"editableFocus", true},
                  {"horizontalScroll", horizontal},
                  {"scrollTarget", target}});
    // The caller passes smooth as false, yet the rows with horizontal scrolling expect true, so
    // the channel sets the flag itself instead of passing it on.
    s->channel()->send(Json{{"type", "input"},
                            {"action", "scroll"},
                            {"delta", 3},
                            {"deltaX", 2},
                            {"smooth", false},
                            {"x", 0.5},
                            {"y", 0.5}});
    settle();
    // Whole maps are compared, so a field too many fails as well. That also shows that a scroll
    // carries no interaction and no actionEpoch, although the host announced epoch 3 and
    // editableFocus.
    QCOMPARE(jsonToVariant(bridge.ofType("input").last()).toMap(),
             jsonToVariant(*parseJson(sent.toUtf8())).toMap());
}

// Each row is the full list of inputs fed to the host, and just the last one will be tagged. What
// decides is whether that last input completes a gesture that may have moved the focus, with no
// other accepted input in between.
void TestSessionActions::focusQueryNeedsTheWholeGesture_data() {
    QTest::addColumn<QList<Json>>("inputs");
    QTest::addColumn<bool>("queried");
    QTest::newRow("click") << QList<Json>{pointer("down"), pointer("up")} << true;
    QTest::newRow("click split by a move")
        << QList<Json>{pointer("down"), pointer("move"), pointer("up")} << false;
    QTest::newRow("right click") << QList<Json>{pointer("down", 2), pointer("up", 2)} << false;
    // Input the host refused outright never began, so the click around it is still one.
    QTest::newRow("click around refused input")
        << QList<Json>{pointer("down"), key("CapsLock", true), pointer("up")} << true;
    QTest::newRow("Tab") << QList<Json>{key("Tab", true), key("Tab", false)} << true;
    QTest::newRow("split Tab")
        << QList<Json>{key("Tab", true), key("KeyA", true), key("Tab", false)} << false;
    // A chord is a single message that presses and releases its keys, so it is a whole gesture by
    // itself.
    QTest::newRow("Shift+Tab chord")
        << QList<Json>{Json{{"type", "input"}, {"action", "chord"}, {"keys", {"ShiftLeft", "Tab"}}}}
        << true;
}

void TestSessionActions::focusQueryNeedsTheWholeGesture() {
    QFETCH(QList<Json>, inputs);
    QFETCH(bool, queried);
    ScriptedBridge bridge;
    ActionsHost native;
    answerLikeLinux(native);
    auto s = host();
    const qint64 epoch = s->actions()->actionEpoch();
    // The number 7 and the current epoch go on the closing input alone, since that is where the
    // viewer puts them: viewerFocusRequest checks that its "down" has no interaction.
    for (int i = 0; i < inputs.size(); ++i)
        feed(*s, i == inputs.size() - 1 ? tagged(inputs[i], 7, epoch) : inputs[i]);
    QCOMPARE(native.argumentsOf("sessionFocus").size(), queried ? 1 : 0);
    QCOMPARE(s->actions()->focusProbeId().has_value(), queried);
    // A stale epoch or no interaction number starts no query.
    if (queried) {
        // The recorded calls are cleared so that the query of the first round doesn't count. The
        // same gesture then ends with epoch - 1 and must not start another.
        native.calls.clear();
        for (int i = 0; i < inputs.size(); ++i)
            feed(*s, i == inputs.size() - 1 ? tagged(inputs[i], 8, epoch - 1) : inputs[i]);
        QCOMPARE(native.argumentsOf("sessionFocus").size(), 0);
    }
}

void TestSessionActions::focusChangeWithinTheCheckIsUnknown() {
    ScriptedBridge bridge;
    ActionsHost native;
    const QVariantMap bounds{{"x", 0.25}, {"y", 0.25}, {"width", 0.5}, {"height", 0.125}};
    // Each probe uses up two reports: probe(5) sees f1 and then f2, probe(6) sees f3 twice. Kind
    // and bounds are the same throughout, so the target alone can reveal the change.
    QList<QVariant> reports{
        QVariantMap{{"target", "f1"}, {"kind", "editable"}, {"bounds", bounds}},
        QVariantMap{{"target", "f2"}, {"kind", "editable"}, {"bounds", bounds}},
        QVariantMap{{"target", "f3"}, {"kind", "editable"}, {"bounds", bounds}},
        QVariantMap{{"target", "f3"}, {"kind", "editable"}, {"bounds", bounds}}};
    answerLikeLinux(native, &reports);
    auto s = host();
    const qint64 epoch = s->actions()->actionEpoch();
    // The order matters. The tagged "up" starts the query and ties it to the id, and the "focus"
    // message then asks for its result. The answer is out once 65 ms have passed on the fake
    // clock.
    const auto probe = [&](qint64 id) {
        feed(*s, pointer("down"));
        feed(*s, tagged(pointer("up"), id, epoch));
        feed(*s, Json{{"type", "session.action"}, {"phase", "focus"}, {"epoch", epoch}, {"id", id}});
        clock_.advance(65);
        settle();
        return bridge.ofType("session.action").last();
    };
    const Json changed = probe(5);
    QCOMPARE(getString(changed, "phase"), QString("focusResult"));
    QCOMPARE(getInt(changed, "id"), 5);
    QCOMPARE(getString(changed, "kind"), QString("unknown"));
    // An unknown focus must not carry a place, as the bounds would belong to a field that may no
    // longer have the focus.
    QVERIFY(!changed.contains("bounds"));
    const Json same = probe(6);
    QCOMPARE(getString(same, "kind"), QString("editable"));
    QCOMPARE(getNumber(same["bounds"], "width"), 0.5);
    // A probe for another input is not answered.
    const int answered = bridge.ofType("session.action").size();
    // Id 6 already has its answer and no new gesture has followed, so the same question adds no
    // message even after 100 ms.
    feed(*s, Json{{"type", "session.action"}, {"phase", "focus"}, {"epoch", epoch}, {"id", 6}});
    clock_.advance(100);
    settle();
    QCOMPARE(bridge.ofType("session.action").size(), answered);
}

void TestSessionActions::viewerFocusRequest() {
    ScriptedBridge bridge;
    ActionsHost native;
    auto s = viewer();
    feed(*s, Json{{"type", "input.capabilities"},
                  {"platform", "linux"},
                  {"actionEpoch", 3},
                  {"editableFocus", true}});
    QVERIFY(s->input()->sendPointer(0.5, 0.5, "down"));
    QVERIFY(s->input()->sendPointer(0.5, 0.5, "up"));
    settle();
    const Json up = bridge.ofType("input").last();
    QCOMPARE(getInt(up, "actionEpoch"), 3);
    // A missing number becomes 0 and then fails the next check, so valid numbers start above 0.
    const qint64 id = getInt(up, "interaction").value_or(0);
    QVERIFY(id > 0);
    // The "down" goes out untagged; the gesture gets its number from the input that ends it.
    QVERIFY(!bridge.ofType("input").first().contains("interaction"));
    auto request = s->actions()->requestFocus();
    settle();
    const Json focus = bridge.ofType("session.action").last();
    QCOMPARE(getInt(focus, "id"), id);
    QCOMPARE(getInt(focus, "epoch"), 3);
    // An answer with bounds outside the display keeps the kind and drops the bounds; one of
    // another id or kind is dropped.
    feed(*s, Json{{"type", "session.action"}, {"phase", "focusResult"}, {"epoch", 3},
                  {"id", id + 1}, {"kind", "editable"}});
    feed(*s, Json{{"type", "session.action"}, {"phase", "focusResult"}, {"epoch", 3},
                  {"id", id}, {"kind", "editing"}});
    QVERIFY(!request.isReady());
    // The box starts at x 0.5 and is 0.6 wide, so it would end at 1.1, past the right edge at 1.
    // The expected map below therefore has no bounds.
    feed(*s, Json{{"type", "session.action"},
                  {"phase", "focusResult"},
                  {"epoch", 3},
                  {"id", id},
                  {"kind", "protected"},
                  {"bounds", {{"x", 0.5}, {"y", 0}, {"width", 0.6}, {"height", 0.1}}}});
    QVERIFY(request.isReady());
    const auto answer = request.get();
    QVERIFY(answer.has_value());
    QCOMPARE(*answer, (QVariantMap{{"kind", "protected"}, {"interaction", int(id)}}));
    // Newer input clears the probe: no request without a new click.
    QVERIFY(s->input()->sendKey("KeyA", true));
    auto none = s->actions()->requestFocus();
    // With no probe to ask about, the request completes at once instead of running into its time
    // limit.
    QVERIFY(none.isReady());
    QVERIFY(!none.get().has_value());
}

void TestSessionActions::channelLossEmptiesTheMaps() {
    ScriptedBridge bridge;
    ActionsHost native;
    answerLikeLinux(native);
    auto s = viewer();
    feed(*s, Json{{"type", "input.capabilities"},
                  {"platform", "linux"},
                  {"actionEpoch", 3},
                  {"clipboardRead", {"text/plain"}}});
    settle();
    SessionInteractions& actions = *s->actions();
    QVERIFY(!actions.nativeCapabilities().isEmpty());
    const int counter = actions.connectionCounter();
    // The loss is played by hand: the flag is cleared first, and announceTools then makes the
    // session act on it. Calling it with the flag still set would not look like a loss.
    s->context().connected = false;
    s->channel()->announceTools();
    QVERIFY(actions.nativeCapabilities().isEmpty());
    QVERIFY(actions.hostCapabilities().isEmpty());
    // The counter lets work begun on the old connection be told from work on the next one.
    QCOMPARE(actions.connectionCounter(), counter + 1);
    QVERIFY(!actions._wireEpoch());
}

void TestSessionActions::clipboardStateEndsTheEpoch() {
    ScriptedBridge bridge;
    ActionsHost native;
    answerLikeLinux(native);
    auto s = host();
    SessionInteractions& actions = *s->actions();
    const int epoch = actions.actionEpoch();
    // The same number twice is one change, so the epoch goes up by one and not by two.
    actions.clipboardChanged(1);
    actions.clipboardChanged(1);
    settle();
    QCOMPARE(actions.actionEpoch(), epoch + 1);
    const Json sent = bridge.ofType("session.action").last();
    QCOMPARE(getString(sent, "phase"), QString("epoch"));
    QCOMPARE(getInt(sent, "epoch"), qint64(epoch + 1));
    // A held modifier ends with the epoch.
    feed(*s, Json{{"type", "input.hold"}, {"epoch", epoch + 1}, {"ticket", 1}, {"keys", {"AltLeft"}}});
    QCOMPARE(s->modifierHolds()->liveTicket(), 1);
    actions.clipboardChanged(2);
    settle();
    QCOMPARE(s->modifierHolds()->liveTicket(), 0);
    // One press and one release in all: the hold's end must not leave AltLeft down on the host or
    // release it twice.
    QCOMPARE(native.keyEvents(), (QStringList{"AltLeft down guarded", "AltLeft up"}));
}

QTEST_GUILESS_MAIN(TestSessionActions)
#include "tst_session_actions.moc"
