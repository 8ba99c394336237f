// The media chains of a peer connection across a real webrtcbin pair in a network namespace:
// the codec chosen by codec preferences, live sender parameters (bit rate, scale, frame rate),
// removing a track, tracks across an ICE restart, a track that arrives before App listens and
// video that a renegotiation adds to a connection that began with a data channel alone.
// A screen the test starts for itself is captured as the sender's source.
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

#include "native/media_bridge/capture/x_displays.h"
#include "native/media_bridge/media_bridge_plugin.h"
#include "tests/native/media_bridge/peer_pair.h"
#include "tests/support/network_namespace.h"
#include "tests/support/x_colour_painter.h"
#include "tests/support/xorg_dummy_display.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

bool near(QRgb a, const QColor& b, int tolerance = 32) {
    return colourNear(a, b, tolerance);
}

// The rtpmap encoding names of the first video section of an SDP text.
QStringList videoEncodings(const QString& sdp) {
    QStringList names;
    bool inVideo = false;
    for (QString line : sdp.split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (line.startsWith(QLatin1String("m=")))
            inVideo = line.startsWith(QLatin1String("m=video"));
        else if (inVideo && line.startsWith(QLatin1String("a=rtpmap:")))
            names.append(line.section(QLatin1Char(' '), 1).section(QLatin1Char('/'), 0, 0));
    }
    return names;
}

// A value of the first report of that type that has the key, or -1.
double statValue(BridgePeer& peer, const QString& type, const QString& key) {
    const QVariantList stats =
        peer.client->value("getStats", PeerPair::withPc(peer, {})).toMap().value("stats").toList();
    for (const QVariant& s : stats) {
        const QVariantMap m = s.toMap();
        if (m.value("type").toString() == type && m.value("values").toMap().contains(key))
            return m.value("values").toMap().value(key).toDouble();
    }
    return -1.0;
}

QVariantList listOf(BridgePeer& peer, const QString& method, const QString& key) {
    return peer.client->value(method, PeerPair::withPc(peer, {})).toMap().value(key).toList();
}

QVariantMap encodingParameters(const QVariantMap& encoding) {
    return {{"encodings", QVariantList{encoding}}};
}

}  // namespace

class TestPeerMedia : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void codecCrossesTheLinkWithLiveParameters_data();
    void codecCrossesTheLinkWithLiveParameters();
    void codecPreferencesAreChecked_data();
    void codecPreferencesAreChecked();
    void maxFramerateLowersTheReceivedRate();
    void removeTrackStopsTheFramesAndForgetsTheSender();
    void framesKeepArrivingAfterAnIceRestart_data();
    void framesKeepArrivingAfterAnIceRestart();
    void trackBeforeListeningIsDeliveredOnListen();
    void videoAddedByARenegotiationReachesTheAnswerer();
    void reofferWithoutSsrcIsRefusedAndBothEndsLive();
    void firstOfferWithoutSsrcStillConnects();
    void statsOfATrackNobodyCarriesFail();

private:
    // Shares the main screen (painted `colour`) from the host; answers the sender's id.
    QString share(PeerPair& p, const QColor& colour, QString* trackId = nullptr);
    QString remoteTrackId(BridgePeer& viewer, int index = 0);
    QImage grab(BridgePeer& peer, const QString& trackId, const QString& file);
    quint64 decodedFrames(BridgePeer& viewer, const QString& trackId);

    QTemporaryDir dir_;
    XorgDummyDisplay display_;
    std::unique_ptr<XColourPainter> painter_;
    // Flickers a small corner of the shared screen: the capture sends only changes, and these
    // tests count frames of a screen that keeps changing.
    QTimer animator_;
    bool animated_white_ = false;
    QRect screen_;
};

void TestPeerMedia::initTestCase() {
    if (currentNetworkNamespace().isEmpty())
        QSKIP("needs a network namespace (run as root)");
    QVERIFY(dir_.isValid());
    // A screen of its own: no other test's window can cover what is painted on it.
    if (!display_.start())
        QSKIP(qPrintable("no dummy Xorg: " + display_.error()));
    QVERIFY2(display_.xrandr({"--output", "DUMMY0", "--mode", "1280x720", "--primary"}),
             qPrintable(display_.error()));
    painter_ = std::make_unique<XColourPainter>(display_.displayName());
    QVERIFY(painter_->isOpen());
    screen_ = native::mainMonitorArea(display_.displayName());
    QVERIFY(!screen_.isEmpty());
}

