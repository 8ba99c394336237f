// App's proxies over the real bridge: two peer connections in one process, joined by a
// signaller written here, inside a network namespace this test makes.
#include <QtTest>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/media_stream_native.h"
#include "app/media_bridge/rtc_peer_connection_native.h"
#include "app/media_bridge/web_rtc.h"
#include "native/media_bridge/media_bridge_plugin.h"
#include "tests/native/media_bridge/tone_microphone.h"
#include "tests/support/bridge_client.h"
#include "tests/support/loopback_call.h"
#include "tests/support/network_namespace.h"

using namespace kelvo;
using namespace kelvo::app;
using kelvo::test::spinUntil;

namespace {

// One side of the call as the session engine sees it.
struct Side : test::LoopbackEnd {
    // Grows with each state callback and is not cleared, so it is a history and not the current
    // state.
    QList<RTCPeerConnectionState> states;
    // The host fills this from createDataChannel and the viewer from onDataChannel, so the
    // viewer's stays null until the peer's channel has arrived.
    std::shared_ptr<RTCDataChannelNative> channel;
    QList<RTCDataChannelMessage> messages;
    // Tells whether the state was ever reported, even if another one has followed since.
    bool has(RTCPeerConnectionState s) const { return states.contains(s); }
};

}  // namespace

// Runs two peer connections against one plugin in the same process. A call passes from a proxy
// over link_ to plugin_, and the media and data then travel between the two connections. Callbacks
// are wired before the descriptions are exchanged, because events can start to arrive from then
// on.
class TestMediaBridgeSession : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void sessionConnectsAndTalksThroughTheProxies();
    void receivedTrackArrivesAsObjectsAndJoinsTheMediaLeg();

private:
    void wire(Side& from, Side& to);
    std::unique_ptr<MessengerLink> link_;
    // Built on the native end of link_ and declared after it, so it is also destroyed before it.
    std::unique_ptr<native::MediaBridgePlugin> plugin_;
};

// Without a network namespace the test is skipped before a link or plugin is made. Otherwise the
// plugin is attached to its end first, and only then is the app given a messenger, so no app call
// can go out before the plugin exists.
void TestMediaBridgeSession::init() {
    if (test::currentNetworkNamespace().isEmpty())
        QSKIP("needs a network namespace (run as root)");
    WebRTC::resetForTesting();
    link_ = std::make_unique<MessengerLink>();
    plugin_ = std::make_unique<native::MediaBridgePlugin>(link_->nativeEnd());
    WebRTC::setMessenger(link_->appEnd());
}

// The plugin goes first because it was constructed with the link's native end.
void TestMediaBridgeSession::cleanup() {
    plugin_.reset();
    link_.reset();
}

// Covers one direction only, so tests call it twice with the sides swapped. The callback holds a
// reference to the Side, which must therefore stay in place for as long as its connection can
// report states.
void TestMediaBridgeSession::wire(Side& from, Side& to) {
    from.pc->onConnectionState = [&from](RTCPeerConnectionState s) { from.states.append(s); };
    test::passCandidates(from, to);
}

// Takes a session from creation to closing: connect, open the data channel, send in both
// directions, read statistics, close the channel and then the connection.
void TestMediaBridgeSession::sessionConnectsAndTalksThroughTheProxies() {
    QCoro::waitFor(WebRTC::initialize({{"logSeverity", "error"}}));
    // The level given as the text "error" arrives in the plugin as the number 3.
    QCOMPARE(plugin_->logSeverity(), 3);
    Side host, viewer;
    host.pc = QCoro::waitFor(
        createPeerConnection({{"iceServers", QVariantList{}}, {"sdpSemantics", "unified-plan"}}));
    viewer.pc = QCoro::waitFor(
        createPeerConnection({{"iceServers", QVariantList{}}, {"sdpSemantics", "unified-plan"}}));
    wire(host, viewer);
    wire(viewer, host);
    // Set before the descriptions are exchanged, so the channel cannot open while nobody is there
    // to receive it.
    viewer.pc->onDataChannel = [&viewer](std::shared_ptr<RTCDataChannelNative> c) {
        viewer.channel = c;
        c->onMessage = [&viewer](const RTCDataChannelMessage& m) { viewer.messages.append(m); };
    };
    RTCDataChannelInit init;
    init.id = 0;
    // Created before the offer so that the offer describes a data channel. Without it and without
    // tracks, the two sides would have nothing to negotiate.
    host.channel = QCoro::waitFor(host.pc->createDataChannel("kelvo", init));
    QList<RTCDataChannelState> hostStates;
    host.channel->onDataChannelState = [&](RTCDataChannelState s) { hostStates.append(s); };
    host.channel->onMessage = [&](const RTCDataChannelMessage& m) { host.messages.append(m); };

    const test::LoopbackDescriptions descriptions = test::exchangeDescriptions(host, viewer);
    QCOMPARE(descriptions.offer.type, QString("offer"));
    QCOMPARE(descriptions.answer.type, QString("answer"));

    // Each side reports its own state, and one may be connected before the other, so both
    // histories are awaited.
    QVERIFY(spinUntil(
        [&] {
            return host.has(RTCPeerConnectionState::Connected) &&
                   viewer.has(RTCPeerConnectionState::Connected);
        },
        20000));
    // A connected peer connection does not mean an open channel. The pointer is tested first
    // because the viewer has no channel until its callback has run.
    QVERIFY(spinUntil(
        [&] { return viewer.channel && hostStates.contains(RTCDataChannelState::Open); }, 10000));
    QCOMPARE(viewer.channel->label(), QString("kelvo"));
    QCOMPARE(viewer.channel->state().value_or(RTCDataChannelState::Closed),
             RTCDataChannelState::Open);

    // Each send is awaited before the next begins, and the comparison by index below requires the
    // same order on arrival.
    for (int i = 0; i < 200; ++i)
        QCoro::waitFor(host.channel->send(RTCDataChannelMessage::fromText(QString::number(i))));
    // Multiplying by 13 and keeping eight bits runs through all 256 byte values in each block of
    // 256: index 1 gives 13 and index 20 gives 260, stored as 4. The zero bytes among them would
    // expose a path that treats the data as terminated text.
    QByteArray blob(65536, Qt::Uninitialized);
    for (int i = 0; i < blob.size(); ++i)
        blob[i] = char(i * 13);
    QCoro::waitFor(viewer.channel->send(RTCDataChannelMessage::fromBinary(blob)));
    // Waits for exact counts, so a duplicate that arrives within this time makes the wait fail.
    QVERIFY(spinUntil([&] { return viewer.messages.size() == 200 && host.messages.size() == 1; },
                      20000));
    for (int i = 0; i < 200; ++i)
        QCOMPARE(viewer.messages[i].text(), QString::number(i));
    QVERIFY(host.messages[0].isBinary());
    QVERIFY(host.messages[0].binary() == blob);

    const QList<StatsReport> stats = QCoro::waitFor(host.pc->getStats());
    bool hasPair = false;
    for (const StatsReport& r : stats)
        hasPair = hasPair || r.type == "candidate-pair";
    QVERIFY(hasPair);

    // Closed on the host, but checked on the viewer: the change has to cross the connection before
    // the other proxy shows it.
    QCoro::waitFor(host.channel->close());
    QVERIFY(
        spinUntil([&] { return viewer.channel->state() == RTCDataChannelState::Closed; }, 10000));
    // The Closed state comes as an event and may follow the answer to close(), hence the further
    // wait.
    QCoro::waitFor(host.pc->close());
    QVERIFY(spinUntil([&] { return host.has(RTCPeerConnectionState::Closed); }, 5000));
}

