// App's media-bridge proxies against a scripted native end of the channels.
#include <QtTest>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/media_bridge/rtc_peer_connection_native.h"
#include "app/media_bridge/web_rtc.h"
#include "tests/media_bridge/scripted_native.h"
#include "tests/support/bridge_client.h"
#include "toolkit/event_channel.h"
#include "toolkit/method_channel.h"

using namespace kelvo;
using namespace kelvo::app;
using kelvo::test::failureOf;
using kelvo::test::ScriptedNative;
using kelvo::test::spinUntil;

// Drives the app's WebRTC proxies against a scripted native end, so a test decides what the
// platform answers and which events it posts, then checks the messages that went out and the
// objects that came back. init() gives each run a fresh native end and cleared static WebRTC
// state. Requests meet native_->answer and are read back with named(). Events are posted through
// emitter() under a channel name that ends in the peer connection id, followed by the data channel
// id where there is one. QCoro::waitFor blocks on a request, while events need spinUntil to keep
// the event loop turning until they arrive.
class TestMediaBridgeProxies : public QObject {
    Q_OBJECT
private slots:
    void init();
    void firstInitializeCarriesTheFirstCallersLevel_data();
    void firstInitializeCarriesTheFirstCallersLevel();
    void createPeerConnectionConstraints_data();
    void createPeerConnectionConstraints();
    void offerWithoutConstraintsUsesTheDefaults();
    void platformErrorsBecomeUnableTexts_data();
    void platformErrorsBecomeUnableTexts();
    void statsAnswers_data();
    void statsAnswers();
    void connectionStateTexts_data();
    void connectionStateTexts();
    void peerOpenedChannelStartsOpenAndKeepsEarlyMessages();
    void dataChannelLifecycle();
    void dataChannelInitMap_data();
    void dataChannelInitMap();

private:
    // Replaced by each init(), so a reference taken from it, such as one returned by emitter(), is
    // good only within a single run.
    std::unique_ptr<ScriptedNative> native_;
};

// Qt Test calls this before each test function and again for each data row, so a row never sees
// the calls recorded by another. The static WebRTC state is cleared while the previous
// ScriptedNative still exists, because the assignment that follows destroys it.
void TestMediaBridgeProxies::init() {
    WebRTC::resetForTesting();
    native_ = std::make_unique<ScriptedNative>();
    WebRTC::setMessenger(native_->link.appEnd());
}

// The level column is what the single initialize message must carry, not what the test asks for:
// the test asks for "error" in both rows.
void TestMediaBridgeProxies::firstInitializeCarriesTheFirstCallersLevel_data() {
    QTest::addColumn<bool>("sessionFirst");
    QTest::addColumn<QString>("level");
    QTest::newRow("session set-up first") << true << "error";
    QTest::newRow("another call first") << false << "none";
}

// Whoever comes first fixes the options for good. In the second row getSources triggers the
// initialization with "none", and the explicit request for "error" then comes too late to change
// anything.
void TestMediaBridgeProxies::firstInitializeCarriesTheFirstCallersLevel() {
    QFETCH(bool, sessionFirst);
    QFETCH(QString, level);
    if (sessionFirst)
        QCoro::waitFor(WebRTC::initialize({{"logSeverity", "error"}}));
    // invokeMethod initializes on demand. With nothing initialized yet, the initialize message
    // goes out ahead of getSources.
    QCoro::waitFor(WebRTC::invokeMethod("getSources"));
    // Already initialized by now in both rows, so this must complete without sending a message.
    // The checks below rely on that: one initialize in total, and getSources still the last call.
    QCoro::waitFor(WebRTC::initialize({{"logSeverity", "error"}}));
    const auto inits = native_->named("initialize");
    QCOMPARE(inits.size(), 1);
    QCOMPARE(inits[0].arguments.toMap().value("options").toMap(),
             (QVariantMap{{"logSeverity", level}}));
    QCOMPARE(native_->calls.last().method, QString("getSources"));
    QVERIFY(WebRTC::initialized());
}