QString TestPeerMedia::share(PeerPair& p, const QColor& colour, QString* trackId) {
    if (!painter_->fill(screen_, colour) ||
        !painter_->fill(QRect(screen_.topLeft(), QSize(16, 16)), Qt::black))
        return {};
    if (!animator_.isActive()) {
        QObject::connect(&animator_, &QTimer::timeout, [this] {
            animated_white_ = !animated_white_;
            painter_->recolour(animated_white_ ? Qt::white : Qt::black);
        });
        animator_.start(25);
    }
    p.host.plugin->setDisplayName(display_.displayName());
    const MethodResponse stream = p.host.client->call(
        "getDisplayMedia", {{"constraints", QVariantMap{{"video", true}}}}, 15000);
    if (!PeerPair::ok(stream))
        return {};
    const QString track =
        stream.value.toMap().value("videoTracks").toList().value(0).toMap().value("id").toString();
    if (trackId)
        *trackId = track;
    const MethodResponse sender = p.host.client->call(
        "addTrack",
        PeerPair::withPc(p.host,
                         {{"trackId", track},
                          {"streamIds", QVariantList{stream.value.toMap().value("streamId")}}}));
    return PeerPair::ok(sender) ? sender.value.toMap().value("senderId").toString() : QString();
}

QString TestPeerMedia::remoteTrackId(BridgePeer& viewer, int index) {
    const QVariantList tracks = viewer.events->named("onTrack");
    return tracks.size() > index
               ? tracks.at(index).toMap().value("track").toMap().value("id").toString()
               : QString();
}

QImage TestPeerMedia::grab(BridgePeer& peer, const QString& trackId, const QString& file) {
    const QString path = dir_.filePath(file);
    QFile::remove(path);
    const MethodResponse r = peer.client->call(
        "captureFrame", {{"trackId", trackId}, {"peerConnectionId", peer.pcId}, {"path", path}},
        15000);
    return r.kind == MethodResponse::Kind::Value ? QImage(path) : QImage();
}

// The decoded-frame counter of the viewer's receiver of that track (the bridge's own count).
quint64 TestPeerMedia::decodedFrames(BridgePeer& viewer, const QString& trackId) {
    const QVariantList stats = viewer.client->value("getStats", PeerPair::withPc(viewer, {}))
                                   .toMap()
                                   .value("stats")
                                   .toList();
    for (const QVariant& s : stats) {
        const QVariantMap v = s.toMap().value("values").toMap();
        if (s.toMap().value("type").toString() == QLatin1String("inbound-rtp") &&
            v.value("trackIdentifier").toString() == trackId)
            return v.value("framesDecoded").toULongLong();
    }
    return 0;
}

void TestPeerMedia::codecCrossesTheLinkWithLiveParameters_data() {
    QTest::addColumn<QVariantList>("preferences");
    QTest::addColumn<QString>("codec");
    QTest::newRow("default is H.264") << QVariantList{} << QStringLiteral("H264");
    QTest::newRow("VP8 preferred")
        << QVariantList{QVariantMap{{"mimeType", "video/VP8"}, {"clockRate", 90000}},
                        QVariantMap{{"mimeType", "video/H264"},
                                    {"clockRate", 90000},
                                    {"sdpFmtpLine",
                                     "level-asymmetry-allowed=1;packetization-mode=1;"
                                     "profile-level-id=42e01f"}}}
        << QStringLiteral("VP8");
    QTest::newRow("H.264 preferred over VP8")
        << QVariantList{QVariantMap{{"mimeType", "video/H264"},
                                    {"sdpFmtpLine",
                                     "level-asymmetry-allowed=1;packetization-mode=1;"
                                     "profile-level-id=42e01f"}},
                        QVariantMap{{"mimeType", "video/VP8"}}}
        << QStringLiteral("H264");
}

