// Remote input and the control path on one real session with its real main-channel proxy: the
// media bridge's native end is scripted so every frame the session writes is seen, and the host
// channel's native end records every call and answers as the test says.
#include <QtTest>

#include "app/core/api/api.h"
#include "app/core/native/native_host.h"
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/media_bridge/web_rtc.h"
#include "app/session/remote_session.h"
#include "app/session/session_channel.h"
#include "app/session/session_control.h"
#include "app/session/session_input.h"
#include "tests/session/scripted_bridge.h"
#include "tests/session/session_actions_harness.h"
#include "tests/support/await.h"
#include "tests/support/task.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/fake_clock.h"
#include "toolkit/method_channel.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

Q_DECLARE_METATYPE(kelvo::Json)

namespace {

// The host channel's native end: records every call; "input" fails with `inputFails` when set,
// "permissions" answers `input`.
struct RecordingHost {
    RecordingHost() {
        NativeHost::bind(link.appEnd());
        channel.setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
            calls.append({call.method, call.arguments});
            if (call.method == QLatin1String("permissions"))
                return result.success(QVariantMap{{"input", input}, {"screen", true}});
            if (call.method == QLatin1String("input") && !inputFails.isEmpty())
                return result.error(inputFails, QStringLiteral("refused"));
            result.success(QVariant());
        });
    }
    ~RecordingHost() { NativeHost::bind(nullptr); }
    QList<QVariant> argumentsOf(const QString& method) const {
        QList<QVariant> out;
        for (const auto& [m, a] : calls)
            if (m == method)
                out.append(a);
        return out;
    }
    MessengerLink link;
    MethodChannel channel{link.nativeEnd(), QString::fromLatin1(NativeHost::kChannel)};
    QList<std::pair<QString, QVariant>> calls;
    QString inputFails;
    bool input = true;
};

QString text(const Json& j) {
    return toQString(dumpJson(j));
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs = 3000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        kelvo::test::waitForEvents(10);
    return done();
}

}  // namespace

class TestSessionInput : public QObject {
    Q_OBJECT
private slots:
    void validation_data();
    void validation();
    void unpairedSurrogates();
    void onlyValidatedFieldsReachTheHost();
    void hostCodesMapToIssues_data();
    void hostCodesMapToIssues();
    void chordKeyByKeyAndAFailureEndsIt();
    void threePermissionFailuresTurnControlOff();
    void aTrueAnswerBetweenResetsAndRearmsWithAPause();
    void issuesOnTheWire_data();
    void issuesOnTheWire();
    void viewerSendsChordsKeyByKeyWithoutTheCapability();
    void probeAnswersAndStalePath();
    void controlPathAcrossChannels_data();
    void controlPathAcrossChannels();
    void inputRecheckedAfterTheHoldsWait_data();
    void inputRecheckedAfterTheHoldsWait();
    void refusedInputIsNoInteraction_data();
    void refusedInputIsNoInteraction();

private:
    // A confirmed, connected host (or viewer) session with an open main channel.
    std::unique_ptr<RemoteSession> make(bool host);
    void feed(RemoteSession& s, const Json& message) {
        s.channel()->receiveMessage(text(message));
        drainEvents();
    }

    FakeClock clock_;
    Api api_{clock_, QStringLiteral("http://127.0.0.1:9")};
};

std::unique_ptr<RemoteSession> TestSessionInput::make(bool host) {
    auto s = std::make_unique<RemoteSession>(api_, host, RemoteSession::Options{}, clock_);
    SessionContext& ctx = s->context();
    ctx.sessionId = QStringLiteral("rs1");
    ctx.verification = std::make_unique<SessionVerification>(host, ctx.sessionId);
    ctx.verification->markConfirmed();
    ctx.approved = true;
    ctx.connected = true;
    s->channel()->bindData(
        std::make_shared<RTCDataChannelNative>(QStringLiteral("PC1"), QStringLiteral("kelvo"),
                                               QStringLiteral("DC1"), RTCDataChannelState::Open));
    drainEvents();
    return s;
}