// Sends a microphone track from host to viewer and checks that the viewer gets linked track and
// stream objects, which can then be put into another stream.
void TestMediaBridgeSession::receivedTrackArrivesAsObjectsAndJoinsTheMediaLeg() {
    test::ToneMicrophone microphone;
    QString why;
    // The microphone has to be running before getUserMedia opens it. If it fails to start, the
    // reason becomes the failure text.
    QVERIFY2(microphone.start(&why), qPrintable(why));
    QCoro::waitFor(WebRTC::initialize({{"logSeverity", "none"}}));
    Side host, viewer;
    host.pc = QCoro::waitFor(createPeerConnection({{"iceServers", QVariantList{}}}));
    viewer.pc = QCoro::waitFor(createPeerConnection({{"iceServers", QVariantList{}}}));
    wire(host, viewer);
    wire(viewer, host);
    QList<RTCTrackEvent> tracks;
    viewer.pc->onTrack = [&](const RTCTrackEvent& e) { tracks.append(e); };
    const MediaStreamPtr mic = QCoro::waitFor(
        navigator().mediaDevices().getUserMedia({{"audio", true}, {"video", false}}));
    QCOMPARE(mic->audioTracks().size(), 1);
    // Added before the descriptions are exchanged, so the offer already includes the audio.
    QCoro::waitFor(host.pc->addTrack(mic->audioTracks().first(), mic));
    test::exchangeDescriptions(host, viewer);
    QVERIFY(spinUntil([&] { return !tracks.isEmpty(); }, 20000));

    // Objects, not maps: the stream lists the very track the event carries.
    const RTCTrackEvent& e = tracks.first();
    QVERIFY(e.track);
    QCOMPARE(e.track->kind(), QString("audio"));
    QCOMPARE(e.streams.size(), 1);
    // A received stream is tagged with the id of the connection that delivered it.
    QCOMPARE(e.streams.first()->ownerTag(), viewer.pc->peerConnectionId());
    QCOMPARE(e.streams.first()->audioTracks().size(), 1);
    QVERIFY(e.streams.first()->audioTracks().first() == e.track);
    QCOMPARE(e.track->peerConnectionId(), viewer.pc->peerConnectionId());
    // The session gathers the peer's tracks in a stream of its own.
    const MediaStreamPtr leg = QCoro::waitFor(createLocalMediaStream("kelvo-media-leg"));
    // The track joins a second stream here, although it came with the peer's own.
    QCoro::waitFor(leg->addTrack(e.track));
    QCOMPARE(leg->audioTracks().size(), 1);
    const QList<RTCRtpSenderPtr> senders = QCoro::waitFor(host.pc->getSenders());
    QCOMPARE(senders.size(), 1);
    QVERIFY(senders.first()->track());
    // The ids are compared, so the sender may hand out a different track object as long as it
    // stands for the same microphone track.
    QCOMPARE(senders.first()->track()->id(), mic->audioTracks().first()->id());
    QCoro::waitFor(host.pc->close());
    QCoro::waitFor(viewer.pc->close());
}

// Written out instead of using a QTest main macro, because the application and the test have to be
// created inside the function that runs in the namespace. The application comes first, since the
// test needs its event loop, and qExec's result is returned as the exit code.
int main(int argc, char** argv) {
    return kelvo::test::runInNetworkNamespace(argc, argv, [](int c, char** v) {
        QCoreApplication app(c, v);
        TestMediaBridgeSession test;
        return QTest::qExec(&test, c, v);
    });
}

#include "tst_media_bridge_session.moc"