void TestPeerMedia::codecCrossesTheLinkWithLiveParameters() {
    QFETCH(QVariantList, preferences);
    QFETCH(QString, codec);
    const QColor colour(240, 120, 10);
    PeerPair p;
    QVERIFY(p.create());
    const QString senderId = share(p, colour);
    QVERIFY(!senderId.isEmpty());
    if (!preferences.isEmpty()) {
        // Before the first offer the sender's transceiver has no mid yet.
        const QVariantList transceivers = listOf(p.host, "getTransceivers", "transceivers");
        QCOMPARE(transceivers.size(), 1);
        QCOMPARE(transceivers.first().toMap().value("transceiverId").toString(), QString());
        QVERIFY(PeerPair::ok(p.host.client->call(
            "setCodecPreferences",
            PeerPair::withPc(p.host, {{"transceiverId", ""}, {"codecs", preferences}}))));
    }
    const QVariantMap sender = listOf(p.host, "getSenders", "senders").value(0).toMap();
    QCOMPARE(sender.value("rtpParameters")
                 .toMap()
                 .value("codecs")
                 .toList()
                 .value(0)
                 .toMap()
                 .value("name"),
             QVariant(codec));

    QVERIFY(p.negotiate());
    QCOMPARE(videoEncodings(p.lastOffer.value("sdp").toString()), QStringList{codec});
    QCOMPARE(videoEncodings(p.lastAnswer.value("sdp").toString()), QStringList{codec});
    QVERIFY(p.bothConnected(20000));
    QVERIFY(spinUntil([&] { return !remoteTrackId(p.viewer).isEmpty(); }, 10000));
    const QString remoteId = remoteTrackId(p.viewer);
    QVERIFY(spinUntil([&] { return decodedFrames(p.viewer, remoteId) > 10; }, 15000));

    // Negotiated: the transceiver has its mid, and the codec can no longer change under the
    // peer's decoder (the same codec is still accepted).
    const QString mid =
        listOf(p.host, "getTransceivers", "transceivers").value(0).toMap().value("mid").toString();
    QVERIFY(!mid.isEmpty());
    const QString other =
        codec == QLatin1String("VP8") ? QStringLiteral("video/H264") : QStringLiteral("video/VP8");
    const QString fmtp = codec == QLatin1String("VP8")
                             ? QStringLiteral(
                                   "level-asymmetry-allowed=1;packetization-mode=1;"
                                   "profile-level-id=42e01f")
                             : QString();
    const MethodResponse change = p.host.client->call(
        "setCodecPreferences",
        PeerPair::withPc(
            p.host,
            {{"transceiverId", mid},
             {"codecs", QVariantList{QVariantMap{{"mimeType", other}, {"sdpFmtpLine", fmtp}}}}}));
    QCOMPARE(change.code, QString("SetCodecPreferencesError"));
    QCOMPARE(change.message, QString("The codec of a negotiated sender cannot change"));

    const QImage full = grab(p.viewer, remoteId, "full.png");
    QVERIFY(!full.isNull());
    QCOMPARE(full.size(), QSize(screen_.width() & ~1, screen_.height() & ~1));
    QVERIFY2(near(full.pixel(full.width() / 2, full.height() / 2), colour),
             qPrintable(describeColour(full.pixel(full.width() / 2, full.height() / 2))));

    // A lower bit rate and half the resolution, live, without a new negotiation.
    QVERIFY(PeerPair::ok(p.host.client->call(
        "rtpSenderSetParameters",
        PeerPair::withPc(p.host,
                         {{"rtpSenderId", senderId},
                          {"parameters", encodingParameters({{"maxBitrate", 800000},
                                                             {"scaleResolutionDownBy", 2.0}})}}))));
    QVERIFY(spinUntil(
        [&] {
            const QImage f = grab(p.viewer, remoteId, "half.png");
            return f.width() == full.width() / 2 && f.height() == full.height() / 2;
        },
        10000));
    const QImage half = grab(p.viewer, remoteId, "half.png");
    QVERIFY2(near(half.pixel(half.width() / 2, half.height() / 2), colour),
             qPrintable(describeColour(half.pixel(half.width() / 2, half.height() / 2))));
    const QVariantMap encoding = listOf(p.host, "getSenders", "senders")
                                     .value(0)
                                     .toMap()
                                     .value("rtpParameters")
                                     .toMap()
                                     .value("encodings")
                                     .toList()
                                     .value(0)
                                     .toMap();
    QCOMPARE(encoding.value("maxBitrate").toInt(), 800000);
    QCOMPARE(encoding.value("scaleResolutionDownBy").toDouble(), 2.0);
    // Frames keep coming after the changes.
    const quint64 before = decodedFrames(p.viewer, remoteId);
    QVERIFY(spinUntil([&] { return decodedFrames(p.viewer, remoteId) > before + 10; }, 10000));
}

void TestPeerMedia::codecPreferencesAreChecked_data() {
    QTest::addColumn<bool>("knownConnection");
    QTest::addColumn<QString>("transceiverId");
    QTest::addColumn<QVariantList>("codecs");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    const QVariantList vp8{QVariantMap{{"mimeType", "video/VP8"}}};
    QTest::newRow("unknown connection")
        << false << QString() << vp8 << QStringLiteral("transceiverSetCodecPreferencesFailed")
        << QStringLiteral("Error: peerConnection not found!");
    QTest::newRow("unknown transceiver") << true << QStringLiteral("7") << vp8
                                         << QStringLiteral("transceiverSetCodecPreferencesFailed")
                                         << QStringLiteral("Error: transcevier not found!");
    QTest::newRow("audio codec for a video sender")
        << true << QString()
        << QVariantList{QVariantMap{{"mimeType", "audio/opus"},
                                    {"sdpFmtpLine", "minptime=10;useinbandfec=1"}}}
        << QStringLiteral("SetCodecPreferencesError")
        << QStringLiteral("A video sender cannot use OPUS");
    // Unmatched entries are skipped: H.264 without its format parameters matches no capability,
    // so the list is empty and the sender keeps its default.
    QTest::newRow("unmatched entries skipped")
        << true << QString()
        << QVariantList{QVariantMap{{"mimeType", "video/H264"}}, QVariantMap{{"mimeType", "VP8"}},
                        QVariantMap{{"mimeType", "video/AV1"}}}
        << QString() << QString();
}