void TestSessionInput::validation_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("valid");
    const auto row = [](const char* name, const char* json, bool valid) {
        QTest::newRow(name) << QString::fromUtf8(json) << valid;
    };
    row("pointer x 0 y 1", R"({"action":"pointer","x":0,"y":1,"phase":"move"})", true);
    row("pointer x 1.0001", R"({"action":"pointer","x":1.0001,"y":0.5,"phase":"move"})", false);
    row("pointer x negative", R"({"action":"pointer","x":-0.0001,"y":0.5,"phase":"down"})", false);
    row("pointer y missing", R"({"action":"pointer","x":0.5,"phase":"move"})", false);
    row("pointer y text", R"({"action":"pointer","x":0.5,"y":"0.5","phase":"move"})", false);
    row("pointer button absent", R"({"action":"pointer","x":0.5,"y":0.5,"phase":"up"})", true);
    row("pointer button null", R"({"action":"pointer","x":0.5,"y":0.5,"phase":"up","button":null})",
        true);
    row("pointer button 2", R"({"action":"pointer","x":0.5,"y":0.5,"phase":"up","button":2})",
        true);
    row("pointer button 3", R"({"action":"pointer","x":0.5,"y":0.5,"phase":"up","button":3})",
        false);
    row("pointer button 1.5", R"({"action":"pointer","x":0.5,"y":0.5,"phase":"up","button":1.5})",
        false);
    row("pointer phase drag", R"({"action":"pointer","x":0.5,"y":0.5,"phase":"drag"})", false);
    row("key KeyZ", R"({"action":"key","key":"KeyZ","down":true})", true);
    row("key Digit9", R"({"action":"key","key":"Digit9","down":false})", true);
    row("key F12", R"({"action":"key","key":"F12","down":true})", true);
    row("key Backquote", R"({"action":"key","key":"Backquote","down":true})", true);
    row("key F13", R"({"action":"key","key":"F13","down":true})", false);
    row("key F0", R"({"action":"key","key":"F0","down":true})", false);
    row("key CapsLock", R"({"action":"key","key":"CapsLock","down":true})", false);
    row("key lower case", R"({"action":"key","key":"keya","down":true})", false);
    row("key Numpad1", R"({"action":"key","key":"Numpad1","down":true})", false);
    row("key down missing", R"({"action":"key","key":"KeyA"})", false);
    row("key down number", R"({"action":"key","key":"KeyA","down":1})", false);
    row("scroll -1200", R"({"action":"scroll","delta":-1200})", true);
    row("scroll -1200.5", R"({"action":"scroll","delta":-1200.5})", false);
    row("scroll deltaX 1201", R"({"action":"scroll","delta":1,"deltaX":1201})", false);
    row("scroll smooth text", R"({"action":"scroll","delta":1,"smooth":"yes"})", false);
    row("scroll x without y", R"({"action":"scroll","delta":1,"x":0.5})", false);
    row("scroll at a point", R"({"action":"scroll","delta":1,"x":0.5,"y":0.5,"smooth":true})",
        true);
    row("scroll no delta", R"({"action":"scroll"})", false);
    row("text empty", R"({"action":"text","text":""})", false);
    row("text line feed", R"({"action":"text","text":"a\nb"})", false);
    row("text tab", R"({"action":"text","text":"a\tb"})", false);
    row("text U+007F", R"({"action":"text","text":"a\u007fb"})", false);
    row("text U+0085", R"({"action":"text","text":"a\u0085b"})", false);
    row("text emoji pair", R"({"action":"text","text":"a\ud83d\ude00"})", true);
    row("text Arabic",
        "{\"action\":\"text\",\"text\":\"\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7\"}", true);
    row("chord six",
        R"({"action":"chord","keys":["ControlLeft","ShiftLeft","AltLeft","MetaLeft","KeyA","F1"]})",
        true);
    row("chord seven",
        R"({"action":"chord","keys":["ControlLeft","ShiftLeft","AltLeft","MetaLeft","KeyA","F1","F2"]})",
        false);
    row("chord empty", R"({"action":"chord","keys":[]})", false);
    row("chord twice", R"({"action":"chord","keys":["KeyA","KeyA"]})", false);
    row("chord unknown key", R"({"action":"chord","keys":["ControlLeft","CapsLock"]})", false);
    row("chord not a list", R"({"action":"chord","keys":"KeyA"})", false);
    row("unknown action", R"({"action":"swipe"})", false);
    row("no action", R"({"x":0.5})", false);
    // A text of exactly 512 units and one of 513.
    QTest::newRow("text 512 units")
        << text(Json{{"action", "text"}, {"text", std::string(512, 'a')}}) << true;
    QTest::newRow("text 513 units")
        << text(Json{{"action", "text"}, {"text", std::string(513, 'a')}}) << false;
}