void TestMediaBridgeProxies::createPeerConnectionConstraints_data() {
    QTest::addColumn<QVariantMap>("given");
    QTest::addColumn<QVariantMap>("sent");
    // An empty map is replaced as a whole by the default, which has both an empty "mandatory" map
    // and an "optional" list.
    QTest::newRow("empty gets the default")
        << QVariantMap{}
        << QVariantMap{{"mandatory", QVariantMap{}},
                       {"optional", QVariantList{QVariantMap{{"DtlsSrtpKeyAgreement", true}}}}};
    // A map with content goes out untouched. It has no "optional" key, and none may be merged in
    // from the default.
    QTest::newRow("given stays") << QVariantMap{{"mandatory", QVariantMap{{"x", "1"}}}}
                                 << QVariantMap{{"mandatory", QVariantMap{{"x", "1"}}}};
}

void TestMediaBridgeProxies::createPeerConnectionConstraints() {
    QFETCH(QVariantMap, given);
    QFETCH(QVariantMap, sent);
    // The answer ignores the method name, so any call that reaches it gets the same map. Only
    // peerConnectionId matters for building the proxy.
    native_->answer = [](const MethodCall&, MethodResult r) {
        r.success(QVariantMap{{"peerConnectionId", "PC-1"}});
    };
    const QVariantMap config{{"iceServers", QVariantList{}}, {"sdpSemantics", "unified-plan"}};
    auto pc = QCoro::waitFor(createPeerConnection(config, given));
    QCOMPARE(pc->peerConnectionId(), QString("PC-1"));
    const auto calls = native_->named("createPeerConnection");
    QCOMPARE(calls.size(), 1);
    // The constraints are compared as a whole map, so an extra key fails as surely as a missing
    // one.
    QCOMPARE(calls[0].arguments.toMap().value("constraints").toMap(), sent);
    QCOMPARE(calls[0].arguments.toMap().value("configuration").toMap(), config);
}

// Calls createOffer twice on one proxy: without an argument the default constraints are sent, and
// with an argument that map takes their place entirely.
void TestMediaBridgeProxies::offerWithoutConstraintsUsesTheDefaults() {
    // Both sdp and type must be texts here, because an answer lacking them makes createOffer fail,
    // as the "shape" row of the error test shows.
    native_->answer = [](const MethodCall&, MethodResult r) {
        r.success(QVariantMap{{"sdp", "v=0"}, {"type", "offer"}});
    };
    RTCPeerConnectionNative pc("PC-2");
    const RTCSessionDescription d = QCoro::waitFor(pc.createOffer());
    QCOMPARE(d.type, QString("offer"));
    const QVariantMap args = native_->named("createOffer")[0].arguments.toMap();
    QCOMPARE(args.value("peerConnectionId").toString(), QString("PC-2"));
    QCOMPARE(args.value("constraints").toMap(), RTCPeerConnectionNative::defaultConstraints());
    // Compared for equality with what was sent, so a default entry merged into this map would fail
    // the test.
    const QVariantMap restart{{"iceRestart", true},
                              {"mandatory", QVariantMap{{"IceRestart", "true"}}},
                              {"optional", QVariantList{}}};
    QCoro::waitFor(pc.createOffer(restart));
    // Index 1 is the second offer; named() keeps the calls in the order they were made.
    QCOMPARE(native_->named("createOffer")[1].arguments.toMap().value("constraints").toMap(),
             restart);
}

