// What the session engine relies on from the bridge, against two real bridges joined inside a
// network namespace this test makes: empty messages, ICE restarts with undelivered data, and the
// stream, sender, transceiver and statistics rows.
#include <QJsonDocument>
#include <QtTest>

#include "native/media_bridge/media_bridge_plugin.h"
#include "tests/native/media_bridge/peer_pair.h"
#include "tests/native/media_bridge/tone_microphone.h"
#include "tests/support/network_namespace.h"
#include "tests/support/x_colour_painter.h"
#include "tests/support/xorg_dummy_display.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

// Messages in the order they arrived, so a test can check the sequence as well as the content.
QVariantList messages(BridgeClient::Recorder* r) {
    return r->named(QStringLiteral("dataChannelReceiveMessage"));
}

// Searches everything recorded so far, not just the current state. A channel that closed and
// opened again still counts as having been closed, which the negative checks rely on.
bool sawState(BridgeClient::Recorder* r, const char* state) {
    return r->has(QStringLiteral("dataChannelStateChanged"), QStringLiteral("state"),
                  QString::fromLatin1(state));
}

// Asks the bridge afresh on each call, so a test sees the state after its last change. A missing
// key gives an empty list.
QVariantList listOf(BridgePeer& peer, const QString& method, const QString& key) {
    return peer.client->value(method, PeerPair::withPc(peer, {})).toMap().value(key).toList();
}

// Gives an empty map when the connection has no sender, so a following comparison fails instead of
// reading past the end.
QVariantMap firstSender(BridgePeer& peer) {
    return listOf(peer, "getSenders", "senders").value(0).toMap();
}

// The viewer learns of a track through an event, so this stays empty until the first "onTrack" has
// arrived. If there were several, the latest counts.
QString remoteTrackId(BridgePeer& viewer) {
    const QVariantList tracks = viewer.events->named("onTrack");
    return tracks.isEmpty() ? QString()
                            : tracks.last().toMap().value("track").toMap().value("id").toString();
}

// The bridge's own count of the frames the viewer decoded for that track.
quint64 decodedFrames(BridgePeer& viewer, const QString& trackId) {
    // A peer's statistics hold rows of many types. Only an inbound row that names this very track
    // counts, so a second track cannot hide a stalled one.
    for (const QVariant& s : listOf(viewer, "getStats", "stats")) {
        const QVariantMap v = s.toMap().value("values").toMap();
        if (s.toMap().value("type") == "inbound-rtp" && v.value("trackIdentifier") == trackId)
            return v.value("framesDecoded").toULongLong();
    }
    // No matching row also gives 0, the same as a track with no decoded frames.
    return 0;
}

// Waits for new frames, counted from the moment of the call: with 120 already decoded and 10 asked
// for, it returns once the count is 130. Earlier frames therefore never make a stalled link pass.
bool decodes(BridgePeer& viewer, const QString& trackId, int frames, int timeoutMs = 15000) {
    const quint64 start = decodedFrames(viewer, trackId);
    return spinUntil([&] { return decodedFrames(viewer, trackId) >= start + frames; }, timeoutMs);
}

// What the viewer decodes over a second once in-flight frames have drained.
quint64 framesInASecond(BridgePeer& viewer, const QString& trackId) {
    QTest::qWait(800);
    // The count is taken after the pause, so a frame that was already on its way when the sender
    // stopped is not charged to the measured second.
    const quint64 before = decodedFrames(viewer, trackId);
    QTest::qWait(1000);
    return decodedFrames(viewer, trackId) - before;
}

}  // namespace

// Cases that need running video call share(), which builds a new pair each time, so a changed
// sender does not carry over. The screen, the painter and the microphone are set up once and used
// by all of them.
class TestBridgeContract : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void emptyMessagesArriveAsTheirKind_data();
    void emptyMessagesArriveAsTheirKind();
    void undeliveredDataAtAnIceRestartClosesItsChannel();
    void senderTrackIsReplacedAndTakenOff();
    void senderRowsAnswerTheirFailures_data();
    void senderRowsAnswerTheirFailures();
    void rendererFindsTheStreamByItsOwnerTag_data();
    void rendererFindsTheStreamByItsOwnerTag();
    void senderParametersAreKeptAndReported_data();
    void senderParametersAreKeptAndReported();
    void inactiveEncodingStopsTheFrames();
    void audioSenderDescribesItsCodec();
    void statsOfATrackAreThatTracksOnly();
    void transceiverRows_data();
    void transceiverRows();
    void streamRowsAddAndRemoveSenders();
    void senderCapabilitiesRaiseTheH264Level();
    void deviceChangesArePosted();
    void sourceUpdatesReportChangesOnly();

private:
    // A pair whose host shares the test's own screen; `trackId` is the host's track, `remote`
    // the viewer's, and the viewer already decodes frames.
    struct Shared {
        std::unique_ptr<PeerPair> pair;
        QString senderId;
        QString trackId;
        QString streamId;
        QString remote;
    };
    // Fills `s` step by step and returns false at the first step that fails, so its contents are
    // only complete after true.
    bool share(Shared& s);
    QString displayTrack(BridgePeer& peer, QString* streamId = nullptr);

    // Declared ahead of the painter, which draws on it. Members are destroyed in reverse order, so
    // the painter goes first.
    XorgDummyDisplay display_;
    std::unique_ptr<XColourPainter> painter_;
    ToneMicrophone microphone_;
};