// Every case through the host's real input step: a valid message reaches "input" on the host
// channel, an invalid one never does, and nothing is answered to the viewer either way.
void TestSessionInput::validation() {
    QFETCH(QString, message);
    QFETCH(bool, valid);
    Json m = *parseJson(message.toUtf8());
    QCOMPARE(input_rules::validInput(m), valid);

    ScriptedBridge bridge;
    RecordingHost host;
    auto s = make(true);
    s->controlPart()->takeReady(true);  // control is on
    // Control turning on ends the session actions' epoch and announces anew; that is not the
    // input's doing.
    s->_notify();
    drainEvents();
    m["type"] = "input";
    const qsizetype before = bridge.sent.size();
    feed(*s, m);
    QVERIFY(waitUntil([&] { return s->input()->applied() + s->input()->droppedInput() == 1; }));
    const int calls = int(host.argumentsOf("input").size());
    if (getString(m, "action") == QStringLiteral("chord"))
        QCOMPARE(calls > 0, valid);
    else
        QCOMPARE(calls, valid ? 1 : 0);
    QCOMPARE(s->input()->applied(), valid ? 1 : 0);
    QCOMPARE(bridge.sent.size(), before);
}

// A lone surrogate cannot cross the wire as JSON (the decoder refuses it), but a text from the
// remote keyboard or an agent is checked unit by unit before it is sent.
void TestSessionInput::unpairedSurrogates() {
    const QChar high(char16_t(0xD83D));
    const QChar low(char16_t(0xDE00));
    QVERIFY(input_rules::validRemoteText(QString("a") + high + low));
    QVERIFY(!input_rules::validRemoteText(QString("a") + high));
    QVERIFY(!input_rules::validRemoteText(QString(low) + "a"));
    QVERIFY(!input_rules::validRemoteText(QString(high) + high + low));
    // 512 units with the pair at the end fit; the text is counted in units, not characters.
    QVERIFY(input_rules::validRemoteText(QString(510, 'a') + high + low));
    QVERIFY(!input_rules::validRemoteText(QString(511, 'a') + high + low));
}

void TestSessionInput::onlyValidatedFieldsReachTheHost() {
    ScriptedBridge bridge;
    RecordingHost host;
    auto s = make(true);
    s->controlPart()->takeReady(true);
    feed(*s, Json{{"type", "input"},
                  {"action", "key"},
                  {"key", "KeyA"},
                  {"down", true},
                  {"guardForeground", false},
                  {"native", "anything"}});
    feed(*s, Json{{"type", "input"}, {"action", "pointer"}, {"x", 0.5}, {"y", 1}, {"phase", "up"}});
    const QList<QVariant> inputs = host.argumentsOf("input");
    QCOMPARE(inputs.size(), 2);
    QCOMPARE(inputs[0].toMap(), (QVariantMap{{"action", "key"}, {"key", "KeyA"}, {"down", true}}));
    QCOMPARE(inputs[1].toMap().keys(), (QStringList{"action", "button", "phase", "x", "y"}));
    QCOMPARE(inputs[1].toMap().value("button").toLongLong(), 0);

    // Input while control is off, or during the pause after a reconnection, reaches nothing.
    s->controlPart()->sessionEnded();
    feed(*s, Json{{"type", "input"}, {"action", "key"}, {"key", "KeyB"}, {"down", true}});
    QCOMPARE(host.argumentsOf("input").size(), 2);
}

void TestSessionInput::hostCodesMapToIssues_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("issue");
    QTest::addColumn<bool>("controlAfter");
    QTest::addColumn<QString>("error");
    QTest::newRow("disabled") << "CONTROL_DISABLED"
                              << "disarmed" << false << QString();
    QTest::newRow("display changed")
        << "INPUT_DISPLAY_CHANGED"
        << "displayChanged" << false
        << "The shared display changed. Share it again to allow control.";
    // The viewer did not announce control recovery: a retryable issue ends control too.
    QTest::newRow("locked") << "DEVICE_LOCKED"
                            << "locked" << false << QString();
    QTest::newRow("rejected") << "INPUT_REJECTED" << QString() << true << QString();
    QTest::newRow("other code") << "PERMISSION_REQUIRED" << QString() << true
                                << "The host could not apply the input.";
}