// The expected column holds the exact text from failureOf, with one exception: "MISSING" is a
// marker that makes the test look for a fragment instead.
void TestMediaBridgeProxies::platformErrorsBecomeUnableTexts_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("expected");
    // The native side answers with a code and a message. The expected text names the operation and
    // keeps the message, but the code is not part of it.
    QTest::newRow("createOffer")
        << "createOffer"
        << "Unable to RTCPeerConnection::createOffer: Error: peerConnection not found!";
    QTest::newRow("setRemoteDescription")
        << "setRemoteDescription"
        << "Unable to RTCPeerConnection::setRemoteDescription: Error: peerConnection not found!";
    QTest::newRow("close")
        << "close"
        << "Unable to RTCPeerConnection::close: Error: peerConnection not found!";
    QTest::newRow("missing method passes unchanged") << "missing"
                                                     << "MISSING";
    // The native call succeeds in this row, yet sdp is a number and type is absent. The failure
    // therefore arises in the app while it reads the answer, which the "other:" prefix sets apart
    // from a platform error.
    QTest::newRow("wrong shape is the app's own failure")
        << "shape"
        << "other:the session description has no sdp or type text";
}

// One answer function plays three native behaviours: no such method, a success with an unusable
// value, and an error. The operation then selects which proxy call meets it.
void TestMediaBridgeProxies::platformErrorsBecomeUnableTexts() {
    QFETCH(QString, operation);
    QFETCH(QString, expected);
    // The operation is captured by value because the function is stored in native_, which outlives
    // this method's local variables.
    native_->answer = [operation](const MethodCall& c, MethodResult r) {
        if (operation == "missing")
            r.notImplemented();
        else if (operation == "shape")
            r.success(QVariantMap{{"sdp", 5}});
        else
            r.error(c.method + "Failed", "Error: peerConnection not found!");
    };
    RTCPeerConnectionNative pc("PC-3");
    QString got;
    // "shape" goes through createOffer because that call has to turn its answer into a session
    // description. "missing" falls through to getStats in the last branch.
    if (operation == "createOffer" || operation == "shape")
        got = failureOf(pc.createOffer());
    else if (operation == "setRemoteDescription")
        got = failureOf(pc.setRemoteDescription({"v=0", "offer"}));
    else if (operation == "close")
        got = failureOf(pc.close());
    else
        got = failureOf(pc.getStats());
    // Only a fragment is compared here, and the whole text is shown if the fragment is absent.
    if (expected == "MISSING")
        QVERIFY2(got.contains("No implementation found"), qPrintable(got));
    else
        QCOMPARE(got, expected);
}

void TestMediaBridgeProxies::statsAnswers_data() {
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("fails");
    // An answer without a value counts as no reports, not as a failure, and must give the same
    // result as an empty list.
    QTest::newRow("no value") << QVariant() << 0 << false;
    QTest::newRow("empty list") << QVariant(QVariantMap{{"stats", QVariantList{}}}) << 0 << false;
    QTest::newRow("two reports")
        << QVariant(QVariantMap{
               {"stats", QVariantList{QVariantMap{{"id", "a"},
                                                  {"type", "inbound-rtp"},
                                                  {"timestamp", 1.5},
                                                  {"values", QVariantMap{{"framesDecoded", 3}}}},
                                      QVariantMap{{"id", "b"},
                                                  {"type", "transport"},
                                                  {"timestamp", 2.0},
                                                  {"values", QVariantMap{}}}}}})
        << 2 << false;
    // One incomplete report fails the whole call instead of being skipped. The count of 0 in this
    // row is never compared, since the test returns before reaching it.
    QTest::newRow("report without timestamp")
        << QVariant(QVariantMap{
               {"stats",
                QVariantList{QVariantMap{{"id", "a"}, {"type", "x"}, {"values", QVariantMap{}}}}}})
        << 0 << true;
}