void TestBridgeContract::initTestCase() {
    // Nothing is started outside a namespace. init() then skips each case, so the display and the
    // painter are not used unprepared.
    if (currentNetworkNamespace().isEmpty())
        return;
    if (!display_.start())
        QSKIP(qPrintable("no dummy Xorg: " + display_.error()));
    // Fixes the size of the captured picture. The renderer case later expects a width of 1280
    // because of this mode.
    QVERIFY2(display_.xrandr({"--output", "DUMMY0", "--mode", "1280x720", "--primary"}),
             qPrintable(display_.error()));
    painter_ = std::make_unique<XColourPainter>(display_.displayName());
    QVERIFY(painter_->isOpen());
    QVERIFY(painter_->fill(QRect(0, 0, 1280, 720), QColor(40, 160, 220)));
    QString why;
    QVERIFY2(microphone_.start(&why), qPrintable(why));
}

// QtTest runs this before each case, so a skip here is reported for every one of them.
void TestBridgeContract::init() {
    if (currentNetworkNamespace().isEmpty())
        QSKIP("needs a network namespace (run as root)");
}

QString TestBridgeContract::displayTrack(BridgePeer& peer, QString* streamId) {
    // The screen has to be named before the capture is requested, so that the test's own display
    // is captured.
    peer.plugin->setDisplayName(display_.displayName());
    const MethodResponse stream = peer.client->call(
        "getDisplayMedia", {{"constraints", QVariantMap{{"video", true}}}}, 15000);
    // On failure the result is an empty id and `streamId` is left as it was, so callers test the
    // returned id first.
    if (!PeerPair::ok(stream))
        return {};
    if (streamId)
        *streamId = stream.value.toMap().value("streamId").toString();
    return stream.value.toMap()
        .value("videoTracks")
        .toList()
        .value(0)
        .toMap()
        .value("id")
        .toString();
}

// The order matters: the track is captured and added before negotiate(), so that the offer already
// describes it, and only then can the viewer learn of it and decode it.
bool TestBridgeContract::share(Shared& s) {
    s.pair = std::make_unique<PeerPair>();
    PeerPair& p = *s.pair;
    if (!p.create())
        return false;
    s.trackId = displayTrack(p.host, &s.streamId);
    if (s.trackId.isEmpty())
        return false;
    const MethodResponse sender = p.host.client->call(
        "addTrack", PeerPair::withPc(
                        p.host, {{"trackId", s.trackId}, {"streamIds", QVariantList{s.streamId}}}));
    if (!PeerPair::ok(sender))
        return false;
    s.senderId = sender.value.toMap().value("senderId").toString();
    if (!p.negotiate() || !p.bothConnected(20000))
        return false;
    // Being connected does not mean that the viewer's "onTrack" event has been recorded, and the
    // remote id comes from that event.
    if (!spinUntil([&] { return !remoteTrackId(p.viewer).isEmpty(); }, 10000))
        return false;
    s.remote = remoteTrackId(p.viewer);
    // Five fresh frames prove that video is flowing, so a case that later sees no frames knows its
    // own action stopped them.
    return decodes(p.viewer, s.remote, 5);
}

void TestBridgeContract::emptyMessagesArriveAsTheirKind_data() {
    QTest::addColumn<bool>("fromHost");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QVariant>("data");
    // Between them the rows cover a null and an empty but non-null value, for text as well as for
    // binary. Both forms have length zero and both must arrive as a message.
    QTest::newRow("empty text, host to viewer") << true << "text" << QVariant(QString());
    QTest::newRow("empty text, viewer to host") << false << "text" << QVariant(QString(""));
    QTest::newRow("empty binary, host to viewer") << true << "binary" << QVariant(QByteArray());
    QTest::newRow("empty binary, viewer to host") << false << "binary" << QVariant(QByteArray(""));
}

void TestBridgeContract::emptyMessagesArriveAsTheirKind() {
    QFETCH(bool, fromHost);
    QFETCH(QString, type);
    QFETCH(QVariant, data);
    ConnectedPair c;
    QVERIFY(c.connect());
    // The receiver is the end opposite the sender. Both records are kept, because a close on
    // either side would be a failure.
    BridgeClient::Recorder* receiver = fromHost ? c.viewerChannelEvents : c.hostChannelEvents;
    BridgeClient::Recorder* sender = fromHost ? c.hostChannelEvents : c.viewerChannelEvents;

    QVERIFY(PeerPair::ok(c.send(fromHost, type, data)));
    // A message after the empty one shows the channel carried on, and keeps the order.
    QVERIFY(PeerPair::ok(c.send(fromHost, "text", QStringLiteral("after"))));
    // Two messages are required: if the empty one were dropped, only "after" would arrive and this
    // would time out, printing what both ends recorded.
    const bool arrived = spinUntil([&] { return messages(receiver).size() >= 2; }, 10000);
    QVERIFY2(arrived, qPrintable(QJsonDocument::fromVariant(receiver->events).toJson() +
                                 QJsonDocument::fromVariant(sender->events).toJson()));
    const QVariantMap empty = messages(receiver).at(0).toMap();
    QCOMPARE(empty.value("type").toString(), type);
    if (type == QLatin1String("binary")) {
        // The type is checked as well as the emptiness. An empty string also converts to an empty
        // byte array, so the emptiness check alone would pass for the wrong kind.
        QCOMPARE(empty.value("data").typeId(), QMetaType::QByteArray);
        QVERIFY(empty.value("data").toByteArray().isEmpty());
    } else {
        QCOMPARE(empty.value("data").typeId(), QMetaType::QString);
        QVERIFY(empty.value("data").toString().isEmpty());
    }
    // The empty message was at index 0, so finding "after" at index 1 confirms that the order was
    // kept.
    QCOMPARE(messages(receiver).at(1).toMap().value("data").toString(), QString("after"));
    // Neither end saw the channel close.
    QTest::qWait(300);
    // The short wait before this gives a late state event time to show up, as a close could follow
    // the last message.
    QVERIFY(!sawState(receiver, "closing") && !sawState(receiver, "closed"));
    QVERIFY(!sawState(sender, "closing") && !sawState(sender, "closed"));
}