void TestSessionInput::hostCodesMapToIssues() {
    QFETCH(QString, code);
    QFETCH(QString, issue);
    QFETCH(bool, controlAfter);
    QFETCH(QString, error);
    ScriptedBridge bridge;
    RecordingHost host;
    host.inputFails = code;
    auto s = make(true);
    s->controlPart()->takeReady(true);
    feed(*s, Json{{"type", "input"}, {"action", "scroll"}, {"delta", 120}});
    QVERIFY(waitUntil([&] { return !host.argumentsOf("input").isEmpty(); }));
    drainEvents();
    const auto& got = s->controlPart()->inputIssue();
    QCOMPARE(got ? issueName(*got) : QString(), issue);
    QCOMPARE(s->control(), controlAfter);
    QCOMPARE(s->errorText(), error);
    const QList<Json> unavailable = bridge.ofType("input.unavailable");
    QCOMPARE(unavailable.size(), issue.isEmpty() ? 0 : 1);
    if (!issue.isEmpty()) {
        QCOMPARE(getString(unavailable[0], "issue").value_or(QString()), issue);
        // Turning control off told the host channel so.
        QVERIFY(host.argumentsOf("authorize").contains(QVariantMap{{"enabled", false}}));
    }
    QCOMPARE(s->input()->applied(), 0);
}

void TestSessionInput::chordKeyByKeyAndAFailureEndsIt() {
    ScriptedBridge bridge;
    RecordingHost host;
    auto s = make(true);
    s->controlPart()->takeReady(true);
    feed(*s, Json{{"type", "input"}, {"action", "chord"}, {"keys", {"ControlLeft", "KeyC"}}});
    QVERIFY(waitUntil([&] { return s->input()->applied() == 1; }));
    QList<QVariantMap> events;
    for (const QVariant& v : host.argumentsOf("input"))
        events.append(v.toMap());
    const auto key = [](const char* k, bool down) {
        return QVariantMap{{"action", "key"}, {"key", k}, {"down", down}};
    };
    QCOMPARE(events, (QList<QVariantMap>{key("ControlLeft", true), key("KeyC", true),
                                         key("KeyC", false), key("ControlLeft", false)}));
    QCOMPARE(s->input()->applied(), 1);

    // A disarmed host stops the chord at its first key without an issue; what it pressed is let
    // go and control stays as it was.
    host.calls.clear();
    host.inputFails = QStringLiteral("CONTROL_DISABLED");
    feed(*s, Json{{"type", "input"}, {"action", "chord"}, {"keys", {"ShiftLeft", "KeyV"}}});
    QVERIFY(waitUntil([&] { return s->input()->droppedInput() == 1; }));
    QCOMPARE(host.argumentsOf("input").size(), 1);
    QCOMPARE(host.argumentsOf("releaseInput").size(), 1);
    QVERIFY(!s->controlPart()->inputIssue());
    QVERIFY(s->control());
}

void TestSessionInput::threePermissionFailuresTurnControlOff() {
    ScriptedBridge bridge;
    RecordingHost host;
    auto s = make(true);
    s->controlPart()->takeReady(true);
    host.input = false;
    for (int check = 1; check <= 2; ++check) {
        startTask(s->controlPart()->checkControlService());
        drainEvents();
        QCOMPARE(s->controlPart()->permissionFailures(), check);
        QVERIFY(s->control());
        // Input meanwhile is held back.
        feed(*s, Json{{"type", "input"}, {"action", "key"}, {"key", "KeyA"}, {"down", true}});
        QCOMPARE(host.argumentsOf("input").size(), 0);
    }
    startTask(s->controlPart()->checkControlService());
    // Control goes off first; the error is told once the host has been disarmed after it.
    QVERIFY(waitUntil([&] { return !s->control() && !s->errorText().isEmpty(); }));
    QCOMPARE(s->errorText(),
             QString("Control permission was removed. Enable it in system settings to continue."));
    QCOMPARE(s->controlPart()->permissionFailures(), 0);
    QVERIFY(host.argumentsOf("authorize").contains(QVariantMap{{"enabled", false}}));
}