void TestMediaBridgeProxies::statsAnswers() {
    QFETCH(QVariant, answer);
    QFETCH(int, count);
    QFETCH(bool, fails);
    // The answer is copied into the function for the same reason as above: native_ keeps the
    // function after this method has returned.
    native_->answer = [answer](const MethodCall&, MethodResult r) { r.success(answer); };
    RTCPeerConnectionNative pc("PC-4");
    if (fails) {
        // The native side reported success, so the failure must carry the prefix for the app's own
        // errors. The rest of the text is left open.
        QVERIFY(failureOf(pc.getStats()).startsWith("other:"));
        return;
    }
    const QList<StatsReport> reports = QCoro::waitFor(pc.getStats());
    QCOMPARE(reports.size(), count);
    // The rows with a count of 0 have no first report to read. For two reports this also shows
    // that the order is kept, as only the first one has framesDecoded.
    if (count)
        QCOMPARE(reports[0].values.value("framesDecoded").toInt(), 3);
    // Called without a track, getStats must still send the trackId key. contains() tests that the
    // key is present, whatever its value.
    QVERIFY(native_->named("getStats")[0].arguments.toMap().contains("trackId"));
}

void TestMediaBridgeProxies::connectionStateTexts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("state");
    QTest::newRow("connected") << "connected" << int(RTCPeerConnectionState::Connected);
    QTest::newRow("disconnected") << "disconnected" << int(RTCPeerConnectionState::Disconnected);
    QTest::newRow("failed") << "failed" << int(RTCPeerConnectionState::Failed);
    // A text without a mapping of its own is not dropped: the callback still runs, with Closed.
    QTest::newRow("checking counts as closed") << "checking" << int(RTCPeerConnectionState::Closed);
}

// Posts native events on the connection's channel and checks that they reach the matching
// callbacks as typed values.
void TestMediaBridgeProxies::connectionStateTexts() {
    QFETCH(QString, text);
    QFETCH(int, state);
    // The name ends in the id given to the proxy on the next line. A different id would leave the
    // proxy listening on another channel.
    auto& events = native_->emitter("VelmoWebRTC/peerConnectionEventPC-5");
    RTCPeerConnectionNative pc("PC-5");
    QList<int> seen;
    QList<RTCIceCandidate> candidates;
    pc.onConnectionState = [&](RTCPeerConnectionState s) { seen.append(int(s)); };
    pc.onIceCandidate = [&](const RTCIceCandidate& c) { candidates.append(c); };
    // The proxy's subscription is not assumed to be in place right after construction, so nothing
    // is posted until the emitter has a listener.
    QVERIFY(spinUntil([&] { return events.hasListener(); }, 2000));
    events.post(QVariantMap{{"event", "peerConnectionState"}, {"state", text}});
    events.post(QVariantMap{
        {"event", "onCandidate"},
        {"candidate", QVariantMap{{"candidate", "candidate:1 1 UDP 1 10.0.0.1 9 typ host"},
                                  {"sdpMLineIndex", 0}}}});
    // No callback is set for this event, so the proxy has nobody to hand it to.
    events.post(QVariantMap{{"event", "onRenegotiationNeeded"}});
    QVERIFY(spinUntil([&] { return !seen.isEmpty() && !candidates.isEmpty(); }, 2000));
    // Comparing the whole list also proves that one event caused one callback.
    QCOMPARE(seen, QList<int>{state});
    // Index 0 is a real value and must not be taken for an absent one; absence would show as -1.
    // The missing sdpMid must likewise stay unset and not become an empty text.
    QCOMPARE(candidates[0].sdpMLineIndex.value_or(-1), 0);
    QVERIFY(!candidates[0].sdpMid.has_value());
}