void TestBridgeContract::undeliveredDataAtAnIceRestartClosesItsChannel() {
    // A transfer channel next to the main one; it gets a backlog the old association has not
    // sent yet.
    ConnectedPair c;
    QVERIFY(c.connect(QStringLiteral("kelvo"), {QStringLiteral("file-1")}));
    PeerPair& p = *c.pair;
    const QString file = c.extraChannels.first();
    // The event channel's name is made of the connection's id followed by the data channel's id.
    // This is the host's side, the one that holds the unsent data.
    auto* fileEvents = p.host.client->listen("VelmoWebRTC/dataChannelEvent" + p.host.pcId + file);
    // The channel must be open before the sends start, since each of them is expected to be
    // accepted.
    QVERIFY2(spinUntil([&] { return sawState(fileEvents, "open"); }, 10000),
             qPrintable(QJsonDocument::fromVariant(fileEvents->events).toJson()));
    // 40 chunks of 60000 bytes make 2,400,000 bytes, queued in one go so that part of it is still
    // waiting when the restart begins.
    const QByteArray chunk(60000, 'k');
    int accepted = 0;
    // Each call is only checked for being accepted. Nothing waits for delivery, which is what lets
    // the backlog build up.
    for (int i = 0; i < 40; ++i)
        accepted += PeerPair::ok(p.host.client->call(
            "dataChannelSend",
            PeerPair::withPc(p.host,
                             {{"dataChannelId", file}, {"type", "binary"}, {"data", chunk}})));
    QCOMPARE(accepted, 40);
    const qint64 backlog = p.host.client
                               ->value("dataChannelGetBufferedAmount",
                                       PeerPair::withPc(p.host, {{"dataChannelId", file}}))
                               .toMap()
                               .value("bufferedAmount")
                               .toLongLong();
    // This is the precondition of the whole case: with nothing pending, the channel would have no
    // lost data to report.
    QVERIFY2(backlog > 0, "the engine sent the whole backlog before the restart");

    QVERIFY(p.negotiate({{"iceRestart", true},
                         {"mandatory", QVariantMap{{"IceRestart", "true"}}},
                         {"optional", QVariantList{}}}));
    // The channel with lost data says so, instead of reopening as if all had arrived.
    QVERIFY(spinUntil([&] { return sawState(fileEvents, "closed"); }, 10000));
    // sawState looks through the whole record, so "closing" is found although "closed" has already
    // followed it.
    QVERIFY(sawState(fileEvents, "closing"));
    bool logged = false;
    // A single line must both name the channel by its label and say that data was not delivered.
    // Two separate lines with half each do not count.
    for (const QString& line : p.host.plugin->bridgeLog())
        logged = logged || (line.contains("\"file-1\"") && line.contains("were not delivered"));
    QVERIFY2(logged, qPrintable(p.host.plugin->bridgeLog().join('\n')));
    // The main channel had nothing pending: it moves to the new transport and opens again.
    QVERIFY(p.bothConnected(20000));
    QVERIFY(spinUntil(
        [&] {
            const QVariantList states = c.hostChannelEvents->named("dataChannelStateChanged");
            // Three events are the least that can hold an opening, a change away from it and a
            // second opening. Asking only for a last state of "open" could be satisfied by the
            // first opening, before the restart took effect.
            return states.size() >= 3 &&
                   states.last().toMap().value("state").toString() == QLatin1String("open");
        },
        15000));
    QVERIFY(!sawState(c.hostChannelEvents, "closed"));
}

void TestBridgeContract::senderTrackIsReplacedAndTakenOff() {
    Shared s;
    QVERIFY(share(s));
    PeerPair& p = *s.pair;
    // Off: the sender keeps its place, reports no track, and nothing reaches the viewer.
    QVERIFY(PeerPair::ok(p.host.client->call(
        "rtpSenderReplaceTrack",
        PeerPair::withPc(p.host, {{"rtpSenderId", s.senderId}, {"trackId", ""}}))));
    QVERIFY(firstSender(p.host).value("track").toMap().isEmpty());
    QCOMPARE(firstSender(p.host).value("senderId").toString(), s.senderId);
    // Zero is exact here: share() had video running, the drain time has passed, and a whole second
    // must bring no new frame.
    QCOMPARE(framesInASecond(p.viewer, s.remote), 0u);
    // Another capture on the same sender ("rtpSenderSetTrack" is the same row): frames again,
    // on the track the viewer already has.
    const QString second = displayTrack(p.host);
    QVERIFY(!second.isEmpty());
    QVERIFY(PeerPair::ok(p.host.client->call(
        "rtpSenderSetTrack",
        PeerPair::withPc(p.host, {{"rtpSenderId", s.senderId}, {"trackId", second}}))));
    QCOMPARE(firstSender(p.host).value("track").toMap().value("id").toString(), second);
    // The viewer is still asked about the old remote id, and negotiate() is not called again.
    // Replacing a track must work without a new offer.
    QVERIFY(decodes(p.viewer, s.remote, 10));
    // Still the single event from share(): the viewer is not told of a new track when the source
    // behind it changes.
    QCOMPARE(p.viewer.events->named("onTrack").size(), 1);
    QVERIFY(PeerPair::ok(p.host.client->call(
        "rtpSenderSetStreams",
        PeerPair::withPc(p.host, {{"rtpSenderId", s.senderId},
                                  {"streamIds", QVariantList{"kelvo-media-leg"}}}))));
}