void TestPeerMedia::codecPreferencesAreChecked() {
    QFETCH(bool, knownConnection);
    QFETCH(QString, transceiverId);
    QFETCH(QVariantList, codecs);
    QFETCH(QString, code);
    QFETCH(QString, message);
    PeerPair p;
    QVERIFY(p.create());
    QVERIFY(!share(p, QColor(10, 10, 200)).isEmpty());
    const MethodResponse r = p.host.client->call(
        "setCodecPreferences",
        {{"peerConnectionId", knownConnection ? p.host.pcId : QStringLiteral("nope")},
         {"transceiverId", transceiverId},
         {"codecs", codecs}});
    if (code.isEmpty()) {
        QVERIFY(PeerPair::ok(r));
    } else {
        QCOMPARE(r.code, code);
        QCOMPARE(r.message, message);
    }
    // Whatever happened, the sender still sends H.264.
    QCOMPARE(listOf(p.host, "getSenders", "senders")
                 .value(0)
                 .toMap()
                 .value("rtpParameters")
                 .toMap()
                 .value("codecs")
                 .toList()
                 .value(0)
                 .toMap()
                 .value("name")
                 .toString(),
             QString("H264"));
}

void TestPeerMedia::maxFramerateLowersTheReceivedRate() {
    PeerPair p;
    QVERIFY(p.create());
    const QString senderId = share(p, QColor(30, 160, 90));
    QVERIFY(!senderId.isEmpty());
    QVERIFY(p.negotiate());
    QVERIFY(p.bothConnected(20000));
    QVERIFY(spinUntil([&] { return !remoteTrackId(p.viewer).isEmpty(); }, 10000));
    const QString remoteId = remoteTrackId(p.viewer);
    QVERIFY(spinUntil([&] { return decodedFrames(p.viewer, remoteId) > 10; }, 15000));

    // Frames counted over the same window before and after the cap.
    constexpr int kWindowMs = 3000;
    auto countOverWindow = [&] {
        const quint64 start = decodedFrames(p.viewer, remoteId);
        QTest::qWait(kWindowMs);
        return decodedFrames(p.viewer, remoteId) - start;
    };
    const quint64 unrestricted = countOverWindow();
    QVERIFY2(unrestricted >= 30, qPrintable(QString::number(unrestricted)));

    QVERIFY(PeerPair::ok(p.host.client->call(
        "rtpSenderSetParameters",
        PeerPair::withPc(p.host, {{"rtpSenderId", senderId},
                                  {"parameters", encodingParameters({{"maxFramerate", 10}})}}))));
    QTest::qWait(1000);  // the change settles (a key frame, the caps)
    const quint64 capped = countOverWindow();
    qInfo("frames in %d ms: %llu unrestricted, %llu at 10 fps", kWindowMs,
          static_cast<unsigned long long>(unrestricted), static_cast<unsigned long long>(capped));
    QVERIFY2(capped > 0, "frames stopped instead of slowing down");
    QVERIFY2(
        capped * 10 <= unrestricted * 6,
        qPrintable(QStringLiteral("%1 frames capped against %2").arg(capped).arg(unrestricted)));
    QCOMPARE(listOf(p.host, "getSenders", "senders")
                 .value(0)
                 .toMap()
                 .value("rtpParameters")
                 .toMap()
                 .value("encodings")
                 .toList()
                 .value(0)
                 .toMap()
                 .value("maxFramerate")
                 .toInt(),
             10);

    // Raising the cap again brings the rate back.
    QVERIFY(PeerPair::ok(p.host.client->call(
        "rtpSenderSetParameters",
        PeerPair::withPc(p.host, {{"rtpSenderId", senderId},
                                  {"parameters", encodingParameters({{"maxFramerate", 60}})}}))));
    QTest::qWait(1000);
    const quint64 raised = countOverWindow();
    QVERIFY2(
        raised * 10 > unrestricted * 6,
        qPrintable(
            QStringLiteral("%1 frames after raising against %2").arg(raised).arg(unrestricted)));

    // A rate below one frame per second is refused, not applied.
    const MethodResponse refused = p.host.client->call(
        "rtpSenderSetParameters",
        PeerPair::withPc(p.host, {{"rtpSenderId", senderId},
                                  {"parameters", encodingParameters({{"maxFramerate", 0}})}}));
    QCOMPARE(refused.kind, MethodResponse::Kind::Error);
}