void TestSessionInput::aTrueAnswerBetweenResetsAndRearmsWithAPause() {
    ScriptedBridge bridge;
    RecordingHost host;
    auto s = make(true);
    s->controlPart()->takeReady(true);
    host.input = false;
    startTask(s->controlPart()->checkControlService());
    startTask(s->controlPart()->checkControlService());  // one check at a time: ignored
    drainEvents();
    QCOMPARE(s->controlPart()->permissionFailures(), 1);
    host.input = true;
    startTask(s->controlPart()->checkControlService());
    drainEvents();
    QCOMPARE(s->controlPart()->permissionFailures(), 0);
    QCOMPARE(host.argumentsOf("authorize"), (QList<QVariant>{QVariantMap{{"enabled", true}}}));
    QVERIFY(s->controlPart()->inputPaused());
    feed(*s, Json{{"type", "input"}, {"action", "key"}, {"key", "KeyA"}, {"down", true}});
    QCOMPARE(host.argumentsOf("input").size(), 0);
    clock_.advance(749);
    QVERIFY(s->controlPart()->inputPaused());
    clock_.advance(1);
    feed(*s, Json{{"type", "input"}, {"action", "key"}, {"key", "KeyA"}, {"down", true}});
    QCOMPARE(host.argumentsOf("input").size(), 1);
    // Three failures in a row are needed; the earlier one no longer counts.
    host.input = false;
    for (int i = 0; i < 2; ++i) {
        startTask(s->controlPart()->checkControlService());
        drainEvents();
    }
    QVERIFY(s->control());
}

void TestSessionInput::issuesOnTheWire_data() {
    QTest::addColumn<QString>("wire");
    QTest::addColumn<QString>("issue");
    QTest::newRow("elevated") << R"({"issue":"blocked","reason":"elevatedWindow"})"
                              << "elevatedWindow";
    QTest::newRow("blocked") << R"({"issue":"blocked"})"
                             << "blocked";
    QTest::newRow("locked") << R"({"issue":"locked"})"
                            << "locked";
    QTest::newRow("no member") << R"({"issue":"sleepy"})" << QString();
    QTest::newRow("not a text") << R"({"issue":3})" << QString();
}

void TestSessionInput::issuesOnTheWire() {
    QFETCH(QString, wire);
    QFETCH(QString, issue);
    const auto got = issueFromWire(*parseJson(wire.toUtf8()));
    QCOMPARE(got ? issueName(*got) : QString(), issue);
    if (got)
        QCOMPARE(wireDetails(*got), *parseJson(wire.toUtf8()));
}

void TestSessionInput::viewerSendsChordsKeyByKeyWithoutTheCapability() {
    ScriptedBridge bridge;
    RecordingHost host;
    auto s = make(false);
    s->controlPart()->takeReady(true);
    feed(*s, Json{{"type", "input.capabilities"}, {"platform", "linux"}, {"text", true}});
    QVERIFY(s->input()->canSendInput());
    s->input()->sendKeyChord({"ControlLeft", "KeyC"});
    drainEvents();
    QStringList sent;
    for (const Json& m : bridge.ofType("input"))
        sent.append(getString(m, "key").value_or("?") +
                    (getBool(m, "down") == true ? QString(" down") : QString(" up")));
    QCOMPARE(sent, (QStringList{"ControlLeft down", "KeyC down", "KeyC up", "ControlLeft up"}));

    // With the capability: one chord message. A host of a platform nobody knows is ignored.
    feed(*s, Json{{"type", "input.capabilities"}, {"platform", "linux"}, {"keyChords", true}});
    feed(*s, Json{{"type", "input.capabilities"}, {"platform", "ios"}, {"keyChords", false}});
    QVERIFY(s->input()->peerKeyChords());
    bridge.sent.clear();
    s->input()->sendKeyChord({"ControlLeft", "KeyV"});
    s->input()->sendKeyChord({"ControlLeft", "CapsLock"});
    QVERIFY(!s->input()->sendText(QString(513, QLatin1Char('a'))));
    QVERIFY(s->input()->sendText(QString::fromUtf8("\xC3\xA9")));
    drainEvents();
    QCOMPARE(bridge.ofType("input").size(), 2);
    QCOMPARE(bridge.ofType("input")[0]["keys"], Json::array({"ControlLeft", "KeyV"}));

    // After the host reports an issue, nothing is sent.
    feed(*s, Json{{"type", "input.unavailable"}, {"issue", "blocked"}});
    QVERIFY(!s->input()->canSendInput());
    QVERIFY(s->controlPart()->canRetryNativeInput());
    QVERIFY(!s->input()->sendKey("KeyA", true));
}