void TestBridgeContract::senderRowsAnswerTheirFailures_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariantMap>("args");
    QTest::addColumn<QString>("message");
    // "$sender" in the arguments is swapped for the real sender id by the test, because that id
    // exists only once addTrack has answered. "nope" goes through unchanged and matches nothing.
    QTest::newRow("replace on an unknown sender")
        << "rtpSenderReplaceTrack" << QVariantMap{{"rtpSenderId", "nope"}, {"trackId", ""}}
        << "Error: sender not found!";
    QTest::newRow("replace with an unknown track")
        << "rtpSenderReplaceTrack" << QVariantMap{{"rtpSenderId", "$sender"}, {"trackId", "nope"}}
        << "Error: track not found!";
    QTest::newRow("set track on an unknown sender")
        << "rtpSenderSetTrack" << QVariantMap{{"rtpSenderId", "nope"}, {"trackId", ""}}
        << "Error: sender not found!";
    QTest::newRow("set streams on an unknown sender")
        << "rtpSenderSetStreams"
        << QVariantMap{{"rtpSenderId", "nope"}, {"streamIds", QVariantList{}}}
        << "Error: sender not found!";
    // The picture is divided by this value, so 0.5 would turn 1280x720 into 2560x1440. The request
    // is refused and not capped.
    QTest::newRow("parameters that would enlarge the picture")
        << "rtpSenderSetParameters"
        << QVariantMap{{"rtpSenderId", "$sender"},
                       {"parameters",
                        QVariantMap{{"encodings",
                                     QVariantList{QVariantMap{{"scaleResolutionDownBy", 0.5}}}}}}}
        << "Error: scaleResolutionDownBy 0.5 would enlarge the picture";
    QTest::newRow("a bit rate of zero")
        << "rtpSenderSetParameters"
        << QVariantMap{{"rtpSenderId", "$sender"},
                       {"parameters",
                        QVariantMap{{"encodings", QVariantList{QVariantMap{{"maxBitrate", 0}}}}}}}
        << "Error: maxBitrate 0 is not a positive bit rate";
}

void TestBridgeContract::senderRowsAnswerTheirFailures() {
    QFETCH(QString, method);
    QFETCH(QVariantMap, args);
    QFETCH(QString, message);
    PeerPair p;
    QVERIFY(p.create());
    const QString track = displayTrack(p.host);
    QVERIFY(!track.isEmpty());
    const QVariantMap sender =
        p.host.client
            ->value("addTrack",
                    PeerPair::withPc(p.host, {{"trackId", track}, {"streamIds", QVariantList{}}}))
            .toMap();
    // Only rows that need a valid sender are filled in, so the others still fail on the sender
    // itself.
    if (args.value("rtpSenderId") == "$sender")
        args.insert("rtpSenderId", sender.value("senderId"));
    // The whole row is kept, with its track and its parameters, so a call that fails halfway
    // through but has already applied something is noticed.
    const QVariantMap before = firstSender(p.host);
    const MethodResponse r = p.host.client->call(method, PeerPair::withPc(p.host, args));
    QCOMPARE(r.kind, MethodResponse::Kind::Error);
    // The error code is built from the method's name, for example "rtpSenderReplaceTrackFailed".
    QCOMPARE(r.code, method + "Failed");
    QCOMPARE(r.message, message);
    // A refused call changes nothing.
    QCOMPARE(firstSender(p.host), before);
}

void TestBridgeContract::rendererFindsTheStreamByItsOwnerTag_data() {
    QTest::addColumn<QString>("stream");
    QTest::addColumn<QString>("owner");
    QTest::addColumn<bool>("shows");
    // "$pc" becomes the viewer's connection id and "$leg" the id of the local stream that the test
    // creates. Both are known only at run time.
    QTest::newRow("the connection's stream") << "$pc"
                                             << "$pc" << true;
    QTest::newRow("no owner: any connection") << "$pc"
                                              << "" << true;
    QTest::newRow("a label: the local stream of that id") << "$leg"
                                                          << "kelvo-media-leg" << true;
    QTest::newRow("local owner") << "$leg"
                                 << "local" << true;
    QTest::newRow("a connection that does not hold it: local") << "$leg"
                                                               << "$pc" << true;
    QTest::newRow("nothing of that id") << "nothing"
                                        << "kelvo-media-leg" << false;
}