void TestPeerMedia::removeTrackStopsTheFramesAndForgetsTheSender() {
    PeerPair p;
    QVERIFY(p.create());
    const QString senderId = share(p, QColor(200, 200, 20));
    QVERIFY(!senderId.isEmpty());
    QVERIFY(p.negotiate());
    QVERIFY(p.bothConnected(20000));
    QVERIFY(spinUntil([&] { return !remoteTrackId(p.viewer).isEmpty(); }, 10000));
    const QString remoteId = remoteTrackId(p.viewer);
    QVERIFY(spinUntil([&] { return decodedFrames(p.viewer, remoteId) > 10; }, 15000));

    const MethodResponse removed =
        p.host.client->call("removeTrack", PeerPair::withPc(p.host, {{"senderId", senderId}}));
    QVERIFY(PeerPair::ok(removed));
    QCOMPARE(removed.value.toMap().value("result").toBool(), true);
    QVERIFY(listOf(p.host, "getSenders", "senders").isEmpty());
    // The transceiver stays, inactive and without a sender, as the engine keeps it.
    const QVariantList transceivers = listOf(p.host, "getTransceivers", "transceivers");
    QCOMPARE(transceivers.size(), 1);
    QCOMPARE(transceivers.first().toMap().value("direction").toString(), QString("inactive"));
    QVERIFY(transceivers.first().toMap().value("sender").toMap().isEmpty());
    // The host no longer counts sent frames for it.
    QCOMPARE(statValue(p.host, "outbound-rtp", "framesSent"), -1.0);

    // What was in flight drains; after that no frame reaches the viewer.
    QTest::qWait(1000);
    const quint64 settled = decodedFrames(p.viewer, remoteId);
    QTest::qWait(2000);
    QCOMPARE(decodedFrames(p.viewer, remoteId), settled);

    // The next negotiation tells the viewer, whose track ends.
    QCOMPARE(listOf(p.viewer, "getReceivers", "receivers")
                 .value(0)
                 .toMap()
                 .value("track")
                 .toMap()
                 .value("readyState")
                 .toString(),
             QString("live"));
    QVERIFY(p.negotiate());
    QCOMPARE(listOf(p.viewer, "getReceivers", "receivers")
                 .value(0)
                 .toMap()
                 .value("track")
                 .toMap()
                 .value("readyState")
                 .toString(),
             QString("ended"));

    const MethodResponse again =
        p.host.client->call("removeTrack", PeerPair::withPc(p.host, {{"senderId", senderId}}));
    QCOMPARE(again.message, QString("Error: sender not found!"));
    // The connection itself lives on.
    QCOMPARE(p.host.state(), QString("connected"));
}

void TestPeerMedia::framesKeepArrivingAfterAnIceRestart_data() {
    QTest::addColumn<QString>("codec");
    QTest::newRow("H.264") << QStringLiteral("H264");
    QTest::newRow("VP8") << QStringLiteral("VP8");
}