void TestSessionInput::probeAnswersAndStalePath() {
    ScriptedBridge bridge;
    RecordingHost host;
    auto s = make(false);
    s->controlPart()->takeReady(true);
    feed(*s,
         Json{{"type", "input.capabilities"}, {"platform", "linux"}, {"controlRecovery", true}});
    s->controlPart()->checkControlPath(1000);
    drainEvents();
    QCOMPARE(bridge.ofType("input.probe").size(), 1);
    // An answer to another probe is ignored; the right one keeps the path healthy.
    feed(*s, Json{{"type", "input.probe.result"}, {"id", 7}, {"available", false}});
    QVERIFY(!s->controlPart()->controlPathStale());
    feed(*s, Json{{"type", "input.probe.result"}, {"id", 1}, {"available", true}});
    QVERIFY(!s->controlPart()->probeOutstanding());
    // Unanswered for 6 s: stale, and the main channel is closed so the host replaces it.
    s->controlPart()->checkControlPath(4000);
    s->controlPart()->checkControlPath(9999);
    QVERIFY(!s->controlPart()->controlPathStale());
    s->controlPart()->checkControlPath(10000);
    QVERIFY(s->controlPart()->controlPathStale());
    QVERIFY(!s->input()->canSendInput());
}

void TestSessionInput::controlPathAcrossChannels_data() {
    QTest::addColumn<QString>("step");
    // The main channel closes with a probe out: the probe is forgotten, and the new channel's
    // first check sends a fresh one instead of counting the old one's silence against it.
    QTest::newRow("close forgets the probe") << "close";
    // A stale path (6 s unanswered, channel closed) is healthy again on the next channel.
    QTest::newRow("a new channel resets a stale path") << "stale";
    // A failed send on a controlling viewer is an unanswered probe: 6 s later the path is stale.
    QTest::newRow("failed send starts the probe clock") << "sendFailed";
    // A failed send while a probe is out does not move that probe's clock.
    QTest::newRow("failed send keeps an earlier probe's clock") << "sendFailedWithProbe";
    // The person's retry on a ready viewer sends a fresh probe at once.
    QTest::newRow("retry probes afresh") << "retry";
    // Answers to a probe of the old channel, or without a number, change nothing.
    QTest::newRow("answer to an old probe") << "oldAnswer";
}