void TestBridgeContract::rendererFindsTheStreamByItsOwnerTag() {
    QFETCH(QString, stream);
    QFETCH(QString, owner);
    QFETCH(bool, shows);
    Shared s;
    QVERIFY(share(s));
    BridgePeer& viewer = s.pair->viewer;
    // The session's own stream that carries the peer's track.
    const QString leg =
        viewer.client->value("createLocalMediaStream").toMap().value("streamId").toString();
    QVERIFY(PeerPair::ok(
        viewer.client->call("mediaStreamAddTrack", {{"streamId", leg}, {"trackId", s.remote}})));
    // Any other text, such as "local" or "nothing", is passed on as it is.
    auto resolve = [&](QString v) { return v == "$pc" ? viewer.pcId : v == "$leg" ? leg : v; };
    const qint64 texture =
        viewer.client->value("createVideoRenderer").toMap().value("textureId").toLongLong();
    // Listening starts before the source is set, so the first size event cannot be missed.
    auto* textureEvents = viewer.client->listen("VelmoWebRTC/Texture" + QString::number(texture));
    QVERIFY(PeerPair::ok(viewer.client->call(
        "videoRendererSetSrcObject",
        {{"textureId", texture}, {"streamId", resolve(stream)}, {"ownerTag", resolve(owner)}})));
    // A row that should show nothing always uses up its full timeout, so it gets 1.5 s. The others
    // return as soon as the size is known and may take up to 10 s.
    const bool sized = spinUntil([&] { return textureEvents->has("didTextureChangeVideoSize"); },
                                 shows ? 10000 : 1500);
    QCOMPARE(sized, shows);
    // The width is that of the host's screen, so the renderer is showing the shared picture and
    // not just any frame.
    if (shows)
        QCOMPARE(textureEvents->named("didTextureChangeVideoSize")
                     .first()
                     .toMap()
                     .value("width")
                     .toInt(),
                 1280);
}

void TestBridgeContract::senderParametersAreKeptAndReported_data() {
    QTest::addColumn<QVariantMap>("parameters");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("reported");
    // The key says where the test looks: a plain name at the top level of the parameters,
    // "encodings/..." in the first encoding, and "encodings/count" for the number of encodings.
    // "$kept" means the value from before the call.
    QTest::newRow("degradation preference")
        << QVariantMap{{"degradationPreference", "maintain-resolution"}} << "degradationPreference"
        << QVariant("maintain-resolution");
    // The call still succeeds. The unknown word is passed over and the preference reads
    // "balanced".
    QTest::newRow("an unknown preference changes nothing")
        << QVariantMap{{"degradationPreference", "sharp"}} << "degradationPreference"
        << QVariant("balanced");
    QTest::newRow("priority") << QVariantMap{{"encodings",
                                              QVariantList{QVariantMap{{"priority", "high"}}}}}
                              << "encodings/priority" << QVariant("high");
    QTest::newRow("network priority")
        << QVariantMap{{"encodings", QVariantList{QVariantMap{{"networkPriority", "medium"}}}}}
        << "encodings/networkPriority" << QVariant("medium");
    QTest::newRow("bit rate") << QVariantMap{{"encodings",
                                              QVariantList{QVariantMap{{"maxBitrate", 1500000}}}}}
                              << "encodings/maxBitrate" << QVariant(1500000);
    // Both settings are sent together but only the frame rate is read back. The scale is exercised
    // by the frames that must still be decoded afterwards.
    QTest::newRow("scale and frame rate")
        << QVariantMap{{"encodings", QVariantList{QVariantMap{{"scaleResolutionDownBy", 2.0},
                                                              {"maxFramerate", 12}}}}}
        << "encodings/maxFramerate" << QVariant(12.0);
    // The two bit rates differ so that the test can tell which encoding was kept: 800000, the
    // first one.
    QTest::newRow("a second encoding is skipped: one stream is sent")
        << QVariantMap{{"encodings", QVariantList{QVariantMap{{"maxBitrate", 800000}},
                                                  QVariantMap{{"maxBitrate", 200000}}}}}
        << "encodings/count" << QVariant(1);
    QTest::newRow("the engine's transaction id stays")
        << QVariantMap{{"transactionId", "mine"}} << "transactionId" << QVariant("$kept");
}

void TestBridgeContract::senderParametersAreKeptAndReported() {
    QFETCH(QVariantMap, parameters);
    QFETCH(QString, key);
    QFETCH(QVariant, reported);
    Shared s;
    QVERIFY(share(s));
    BridgePeer& host = s.pair->host;
    // Read before the call, since the row about the transaction id compares it with the value
    // afterwards.
    const QString transaction =
        firstSender(host).value("rtpParameters").toMap().value("transactionId").toString();
    const MethodResponse r = host.client->call(
        "rtpSenderSetParameters",
        PeerPair::withPc(host, {{"rtpSenderId", s.senderId}, {"parameters", parameters}}));
    QVERIFY(PeerPair::ok(r));
    QCOMPARE(r.value.toMap().value("result").toBool(), true);
    const QVariantMap now = firstSender(host).value("rtpParameters").toMap();
    const QVariantList encodings = now.value("encodings").toList();
    // This has to be tested ahead of the prefix below, which "encodings/count" would also match.
    if (key == "encodings/count") {
        QCOMPARE(encodings.size(), reported.toInt());
        QCOMPARE(encodings.first().toMap().value("maxBitrate").toInt(), 800000);
    } else if (key.startsWith("encodings/")) {
        // "encodings/" is 10 characters long, so mid(10) leaves the field's name. Comparing as
        // text lets an integer 12 equal the expected 12.0.
        QCOMPARE(encodings.first().toMap().value(key.mid(10)).toString(), reported.toString());
    } else if (reported == "$kept") {
        QCOMPARE(now.value(key).toString(), transaction);
        // Without this, two empty ids would compare equal and the row would pass with no
        // transaction id at all.
        QVERIFY(!transaction.isEmpty());
    } else {
        QCOMPARE(now.value(key), reported);
    }
    // The link carries on with whatever was applied.
    QVERIFY(decodes(s.pair->viewer, s.remote, 5));
}