void TestPeerMedia::framesKeepArrivingAfterAnIceRestart() {
    QFETCH(QString, codec);
    const QColor colour(120, 40, 220);
    PeerPair p;
    QVERIFY(p.create());
    QVERIFY(!share(p, colour).isEmpty());
    if (codec == QLatin1String("VP8"))
        QVERIFY(PeerPair::ok(p.host.client->call(
            "setCodecPreferences",
            PeerPair::withPc(p.host,
                             {{"transceiverId", ""},
                              {"codecs", QVariantList{QVariantMap{{"mimeType", "video/VP8"}}}}}))));
    QVERIFY(p.negotiate());
    QVERIFY(p.bothConnected(20000));
    QVERIFY(spinUntil([&] { return !remoteTrackId(p.viewer).isEmpty(); }, 10000));
    QVERIFY(
        spinUntil([&] { return decodedFrames(p.viewer, remoteTrackId(p.viewer)) > 10; }, 15000));
    // The flickering corner changes the screen 40 times a second and the capture runs at 30, so
    // three seconds bring far more frames than the three keep-alives of a still screen, even when
    // a loaded machine encodes VP8 at a fifth of the rate.
    constexpr int kWindowMs = 3000;
    constexpr quint64 kAtLeast = 8;
    auto countOverWindow = [&](const QString& track) {
        const quint64 start = decodedFrames(p.viewer, track);
        QTest::qWait(kWindowMs);
        return decodedFrames(p.viewer, track) - start;
    };
    const quint64 beforeRestart = countOverWindow(remoteTrackId(p.viewer));
    // A machine starved of CPU can leave the software VP8 encoder below the floor before the
    // restart: there is then no rate to keep, and the row says so with its figures.
    if (codec == QLatin1String("VP8") && beforeRestart < kAtLeast)
        QSKIP(qPrintable(QStringLiteral("VP8 encoded %1 frames in %2 ms before the restart (at "
                                        "least %3 needed to compare): the machine is too loaded")
                             .arg(beforeRestart)
                             .arg(kWindowMs)
                             .arg(kAtLeast)));
    QVERIFY2(beforeRestart >= kAtLeast, qPrintable(QString::number(beforeRestart)));
    const QString ufrag = native::iceUfragOf(p.lastOffer.value("sdp").toString());

    QVERIFY(PeerPair::ok(p.host.client->call("restartIce", PeerPair::withPc(p.host, {}))));
    QVERIFY(p.negotiate());
    QVERIFY(native::iceUfragOf(p.lastOffer.value("sdp").toString()) != ufrag);
    // The rebuilt sender keeps its codec.
    QCOMPARE(videoEncodings(p.lastOffer.value("sdp").toString()), QStringList{codec});
    QVERIFY(p.bothConnected(20000));
    // The rebuilt transport announces the picture again as a new remote track.
    QVERIFY(spinUntil([&] { return !remoteTrackId(p.viewer, 1).isEmpty(); }, 15000));
    const QString after = remoteTrackId(p.viewer, 1);
    QVERIFY(after != remoteTrackId(p.viewer, 0));
    QVERIFY(spinUntil([&] { return decodedFrames(p.viewer, after) > 10; }, 15000));
    // At the source's rate again, not at the keep-alive's.
    const quint64 afterRestart = countOverWindow(after);
    qInfo("frames in %d ms: %llu before the restart, %llu after", kWindowMs,
          static_cast<unsigned long long>(beforeRestart),
          static_cast<unsigned long long>(afterRestart));
    QVERIFY2(afterRestart >= kAtLeast,
             qPrintable(QStringLiteral("%1 frames in %2 ms after the restart, %3 before")
                            .arg(afterRestart)
                            .arg(kWindowMs)
                            .arg(beforeRestart)));
    QCOMPARE(listOf(p.host, "getSenders", "senders").size(), 1);
    const QVariantList receivers = listOf(p.viewer, "getReceivers", "receivers");
    QCOMPARE(receivers.size(), 1);
    QCOMPARE(receivers.first().toMap().value("track").toMap().value("id").toString(), after);
    const QImage frame = grab(p.viewer, after, "restarted.png");
    QVERIFY(!frame.isNull());
    QVERIFY2(near(frame.pixel(frame.width() / 2, frame.height() / 2), colour),
             qPrintable(describeColour(frame.pixel(frame.width() / 2, frame.height() / 2))));
}

void TestPeerMedia::trackBeforeListeningIsDeliveredOnListen() {
    PeerPair p;
    QVERIFY(p.create());
    QVERIFY(!share(p, QColor(250, 250, 250)).isEmpty());
    // The viewer stops listening before anything is negotiated, so the track arrives unheard.
    // (Its own candidates go unheard too; the host learns the viewer's address from its checks.)
    p.viewer.events->subscription->cancel();
    QVERIFY(p.negotiate());
    QVERIFY(spinUntil([&] { return p.host.state() == QLatin1String("connected"); }, 20000));
    QVERIFY(
        spinUntil([&] { return !listOf(p.viewer, "getReceivers", "receivers").isEmpty(); }, 15000));
    const QString registered = listOf(p.viewer, "getReceivers", "receivers")
                                   .first()
                                   .toMap()
                                   .value("track")
                                   .toMap()
                                   .value("id")
                                   .toString();
    QVERIFY(p.viewer.events->named("onTrack").isEmpty());
    // Registered all along: its frames can be captured before anyone listens.
    QVERIFY(spinUntil([&] { return decodedFrames(p.viewer, registered) > 5; }, 15000));

    BridgeClient::Recorder* late =
        p.viewer.client->listen(QStringLiteral("VelmoWebRTC/peerConnectionEvent") + p.viewer.pcId);
    QVERIFY(spinUntil([&] { return !late->named("onTrack").isEmpty(); }, 5000));
    QCOMPARE(late->named("onTrack").size(), 1);
    const QVariantMap onTrack = late->named("onTrack").first().toMap();
    QCOMPARE(onTrack.value("track").toMap().value("id").toString(), registered);
    QCOMPARE(onTrack.value("track").toMap().value("kind").toString(), QString("video"));
    QCOMPARE(onTrack.value("streams").toList().value(0).toMap().value("ownerTag").toString(),
             p.viewer.pcId);
    // Delivered once: listening again does not repeat it.
    late->subscription->cancel();
    BridgeClient::Recorder* again =
        p.viewer.client->listen(QStringLiteral("VelmoWebRTC/peerConnectionEvent") + p.viewer.pcId);
    QTest::qWait(300);
    QVERIFY(again->named("onTrack").isEmpty());
}