void TestSessionInput::controlPathAcrossChannels() {
    QFETCH(QString, step);
    ScriptedBridge bridge;
    RecordingHost host;
    auto s = make(false);
    SessionControl& control = *s->controlPart();
    control.takeReady(true);
    feed(*s,
         Json{{"type", "input.capabilities"}, {"platform", "linux"}, {"controlRecovery", true}});
    auto probes = [&] { return int(bridge.ofType("input.probe").size()); };
    auto now = [&] { return clock_.uptimeMs(); };
    auto newChannel = [&](const char* id) {
        s->channel()->bindData(std::make_shared<RTCDataChannelNative>(
            QStringLiteral("PC1"), QStringLiteral("kelvo"), QString::fromLatin1(id),
            RTCDataChannelState::Open));
        drainEvents();
    };
    auto answer = [&](const Json& id) {
        feed(*s, Json{{"type", "input.probe.result"}, {"id", id}, {"available", true}});
    };

    if (step == QLatin1String("sendFailed") || step == QLatin1String("sendFailedWithProbe")) {
        if (step == QLatin1String("sendFailedWithProbe")) {
            control.checkControlPath(now());
            drainEvents();
            QCOMPARE(probes(), 1);
            clock_.advance(4000);
        }
        // From here every frame the bridge is asked to send is refused.
        bridge.methods.setMethodCallHandler([](const MethodCall& call, MethodResult result) {
            if (call.method == QLatin1String("dataChannelSend"))
                return result.error(QStringLiteral("dataChannelSendFailed"),
                                    QStringLiteral("Not open"));
            result.success(QVariant());
        });
        QVERIFY(s->input()->sendKey(QStringLiteral("KeyA"), true));
        drainEvents();
        QVERIFY(control.probeOutstanding());
        QCOMPARE(probes(), step == QLatin1String("sendFailed") ? 0 : 1);
        // The failure counts from when it happened, or from the probe already out.
        const qint64 left = step == QLatin1String("sendFailed") ? 6000 : 2000;
        clock_.advance(left - 1);
        control.checkControlPath(now());
        QVERIFY(!control.controlPathStale());
        clock_.advance(1);
        control.checkControlPath(now());
        QVERIFY(control.controlPathStale());
        drainEvents();
        QVERIFY(!s->ready());  // the channel was closed so the host replaces it
        return;
    }

    control.checkControlPath(now());
    drainEvents();
    QCOMPARE(probes(), 1);
    QCOMPARE(control.probeId(), 1);

    if (step == QLatin1String("retry")) {
        clock_.advance(5000);
        s->retryNow();
        drainEvents();
        QCOMPARE(probes(), 2);
        QCOMPARE(control.probeId(), 2);
        // The old probe's 6 s pass without a stale path: the fresh one is waited for.
        clock_.advance(1000);
        control.checkControlPath(now());
        QVERIFY(!control.controlPathStale());
        answer(2);
        QVERIFY(!control.probeOutstanding());
        QVERIFY(s->input()->canSendInput());
        return;
    }

    if (step == QLatin1String("stale")) {
        clock_.advance(6000);
        control.checkControlPath(now());
        QVERIFY(control.controlPathStale());
        drainEvents();
        QVERIFY(!s->ready());
    } else {
        // The host closes the channel (or it goes) while the probe is out.
        const auto first = s->peer()->dataChannel();
        startTask(first->close());
        drainEvents();
        QVERIFY(!control.probeOutstanding());
        QVERIFY(!control.controlPathStale());
    }
    newChannel("DC2");
    QVERIFY(!control.controlPathStale());
    QVERIFY(!control.probeOutstanding());
    QVERIFY(s->input()->canSendInput());
    // Long after the first probe went out, the new channel is probed, not given up.
    clock_.advance(7000);
    control.checkControlPath(now());
    drainEvents();
    QVERIFY(!control.controlPathStale());
    QCOMPARE(probes(), 2);
    QCOMPARE(control.probeId(), 2);
    if (step == QLatin1String("oldAnswer")) {
        answer(1);
        answer("2");
        answer(Json());
        feed(*s, Json{{"type", "input.probe.result"}, {"available", true}});
        QVERIFY(control.probeOutstanding());
    }
    answer(2);
    QVERIFY(!control.probeOutstanding());
    QVERIFY(!control.controlPathStale());
    QVERIFY(s->input()->canSendInput());
    QCOMPARE(s->channel()->bindings(), 2);
}

void TestSessionInput::inputRecheckedAfterTheHoldsWait_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("applied");
    QTest::newRow("nothing changed") << "none" << true;
    QTest::newRow("control withdrawn") << "control" << false;
    QTest::newRow("control generation moved on") << "generation" << false;
    QTest::newRow("main channel replaced") << "channel" << false;
    QTest::newRow("session ending") << "end" << false;
}