void TestBridgeContract::inactiveEncodingStopsTheFrames() {
    Shared s;
    QVERIFY(share(s));
    BridgePeer& host = s.pair->host;
    auto setActive = [&](bool active) {
        return PeerPair::ok(host.client->call(
            "rtpSenderSetParameters",
            PeerPair::withPc(
                host,
                {{"rtpSenderId", s.senderId},
                 {"parameters",
                  QVariantMap{{"encodings", QVariantList{QVariantMap{{"active", active}}}}}}})));
    };
    // The flag is checked twice: first as the sender reports it, then by its effect on the viewer,
    // so a value that is merely stored is not enough.
    QVERIFY(setActive(false));
    QCOMPARE(firstSender(host)
                 .value("rtpParameters")
                 .toMap()
                 .value("encodings")
                 .toList()
                 .first()
                 .toMap()
                 .value("active")
                 .toBool(),
             false);
    QCOMPARE(framesInASecond(s.pair->viewer, s.remote), 0u);
    // Switching it back on must be enough to resume. There is no new negotiation and the remote
    // track id stays the same.
    QVERIFY(setActive(true));
    QVERIFY(decodes(s.pair->viewer, s.remote, 10));
}

void TestBridgeContract::audioSenderDescribesItsCodec() {
    PeerPair p;
    QVERIFY(p.create());
    const QVariantMap media =
        p.host.client->value("getUserMedia", {{"constraints", QVariantMap{{"audio", true}}}})
            .toMap();
    const QString track =
        media.value("audioTracks").toList().value(0).toMap().value("id").toString();
    QVERIFY(!track.isEmpty());
    const QVariantMap sender =
        p.host.client
            ->value("addTrack", PeerPair::withPc(
                                    p.host, {{"trackId", track},
                                             {"streamIds", QVariantList{media.value("streamId")}}}))
            .toMap();
    // Taken from the answer to addTrack itself. No offer has been made at this point, so the codec
    // has to be described before any negotiation.
    const QVariantMap codec =
        sender.value("rtpParameters").toMap().value("codecs").toList().value(0).toMap();
    QCOMPARE(codec.value("name").toString(), QString("OPUS"));
    QCOMPARE(codec.value("kind").toString(), QString("audio"));
    QCOMPARE(codec.value("clockRate").toInt(), 48000);
    QCOMPARE(codec.value("payloadType").toInt(), 111);
    // Its bit rate reaches the Opus encoder.
    QVERIFY(PeerPair::ok(p.host.client->call(
        "rtpSenderSetParameters",
        PeerPair::withPc(
            p.host, {{"rtpSenderId", sender.value("senderId")},
                     {"parameters", QVariantMap{{"encodings", QVariantList{QVariantMap{
                                                                  {"maxBitrate", 32000}}}}}}}))));
    // Read through getSenders and not from the reply, so it shows what the sender now holds.
    QCOMPARE(firstSender(p.host)
                 .value("rtpParameters")
                 .toMap()
                 .value("encodings")
                 .toList()
                 .first()
                 .toMap()
                 .value("maxBitrate")
                 .toInt(),
             32000);
}

void TestBridgeContract::statsOfATrackAreThatTracksOnly() {
    Shared s;
    QVERIFY(share(s));
    PeerPair& p = *s.pair;
    // An invalid `track` asks for the statistics of the whole connection, a valid one for the rows
    // of that track.
    auto statsOf = [](BridgePeer& peer, const QVariant& track) {
        return peer.client->value("getStats", PeerPair::withPc(peer, {{"trackId", track}}))
            .toMap()
            .value("stats")
            .toList();
    };
    const QVariantList all = statsOf(p.host, QVariant());
    const QVariantList sender = statsOf(p.host, s.trackId);
    QVERIFY(!sender.isEmpty());
    // Strictly fewer rows than the full list: a filter that ignored the id would return the same
    // number and fail here.
    QVERIFY(sender.size() < all.size());
    QStringList types;
    for (const QVariant& r : sender) {
        const QVariantMap m = r.toMap();
        types.append(m.value("type").toString());
        const QVariant track = m.value("values").toMap().value("trackIdentifier");
        // Rows that name no track may appear, but one that does name a track must name this one.
        QVERIFY(!track.isValid() || track == s.trackId);
    }
    QVERIFY2(types.contains("outbound-rtp"), qPrintable(types.join(',')));
    // The host only sends on this track, and a data channel belongs to the connection and not to a
    // track, so neither type may be among the rows.
    QVERIFY2(!types.contains("inbound-rtp") && !types.contains("data-channel"),
             qPrintable(types.join(',')));
    // The same check from the other end, where the track is received and the two directions swap
    // roles.
    const QVariantList receiver = statsOf(p.viewer, s.remote);
    QStringList receiverTypes;
    for (const QVariant& r : receiver)
        receiverTypes.append(r.toMap().value("type").toString());
    QVERIFY2(receiverTypes.contains("inbound-rtp") && !receiverTypes.contains("outbound-rtp"),
             qPrintable(receiverTypes.join(',')));
    // webrtcbin has no bandwidth estimate here: the field is left out, never invented.
    for (const QVariant& r : all)
        if (r.toMap().value("type") == "candidate-pair")
            QVERIFY(!r.toMap().value("values").toMap().contains("availableOutgoingBitrate"));
}