// The session's order: the first offer carries the main data channel alone; a later offer adds
// the screen. The answering engine must take the new section's packets, even those that reach it
// before it has applied the offer that announces them.
void TestPeerMedia::videoAddedByARenegotiationReachesTheAnswerer() {
    const QColor colour(30, 180, 90);
    ConnectedPair c;
    QVERIFY(c.connect());
    PeerPair& p = *c.pair;
    QVERIFY(videoEncodings(p.lastOffer.value("sdp").toString()).isEmpty());

    QVERIFY(!share(p, colour).isEmpty());
    QVERIFY(p.negotiate());
    QCOMPARE(videoEncodings(p.lastOffer.value("sdp").toString()), QStringList{"H264"});
    // The new section names its stream, which is how the answering engine finds it in the bundle.
    QVERIFY(p.lastOffer.value("sdp").toString().contains(QLatin1String("a=ssrc:")));
    QVERIFY(spinUntil([&] { return !remoteTrackId(p.viewer).isEmpty(); }, 15000));
    const QString track = remoteTrackId(p.viewer);
    QVERIFY(spinUntil([&] { return decodedFrames(p.viewer, track) > 10; }, 15000));
    const QImage frame = grab(p.viewer, track, "renegotiated.png");
    QVERIFY(!frame.isNull());
    QVERIFY2(near(frame.pixel(frame.width() / 2, frame.height() / 2), colour),
             qPrintable(describeColour(frame.pixel(frame.width() / 2, frame.height() / 2))));
    // The main channel carries on across the renegotiation.
    QVERIFY(PeerPair::ok(c.send(true, "text", "after")));
    QVERIFY(spinUntil(
        [&] {
            return c.viewerChannelEvents->has("dataChannelReceiveMessage", "data",
                                              QStringLiteral("after"));
        },
        5000));
}

// A peer whose re-offer adds video without naming its stream ("a=ssrc"): the answering engine
// would take that stream for the bundle's first section, the data channel, and fall over. The
// bridge refuses the description; both ends stay up and the channel still carries messages.
void TestPeerMedia::reofferWithoutSsrcIsRefusedAndBothEndsLive() {
    ConnectedPair c;
    QVERIFY(c.connect());
    PeerPair& p = *c.pair;
    QVERIFY(!share(p, QColor(200, 40, 40)).isEmpty());
    p.rewriteOffer = [](QVariantMap& offer) {
        QStringList kept;
        for (const QString& line : offer.value("sdp").toString().split(QStringLiteral("\r\n")))
            if (!line.startsWith(QLatin1String("a=ssrc")))
                kept.append(line);
        offer.insert("sdp", kept.join(QStringLiteral("\r\n")));
    };
    const MethodResponse offer = p.host.client->call(
        "createOffer", PeerPair::withPc(p.host, {{"constraints", QVariantMap{}}}));
    QVERIFY(PeerPair::ok(offer));
    QVERIFY(offer.value.toMap().value("sdp").toString().contains("a=ssrc:"));
    QVERIFY(PeerPair::ok(p.host.client->call(
        "setLocalDescription", PeerPair::withPc(p.host, {{"description", offer.value}}))));
    QVariantMap stripped = offer.value.toMap();
    p.rewriteOffer(stripped);
    QVERIFY(!stripped.value("sdp").toString().contains("a=ssrc"));
    const MethodResponse refused = p.viewer.client->call(
        "setRemoteDescription", PeerPair::withPc(p.viewer, {{"description", stripped}}));
    if (refused.kind == MethodResponse::Kind::Value) {
        // What the engine makes of it once the video flows.
        const MethodResponse answer = p.viewer.client->call(
            "createAnswer", PeerPair::withPc(p.viewer, {{"constraints", QVariantMap{}}}));
        QVERIFY(PeerPair::ok(answer));
        QVERIFY(PeerPair::ok(p.viewer.client->call(
            "setLocalDescription", PeerPair::withPc(p.viewer, {{"description", answer.value}}))));
        QVERIFY(PeerPair::ok(p.host.client->call(
            "setRemoteDescription", PeerPair::withPc(p.host, {{"description", answer.value}}))));
        QTest::qWait(4000);
        QFAIL("the description was taken");
    }
    QCOMPARE(int(refused.kind), int(MethodResponse::Kind::Error));
    QCOMPARE(refused.code, QString("SetRemoteDescriptionFailed"));
    QVERIFY2(refused.message.startsWith("Error ") && refused.message.size() > 6,
             qPrintable(refused.message));
    // The host's video goes out meanwhile; the viewer keeps its old description and its link.
    QTest::qWait(1500);
    QCOMPARE(p.viewer.client->value("getSignalingState", PeerPair::withPc(p.viewer, {}))
                 .toMap()
                 .value("state")
                 .toString(),
             QString("stable"));
    QVERIFY(p.viewer.events->named("onTrack").isEmpty());
    QVERIFY(PeerPair::ok(c.send(true, "text", "still here")));
    QVERIFY(spinUntil(
        [&] {
            return c.viewerChannelEvents->has("dataChannelReceiveMessage", "data",
                                              QStringLiteral("still here"));
        },
        5000));
    QVERIFY(PeerPair::ok(c.send(false, "text", "and here")));
    QVERIFY(spinUntil(
        [&] {
            return c.hostChannelEvents->has("dataChannelReceiveMessage", "data",
                                            QStringLiteral("and here"));
        },
        5000));
}