// Messages wait on the data channel's event channel before any proxy exists. The
// didOpenDataChannel event then creates the channel object, and the waiting messages must reach
// its onMessage in order.
void TestMediaBridgeProxies::peerOpenedChannelStartsOpenAndKeepsEarlyMessages() {
    auto& pcEvents = native_->emitter("VelmoWebRTC/peerConnectionEventPC-6");
    // The native side queued these before App listened.
    auto& dcEvents = native_->emitter("VelmoWebRTC/dataChannelEventPC-6DC-1", true);
    dcEvents.post(QVariantMap{
        {"event", "dataChannelReceiveMessage"}, {"id", 0}, {"type", "text"}, {"data", "first"}});
    // An empty binary message and an empty text message follow each other, so the kind has to be
    // taken from "type"; the content cannot tell them apart.
    dcEvents.post(QVariantMap{{"event", "dataChannelReceiveMessage"},
                              {"id", 0},
                              {"type", "binary"},
                              {"data", QByteArray()}});
    dcEvents.post(QVariantMap{
        {"event", "dataChannelReceiveMessage"}, {"id", 0}, {"type", "text"}, {"data", ""}});
    RTCPeerConnectionNative pc("PC-6");
    std::shared_ptr<RTCDataChannelNative> channel;
    QList<RTCDataChannelMessage> messages;
    // onMessage is set within this callback so that the waiting messages find a handler as soon as
    // they are delivered.
    pc.onDataChannel = [&](std::shared_ptr<RTCDataChannelNative> c) {
        // Keeps the channel alive after the callback returns; the label is read from it at the
        // end.
        channel = c;
        // No state event is posted in this test, so Open has to come from the opening itself. A
        // missing state becomes Closed and fails. QCOMPARE then returns from the lambda only, so
        // onMessage stays unset and the wait for three messages fails as well.
        QCOMPARE(c->state().value_or(RTCDataChannelState::Closed), RTCDataChannelState::Open);
        c->onMessage = [&](const RTCDataChannelMessage& m) { messages.append(m); };
    };
    QVERIFY(spinUntil([&] { return pcEvents.hasListener(); }, 2000));
    // The event channel is found by the velmoId text: "PC-6" and "DC-1" give the name ending in
    // "PC-6DC-1". The numeric id plays no part in that name.
    pcEvents.post(QVariantMap{
        {"event", "didOpenDataChannel"}, {"id", 0}, {"label", "kelvo"}, {"velmoId", "DC-1"}});
    QVERIFY(spinUntil([&] { return messages.size() == 3; }, 2000));
    QCOMPARE(channel->label(), QString("kelvo"));
    QCOMPARE(messages[0].text(), QString("first"));
    QVERIFY(messages[1].isBinary());
    QVERIFY(messages[1].binary().isEmpty());
    QVERIFY(!messages[2].isBinary());
    QVERIFY(messages[2].text().isEmpty());
}