void TestBridgeContract::transceiverRows_data() {
    QTest::addColumn<QStringList>("calls");  // method:direction, in order
    QTest::addColumn<QString>("last");       // the last call's "result", "null" or the error
    QTest::newRow("direction set and read back")
        << QStringList{"rtpTransceiverSetDirection:recvonly", "rtpTransceiverGetDirection"}
        << "recvonly";
    // webrtcbin's sender transceivers are sendrecv, and the viewer's answer agrees.
    QTest::newRow("negotiated direction")
        << QStringList{"rtpTransceiverGetCurrentDirection"} << "sendrecv";
    // Setting a direction after the stop must not bring the transceiver back: the last read still
    // says "stopped".
    QTest::newRow("stopped for good")
        << QStringList{"rtpTransceiverStop", "rtpTransceiverSetDirection:sendrecv",
                       "rtpTransceiverGetDirection"}
        << "stopped";
    // The part after "@" replaces the real mid, here with one that no transceiver has. The error
    // text is compared letter by letter, so its spelling is part of the contract.
    QTest::newRow("unknown mid") << QStringList{"rtpTransceiverGetDirection@99"}
                                 << "Error: transcevier not found!";
}

void TestBridgeContract::transceiverRows() {
    QFETCH(QStringList, calls);
    QFETCH(QString, last);
    Shared s;
    QVERIFY(share(s));
    BridgePeer& host = s.pair->host;
    const QVariantList transceivers = listOf(host, "getTransceivers", "transceivers");
    // One shared track makes one transceiver, and the next check ties it to the sender that
    // addTrack returned.
    QCOMPARE(transceivers.size(), 1);
    const QVariantMap t = transceivers.first().toMap();
    QCOMPARE(t.value("sender").toMap().value("senderId").toString(), s.senderId);
    QVERIFY(!t.value("mid").toString().isEmpty());
    MethodResponse r;
    for (const QString& call : calls) {
        // "rtpTransceiverSetDirection:recvonly" splits into the method and its direction.
        // "rtpTransceiverGetDirection@99" has no colon, so it comes through whole and is split at
        // the "@" below.
        QString method = call.section(':', 0, 0);
        QString mid = t.value("mid").toString();
        if (method.contains('@')) {
            mid = method.section('@', 1);
            method = method.section('@', 0, 0);
        }
        QVariantMap args{{"transceiverId", mid}};
        if (call.contains(':'))
            args.insert("direction", call.section(':', 1));
        // Each call overwrites the answer of the one before, so only the last is judged. The order
        // within a row therefore matters, and the call that reads the result has to come last.
        r = host.client->call(method, PeerPair::withPc(host, args));
    }
    if (last.startsWith("Error")) {
        QCOMPARE(r.kind, MethodResponse::Kind::Error);
        QCOMPARE(r.message, last);
    } else {
        QVERIFY(PeerPair::ok(r));
        QCOMPARE(r.value.toMap().value("result").toString(), last);
    }
}

void TestBridgeContract::streamRowsAddAndRemoveSenders() {
    PeerPair p;
    QVERIFY(p.create());
    QString stream;
    const QString track = displayTrack(p.host, &stream);
    QVERIFY(!track.isEmpty());
    const MethodResponse missing =
        p.host.client->call("addStream", PeerPair::withPc(p.host, {{"streamId", "nope"}}));
    // A stream id that matches nothing gives an error, not a silent success.
    QCOMPARE(missing.code, QString("addStreamFailed"));
    QCOMPARE(missing.message, QString("Error: peerConnection or mediaStream not found!"));
    QVERIFY(PeerPair::ok(
        p.host.client->call("addStream", PeerPair::withPc(p.host, {{"streamId", stream}}))));
    // Adding the stream is enough to get a sender for its video track. addTrack was not called.
    QCOMPARE(firstSender(p.host).value("track").toMap().value("id").toString(), track);
    // A transceiver of a kind, without a track.
    const MethodResponse added = p.host.client->call(
        "addTransceiver",
        PeerPair::withPc(p.host, {{"mediaType", "audio"},
                                  {"transceiverInit", QVariantMap{{"direction", "recvonly"}}}}));
    QVERIFY(PeerPair::ok(added));
    QCOMPARE(added.value.toMap().value("direction").toString(), QString("recvonly"));
    // One for the stream's video and one for the audio just added.
    QCOMPARE(listOf(p.host, "getTransceivers", "transceivers").size(), 2);
    QVERIFY(PeerPair::ok(
        p.host.client->call("removeStream", PeerPair::withPc(p.host, {{"streamId", stream}}))));
    // The audio transceiver only receives and has no track, so it must not be listed as a sender
    // once the stream's own is gone.
    QVERIFY(listOf(p.host, "getSenders", "senders").isEmpty());
}

void TestBridgeContract::senderCapabilitiesRaiseTheH264Level() {
    MessengerLink link;
    // Nothing below names the plugin again, but it sits at the other end of the link and answers
    // the client, so it must live as long as the calls do.
    native::MediaBridgePlugin plugin(link.nativeEnd());
    BridgeClient client(link.appEnd());
    const QVariantList codecs = client.value("getRtpSenderCapabilities", {{"kind", "video"}})
                                    .toMap()
                                    .value("codecs")
                                    .toList();
    QStringList lines;
    for (const QVariant& c : codecs)
        if (c.toMap().value("mimeType") == "video/H264")
            lines.append(c.toMap().value("sdpFmtpLine").toString());
    // Exactly one H264 entry is expected, so there is no second entry that could state a different
    // level.
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains("profile-level-id=42e033"), qPrintable(lines.first()));
}