// An input that waited for the holds' pending release is applied only if the grant, its
// generation, the main channel and the session it came under are all still there; otherwise it
// finishes as not applied and nothing reaches the host channel.
void TestSessionInput::inputRecheckedAfterTheHoldsWait() {
    QFETCH(QString, change);
    QFETCH(bool, applied);
    ScriptedBridge bridge;
    ActionsHost native;
    auto s = makeActionSession(api_, clock_, true);
    SessionModifierHolds& holds = *s->modifierHolds();
    QVERIFY(holds.hostSupported());
    const qint64 epoch = *s->actions()->_wireEpoch();
    kelvo::test::feed(
        *s, Json{{"type", "input.hold"}, {"epoch", epoch}, {"ticket", 1}, {"keys", {"ShiftLeft"}}});
    QCOMPARE(native.keyEvents(), QStringList{"ShiftLeft down guarded"});
    // The hold is let go and its release waits on the host channel.
    native.answer = [](const QString& method, const QVariantMap&) {
        ActionsHost::Reply r;
        r.hold = method == QLatin1String("input");
        return r;
    };
    holds.invalidate();
    settle();
    QVERIFY(!native.pending.isEmpty());
    const int finished = s->input()->finishedInput();
    const int appliedBefore = s->input()->applied();
    kelvo::test::feed(*s,
                      Json{{"type", "input"}, {"action", "key"}, {"key", "KeyA"}, {"down", true}});
    QCOMPARE(s->input()->finishedInput(), finished);  // still waiting for the holds
    std::optional<Future<void>> ended;
    if (change == QLatin1String("control")) {
        s->controlPart()->takeReady(false);
    } else if (change == QLatin1String("generation")) {
        // A newer change request: refused at its checks, it still outdates what came before.
        s->controlPart()->change(true);
    } else if (change == QLatin1String("channel")) {
        s->channel()->bindData(std::make_shared<RTCDataChannelNative>(
            QStringLiteral("PC1"), QStringLiteral("kelvo"), QStringLiteral("DC2"),
            RTCDataChannelState::Open));
    } else if (change == QLatin1String("end")) {
        ended = startTask(s->end());
    }
    settle();
    native.answer = nullptr;
    for (MethodResult& r : native.pending)
        r.success(QVariant());
    native.pending.clear();
    settle();
    clock_.advance(1000);
    settle();
    bool reached = false;
    for (const QVariantMap& a : native.argumentsOf(QStringLiteral("input")))
        reached = reached || a.value("key") == QStringLiteral("KeyA");
    QCOMPARE(reached, applied);
    QCOMPARE(s->input()->applied() - appliedBefore, applied ? 1 : 0);
    // Either way the interaction it began is finished for the session actions.
    QCOMPARE(s->input()->finishedInput(), finished + 1);
    if (ended)
        QVERIFY(waitUntil([&] { return ended->isReady(); }));
}

void TestSessionInput::refusedInputIsNoInteraction_data() {
    QTest::addColumn<Json>("message");
    QTest::addColumn<bool>("control");
    const Json key{{"type", "input"}, {"action", "key"}, {"key", "KeyA"}, {"down", true}};
    auto with = [](Json m, const char* field, const Json& value) {
        m[field] = value;
        return m;
    };
    QTest::newRow("control off") << key << false;
    QTest::newRow("key outside the set") << with(key, "key", "CapsLock") << true;
    QTest::newRow("down as text") << with(key, "down", "true") << true;
    QTest::newRow("no action") << Json{{"type", "input"}, {"key", "KeyA"}} << true;
    QTest::newRow("unknown action") << with(key, "action", "tap") << true;
    QTest::newRow("pointer beyond the display")
        << Json{{"type", "input"}, {"action", "pointer"}, {"x", 1.5}, {"y", 0}, {"phase", "down"}}
        << true;
    QTest::newRow("pointer position as text") << Json{{"type", "input"},
                                                      {"action", "pointer"},
                                                      {"x", "0.5"},
                                                      {"y", 0.5},
                                                      {"phase", "down"}}
                                              << true;
    QTest::newRow("chord with a key twice")
        << Json{{"type", "input"}, {"action", "chord"}, {"keys", {"KeyA", "KeyA"}}} << true;
    QTest::newRow("huge scroll") << Json{{"type", "input"}, {"action", "scroll"}, {"delta", 1e300}}
                                 << true;
    QTest::newRow("text with a control character")
        << Json{{"type", "input"}, {"action", "text"}, {"text", "a\x07"}} << true;
}

// Input the host refuses before anything is tried is no interaction: the session actions are
// not told it finished (so a click around it is still one gesture); the idle clock still moves.
void TestSessionInput::refusedInputIsNoInteraction() {
    QFETCH(Json, message);
    QFETCH(bool, control);
    ScriptedBridge bridge;
    RecordingHost host;
    auto s = make(true);
    s->controlPart()->takeReady(true);
    clock_.advance(5000);
    if (!control)
        s->controlPart()->takeReady(false);
    // Past the unqueued control check, straight into the input step.
    Future<void> step = startTask(s->input()->applyInput(message));
    QVERIFY(waitUntil([&] { return step.isReady(); }));
    QCOMPARE(s->context().lastInputAt, clock_.now());
    QVERIFY(host.argumentsOf("input").isEmpty());
    QCOMPARE(s->input()->applied(), 0);
    QCOMPARE(s->input()->droppedInput(), 1);
    QCOMPARE(s->input()->finishedInput(), 0);
}

QTEST_GUILESS_MAIN(TestSessionInput)
#include "tst_session_input.moc"