// Follows a channel the app creates itself: no state at first, then state events, a send, a double
// close, and finally a send and a message that come too late.
void TestMediaBridgeProxies::dataChannelLifecycle() {
    // The id is -1 at creation, while the later events carry 2. The proxy must go on working by
    // velmoId, which does not change.
    native_->answer = [](const MethodCall& c, MethodResult r) {
        if (c.method == "createDataChannel")
            r.success(QVariantMap{{"label", "file"}, {"id", -1}, {"velmoId", "DC-2"}});
        else
            r.success();
    };
    auto& events = native_->emitter("VelmoWebRTC/dataChannelEventPC-7DC-2", true);
    RTCPeerConnectionNative pc("PC-7");
    auto channel = QCoro::waitFor(pc.createDataChannel("file", RTCDataChannelInit{}));
    // Unlike a channel opened by the peer, this one has no state until the first state event
    // arrives.
    QVERIFY(!channel->state().has_value());
    QList<RTCDataChannelState> states;
    QList<RTCDataChannelMessage> messages;
    channel->onDataChannelState = [&](RTCDataChannelState s) { states.append(s); };
    channel->onMessage = [&](const RTCDataChannelMessage& m) { messages.append(m); };
    events.post(QVariantMap{{"event", "dataChannelStateChanged"}, {"id", 2}, {"state", "open"}});
    // An unknown state text is reported as Closed, but it does not stop sending: the "hello" below
    // still goes out. Only close() makes the proxy refuse.
    events.post(QVariantMap{{"event", "dataChannelStateChanged"}, {"id", 2}, {"state", "weird"}});
    // Marked binary but carrying a text, this message must be dropped. The check for an empty
    // message list at the end covers it.
    events.post(QVariantMap{{"event", "dataChannelReceiveMessage"},
                            {"id", 2},
                            {"type", "binary"},
                            {"data", "not bytes"}});
    QVERIFY(spinUntil([&] { return states.size() == 2; }, 2000));
    QCOMPARE(states,
             (QList<RTCDataChannelState>{RTCDataChannelState::Open, RTCDataChannelState::Closed}));
    QCoro::waitFor(channel->send(RTCDataChannelMessage::fromText("hello")));
    const QVariantMap sent = native_->named("dataChannelSend")[0].arguments.toMap();
    // The whole map is compared: the channel is addressed by its velmoId text, and no numeric id
    // is sent.
    QCOMPARE(sent, (QVariantMap{{"peerConnectionId", "PC-7"},
                                {"dataChannelId", "DC-2"},
                                {"type", "text"},
                                {"data", "hello"}}));

    QCoro::waitFor(channel->close());
    // Closing again must succeed quietly, without a second native call or another Closed callback.
    QCoro::waitFor(channel->close());
    QCOMPARE(native_->named("dataChannelClose").size(), 1);
    QCOMPARE(states.count(RTCDataChannelState::Closed), 2);  // "weird", then close() once
    // The refusal comes from the proxy itself, which is why the number of native sends stays at
    // one.
    QCOMPARE(failureOf(channel->send(RTCDataChannelMessage::fromText("late"))),
             QString("Can't send: The RTCDataChannel is closed"));
    QCOMPARE(native_->named("dataChannelSend").size(), 1);
    events.post(QVariantMap{
        {"event", "dataChannelReceiveMessage"}, {"id", 2}, {"type", "text"}, {"data", "after"}});
    // The condition is never true, so this just runs the event loop for 100 ms. Proving that a
    // message does not arrive needs time in which it could have.
    spinUntil([] { return false; }, 100);
    QVERIFY(messages.isEmpty());
}

// The keys are listed alphabetically because QVariantMap returns them sorted, and the test
// compares the lists in order.
void TestMediaBridgeProxies::dataChannelInitMap_data() {
    QTest::addColumn<int>("lifetime");
    QTest::addColumn<int>("retransmits");
    QTest::addColumn<int>("id");
    QTest::addColumn<QStringList>("keys");
    // With both limits at -1, neither key may appear. An id of 0 is sent like any other.
    QTest::newRow("main channel") << -1 << -1 << 0
                                  << QStringList{"id", "negotiated", "ordered", "protocol"};
    // A limit of 0 is left out just like -1, so 500 and 0 yield maxPacketLifeTime alone. The id
    // does not follow this rule: -1 is still sent.
    QTest::newRow("limits only when above zero")
        << 500 << 0 << -1
        << QStringList{"id", "maxPacketLifeTime", "negotiated", "ordered", "protocol"};
}

void TestMediaBridgeProxies::dataChannelInitMap() {
    QFETCH(int, lifetime);
    QFETCH(int, retransmits);
    QFETCH(int, id);
    QFETCH(QStringList, keys);
    RTCDataChannelInit init;
    init.maxPacketLifeTime = lifetime;
    init.maxRetransmits = retransmits;
    init.id = id;
    const QVariantMap m = init.toMap();
    QCOMPARE(m.keys(), keys);
    // The test sets no protocol, so this is the default of RTCDataChannelInit.
    QCOMPARE(m.value("protocol").toString(), QString("sctp"));
    QCOMPARE(m.value("id").toInt(), id);
}

// Creates a QCoreApplication, which provides the event loop that waitFor and spinUntil need
// without requiring a display.
QTEST_GUILESS_MAIN(TestMediaBridgeProxies)
#include "tst_media_bridge_proxies.moc"