void TestBridgeContract::deviceChangesArePosted() {
    MessengerLink link;
    native::MediaBridgePlugin plugin(link.nativeEnd());
    BridgeClient client(link.appEnd());
    auto* global = client.listen("VelmoWebRTC.Event");
    QTest::qWait(500);  // the watch starts with the listen; what is there already is not news
    // The baseline is taken after the wait, and the check below asks for more than this number and
    // not for exactly one more, as a single plug may post several events.
    const int before = global->named("onDeviceChange").size();
    QString out;
    // A null sink is a new audio device for the sound server. pactl prints the number of the
    // loaded module, which `out` keeps for the unload.
    QVERIFY(microphone_.server().pactl(
        {"load-module", "module-null-sink", "sink_name=kelvo_test_plugged"}, &out));
    QVERIFY2(spinUntil([&] { return global->named("onDeviceChange").size() > before; }, 10000),
             qPrintable(out));
    // The printed number ends in a line break, hence the trim. Unloading leaves the shared sound
    // server as the case found it.
    QVERIFY(microphone_.server().pactl({"unload-module", out.trimmed()}));
}

void TestBridgeContract::sourceUpdatesReportChangesOnly() {
    // A screen of its own, so plugging and repainting touch nothing else.
    XorgDummyDisplay screen;
    if (!screen.start())
        QSKIP(qPrintable("no dummy Xorg: " + screen.error()));
    QVERIFY(screen.xrandr({"--output", "DUMMY0", "--mode", "1280x720", "--primary"}));
    XColourPainter painter(screen.displayName());
    QVERIFY(painter.isOpen());
    QVERIFY(painter.fill(QRect(0, 0, 1280, 720), QColor(200, 30, 30)));
    MessengerLink link;
    native::MediaBridgePlugin plugin(link.nativeEnd());
    // Set before the first listing, so that the sources come from this screen and not from the one
    // the other cases share.
    plugin.setDisplayName(screen.displayName());
    BridgeClient client(link.appEnd());
    auto* global = client.listen("VelmoWebRTC.Event");
    auto named = [&](const char* event) { return global->named(QString::fromLatin1(event)); };
    // Only screens are asked for, so the painter's window cannot add a source to the counts.
    const QVariantList types{"screen"};

    const QVariantList listed =
        client.value("getDesktopSources", {{"types", types}}).toMap().value("sources").toList();
    // One active monitor gives one source. Its id is kept to check that later events speak of the
    // same screen.
    QCOMPARE(listed.size(), 1);
    const QString id = listed.first().toMap().value("id").toString();
    // A fresh listing reports its sources as added, each with its picture.
    QVERIFY(spinUntil([&] { return named("desktopSourceAdded").size() == 1; }, 10000));
    const QImage first = QImage::fromData(
        named("desktopSourceAdded").first().toMap().value("thumbnail").toByteArray(), "TIFF");
    // The thumbnail is a quarter of 1280x720 on each side, so the shape is kept. Data that cannot
    // be read as TIFF gives an empty image and fails here too.
    QCOMPARE(first.size(), QSize(320, 180));

    // Nothing changed: an update reports nothing.
    QCOMPARE(client.value("updateDesktopSources", {{"types", types}}).toMap().value("result"),
             QVariant(true));
    QTest::qWait(300);
    // Counts events of every name, so the only one allowed is the "desktopSourceAdded" from the
    // listing.
    QCOMPARE(global->events.size(), 1);

    // A new picture: only that.
    QVERIFY(painter.fill(QRect(0, 0, 1280, 720), QColor(30, 30, 200)));
    QVERIFY(PeerPair::ok(client.call("updateDesktopSources", {{"types", types}})));
    QVERIFY(spinUntil([&] { return named("desktopSourceThumbnailChanged").size() == 1; }, 10000));
    const QVariantMap changed = named("desktopSourceThumbnailChanged").first().toMap();
    QCOMPARE(changed.value("id").toString(), id);
    const QImage blue = QImage::fromData(changed.value("thumbnail").toByteArray(), "TIFF");
    // (160, 90) is the middle of the 320x180 picture. The bounds leave room for small colour
    // shifts, yet the earlier red fill (200, 30, 30) would miss both of them.
    QVERIFY(qBlue(blue.pixel(160, 90)) > 150 && qRed(blue.pixel(160, 90)) < 80);

    // A monitor plugged in, then unplugged.
    QVERIFY(screen.xrandr({"--addmode", "DUMMY1", "1280x720"}));
    QVERIFY(screen.xrandr({"--output", "DUMMY1", "--mode", "1280x720", "--right-of", "DUMMY0"}));
    QVERIFY(PeerPair::ok(client.call("updateDesktopSources", {{"types", types}})));
    // The count includes the first listing, so two means that one more source was added. The new
    // one is the last in the record.
    QVERIFY(spinUntil([&] { return named("desktopSourceAdded").size() == 2; }, 10000));
    const QString plugged = named("desktopSourceAdded").last().toMap().value("id").toString();
    QVERIFY(plugged != id);
    QVERIFY(screen.xrandr({"--output", "DUMMY1", "--off"}));
    QVERIFY(PeerPair::ok(client.call("updateDesktopSources", {{"types", types}})));
    QVERIFY(spinUntil([&] { return named("desktopSourceRemoved").size() == 1; }, 10000));
    // The removal must name the monitor that was unplugged, not the one that stays.
    QCOMPARE(named("desktopSourceRemoved").first().toMap().value("id").toString(), plugged);
    // The first screen keeps its name while a second one comes and goes.
    QCOMPARE(named("desktopSourceNameChanged").size(), 0);
}

int main(int argc, char** argv) {
    // The whole run takes place inside the callback, so both bridges and their connections live in
    // the namespace made for this test. The number of failures from qExec is passed on as the exit
    // code.
    return runInNetworkNamespace(argc, argv, [](int c, char** v) {
        QCoreApplication app(c, v);
        TestBridgeContract test;
        return QTest::qExec(&test, c, v);
    });
}

#include "tst_bridge_contract.moc"