// A first offer whose video leads the bundle needs no "a=ssrc": the answering engine places the
// stream on that section itself. The check lets it through and the picture arrives.
void TestPeerMedia::firstOfferWithoutSsrcStillConnects() {
    const QColor colour(200, 160, 20);
    PeerPair p;
    QVERIFY(p.create());
    QVERIFY(!share(p, colour).isEmpty());
    p.rewriteOffer = [](QVariantMap& offer) {
        QStringList kept;
        for (const QString& line : offer.value("sdp").toString().split(QStringLiteral("\r\n")))
            if (!line.startsWith(QLatin1String("a=ssrc")))
                kept.append(line);
        offer.insert("sdp", kept.join(QStringLiteral("\r\n")));
    };
    QVERIFY(p.negotiate());
    // The offer as made named the stream; the viewer got it without.
    QVERIFY(p.lastOffer.value("sdp").toString().contains("a=ssrc:"));
    QVERIFY(p.bothConnected(20000));
    QVERIFY(spinUntil([&] { return !remoteTrackId(p.viewer).isEmpty(); }, 15000));
    const QString track = remoteTrackId(p.viewer);
    QVERIFY(spinUntil([&] { return decodedFrames(p.viewer, track) > 10; }, 15000));
}

// A track's reports exist only where a sender sends it or a receiver receives it: a capture
// that no sender carries has none, and neither has an id that names nothing.
void TestPeerMedia::statsOfATrackNobodyCarriesFail() {
    ConnectedPair c;
    QVERIFY(c.connect());
    PeerPair& p = *c.pair;
    QString sent;
    QVERIFY(!share(p, QColor(40, 40, 200), &sent).isEmpty());
    QVERIFY(p.negotiate());
    QVERIFY(spinUntil([&] { return !remoteTrackId(p.viewer).isEmpty(); }, 15000));
    const MethodResponse spare = p.host.client->call(
        "getDisplayMedia", {{"constraints", QVariantMap{{"video", true}}}}, 15000);
    QVERIFY(PeerPair::ok(spare));
    const QString unsent =
        spare.value.toMap().value("videoTracks").toList().value(0).toMap().value("id").toString();
    QVERIFY(!unsent.isEmpty() && unsent != sent);
    auto stats = [](BridgePeer& peer, const QString& trackId) {
        return peer.client->call("getStats", PeerPair::withPc(peer, {{"trackId", trackId}}));
    };
    QVERIFY(PeerPair::ok(stats(p.host, sent)));
    QVERIFY(PeerPair::ok(stats(p.viewer, remoteTrackId(p.viewer))));
    for (const QString& id : {unsent, QString("nope")}) {
        const MethodResponse r = stats(p.host, id);
        QCOMPARE(int(r.kind), int(MethodResponse::Kind::Error));
        QCOMPARE(r.code, QString("GetStatsFailed"));
        QCOMPARE(r.message, QString("Error "));
    }
    // The viewer's connection carries no track of the host's by the host's capture id.
    QCOMPARE(stats(p.viewer, unsent).code, QString("GetStatsFailed"));
}

int main(int argc, char** argv) {
    return runInNetworkNamespace(argc, argv, [](int c, char** v) {
        QGuiApplication app(c, v);
        TestPeerMedia test;
        return QTest::qExec(&test, c, v);
    });
}

#include "tst_peer_media.moc"
