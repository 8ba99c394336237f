// Two real webrtcbin peers through two bridges, inside a network namespace this test makes.
#include <QtTest>

#include "tests/native/media_bridge/peer_pair.h"
#include "tests/support/network_namespace.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

// Used for each channel labelled "kelvo". With negotiated false the viewer creates nothing itself
// and learns of the channel through didOpenDataChannel; connectPair insists that the id reported
// there is 0.
const QVariantMap kMainChannelDict{
    {"ordered", true}, {"protocol", "sctp"}, {"negotiated", false}, {"id", 0}};

// Returns the first fingerprint line of an SDP, or an empty string when there is none. Splitting
// on LF and trimming removes the CR that SDP line ends carry, so lines from two offers can be
// compared directly.
QString fingerprintOf(const QString& sdp) {
    for (const QString& line : sdp.split('\n'))
        if (line.trimmed().startsWith("a=fingerprint:"))
            return line.trimmed();
    return {};
}

// Makes repeatable test bytes that depend on both position and seed. With seed 1, byte 0 is 7,
// byte 1 is 38, and byte 9 is 286 & 0xff = 30. Seeds 0 to 7 start at different values (0, 7, up to
// 49), so swapped messages do not compare equal.
QByteArray pattern(int size, int seed) {
    // Leaving the buffer uninitialized is fine only because the loop below writes every byte.
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        b[i] = static_cast<char>((i * 31 + seed * 7) & 0xff);
    return b;
}

}  // namespace

class TestPeerLink : public QObject {
    Q_OBJECT
private slots:
    void init();
    void connectsAndCarriesOrderedTextAndBinary();
    void messagesSentBeforeListenArriveFirstAndInOrder();
    void refusedSendIsReportedAsFailure();
    void statsNameTheSelectedPairAndItsRoundTrip();
    void dataChannelStatsCountRisingBytes();
    void closeReportsClosedAndKeepsAnswering();
    void cutLinkFailsAndIceRestartRecovers();
    void cutRightAfterTheChannelOpensIsNoticed();
    void channelMadeOnAnOpenAssociationReportsOpen_data();
    void channelMadeOnAnOpenAssociationReportsOpen();
    void turnOnlyConfigurationConnectsThroughTheRelay();

private:
    // What connectPair hands back to a test. The pair must outlive all use of the ids and
    // recorders, since they belong to its two clients. The recorders are plain pointers and are
    // not deleted here; viewerChannelEvents stays null when connectPair was told not to listen on
    // the viewer.
    struct Connected {
        std::unique_ptr<PeerPair> pair;
        QString hostChannel;
        QString viewerChannel;
        BridgeClient::Recorder* hostChannelEvents = nullptr;
        BridgeClient::Recorder* viewerChannelEvents = nullptr;
    };
    // Creates, negotiates and connects a pair with the "kelvo" channel open on both ends. When
    // listenOnViewer is false the viewer's channel is left without a listener.
    bool connectPair(Connected& c, bool listenOnViewer = true);
};

void TestPeerLink::init() {
    // Qt Test runs init before each test function, and a skip here skips that function. This also
    // keeps the nft rules of the link-cutting tests from being applied outside a test namespace.
    if (currentNetworkNamespace().isEmpty())
        QSKIP("needs a network namespace (run as root)");
}

// Stops at the first step that fails and returns false, leaving c partly filled, so callers check
// the result before touching any member. The order matters: create the channel, listen on the
// host, negotiate, wait for both connections, then pick up the viewer's channel.
bool TestPeerLink::connectPair(Connected& c, bool listenOnViewer) {
    c.pair = std::make_unique<PeerPair>();
    PeerPair& p = *c.pair;
    if (!p.create())
        return false;
    // The channel has to exist before negotiate(), because webrtcbin puts a data section into the
    // offer only when there is a channel to carry.
    const MethodResponse dc = p.host.client->call(
        "createDataChannel",
        PeerPair::withPc(p.host, {{"label", "kelvo"}, {"dataChannelDict", kMainChannelDict}}));
    if (!PeerPair::ok(dc))
        return false;
    const QVariantMap dcMap = dc.value.toMap();
    // webrtcbin gives the stream id only once the transport's DTLS role is known.
    const qint64 createdId = dcMap.value("id").toLongLong();
    // Both answers are legitimate at this point: 0 is the requested id, -1 means not assigned yet.
    // Once the viewer reports the channel, further down, only 0 is accepted.
    if (dcMap.value("label").toString() != "kelvo" || (createdId != 0 && createdId != -1)) {
        qWarning("unexpected createDataChannel answer: %s %lld",
                 qPrintable(dcMap.value("label").toString()), dcMap.value("id").toLongLong());
        return false;
    }
    c.hostChannel = dcMap.value("velmoId").toString();
    // The host starts listening before negotiation, so the "open" notice awaited at the end of
    // this method is recorded whenever it comes. The topic is the fixed prefix followed by the
    // connection id and the channel id, with no separator.
    c.hostChannelEvents =
        p.host.client->listen("VelmoWebRTC/dataChannelEvent" + p.host.pcId + c.hostChannel);
    if (!p.negotiate())
        return false;
    if (!p.bothConnected(20000)) {
        qWarning("not connected: host %s viewer %s", qPrintable(p.host.state()),
                 qPrintable(p.viewer.state()));
        return false;
    }
    // A connected peer does not yet imply an announced channel, so this is a separate wait. The
    // event also supplies the viewer's own id for the channel, which is needed to listen or send
    // from that side.
    if (!spinUntil([&] { return p.viewer.events->has("didOpenDataChannel"); }, 10000))
        return false;
    const QVariantMap opened = p.viewer.events->named("didOpenDataChannel").first().toMap();
    if (opened.value("label").toString() != "kelvo" || opened.value("id").toLongLong() != 0) {
        qWarning("unexpected didOpenDataChannel %s %lld",
                 qPrintable(opened.value("label").toString()), opened.value("id").toLongLong());
        return false;
    }
    c.viewerChannel = opened.value("velmoId").toString();
    if (listenOnViewer)
        c.viewerChannelEvents = p.viewer.client->listen("VelmoWebRTC/dataChannelEvent" +
                                                        p.viewer.pcId + c.viewerChannel);
    // The viewer's end is already known from didOpenDataChannel, so only the host's end remains to
    // be confirmed before a test may send.
    return spinUntil(
        [&] { return c.hostChannelEvents->has("dataChannelStateChanged", "state", "open"); },
        10000);
}

void TestPeerLink::connectsAndCarriesOrderedTextAndBinary() {
    Connected c;
    QVERIFY(connectPair(c));
    PeerPair& p = *c.pair;
    // 36 is the length of a UUID in text form: 32 hex digits plus 4 hyphens. Comparing with
    // toUpper() proves that no lower-case letter is present.
    QCOMPARE(c.hostChannel.size(), 36);
    QCOMPARE(c.hostChannel, c.hostChannel.toUpper());
    QCOMPARE(p.host.pcId, p.host.pcId.toUpper());
    QVERIFY(p.candidatesSeen > 0);

    // 1,000 ordered text messages from the host.
    for (int i = 0; i < 1000; ++i) {
        // The answers are not checked one by one; a lost message shows up below as a timeout or a
        // wrong count. The check mark is outside ASCII, so the text must also survive its encoding
        // on the way.
        p.host.client->call("dataChannelSend",
                            PeerPair::withPc(p.host, {{"dataChannelId", c.hostChannel},
                                                      {"type", "text"},
                                                      {"data", QStringLiteral("m%1 ✓").arg(i)}}));
    }
    // Waiting for "at least" 1,000 lets the exact comparison that follows report a surplus,
    // instead of the wait timing out on it.
    QVERIFY(spinUntil(
        [&] { return c.viewerChannelEvents->named("dataChannelReceiveMessage").size() >= 1000; },
        30000));
    const QVariantList texts = c.viewerChannelEvents->named("dataChannelReceiveMessage");
    QCOMPARE(texts.size(), 1000);
    for (int i = 0; i < 1000; ++i) {
        // The index doubles as the expected sequence number, so a single swapped, repeated or
        // missing message makes the comparison fail at that position.
        const QVariantMap m = texts[i].toMap();
        QCOMPARE(m.value("type").toString(), QString("text"));
        QCOMPARE(m.value("data").toString(), QStringLiteral("m%1 ✓").arg(i));
        QCOMPARE(m.value("id").toLongLong(), 0);
    }

    // 64 KiB binary messages from the viewer, intact.
    for (int i = 0; i < 8; ++i) {
        // 65536 bytes is a size that must be accepted; refusedSendIsReportedAsFailure covers the
        // other side of the limit with 65537. The loop index seeds the pattern, so each message
        // has its own content.
        const MethodResponse r = p.viewer.client->call(
            "dataChannelSend", PeerPair::withPc(p.viewer, {{"dataChannelId", c.viewerChannel},
                                                           {"type", "binary"},
                                                           {"data", pattern(65536, i)}}));
        QVERIFY2(r.kind == MethodResponse::Kind::Value, qPrintable(r.message));
    }
    QVERIFY(spinUntil(
        [&] { return c.hostChannelEvents->named("dataChannelReceiveMessage").size() >= 8; },
        30000));
    const QVariantList bins = c.hostChannelEvents->named("dataChannelReceiveMessage");
    for (int i = 0; i < 8; ++i) {
        const QVariantMap m = bins[i].toMap();
        QCOMPARE(m.value("type").toString(), QString("binary"));
        // The expected bytes are generated again from the same seed, which checks content, length
        // and order together without keeping the sent buffers.
        QVERIFY(m.value("data").toByteArray() == pattern(65536, i));
    }

    // Only the presence of the key is checked. The amount depends on how far the transport has
    // drained, so a fixed number would make the test depend on timing.
    const QVariantMap buffered =
        p.host.client
            ->value("dataChannelGetBufferedAmount",
                    PeerPair::withPc(p.host, {{"dataChannelId", c.hostChannel}}))
            .toMap();
    QVERIFY(buffered.contains("bufferedAmount"));
    QCOMPARE(p.host.client->value("getConnectionState", PeerPair::withPc(p.host, {}))
                 .toMap()
                 .value("state")
                 .toString(),
             QString("connected"));
}

void TestPeerLink::messagesSentBeforeListenArriveFirstAndInOrder() {
    Connected c;
    // No listener on the viewer here, so c.viewerChannelEvents is null and this test must use its
    // own recorder.
    QVERIFY(connectPair(c, false));
    PeerPair& p = *c.pair;
    for (int i = 0; i < 3; ++i)
        p.host.client->call(
            "dataChannelSend",
            PeerPair::withPc(p.host, {{"dataChannelId", c.hostChannel},
                                      {"type", "text"},
                                      {"data", QStringLiteral("early %1").arg(i)}}));
    // Let them arrive natively while App is not listening.
    QTest::qWait(500);
    // The listener is attached only after the early messages have had time to arrive, so they can
    // reach it only if the bridge held them back and delivers them on listen.
    auto* events =
        p.viewer.client->listen("VelmoWebRTC/dataChannelEvent" + p.viewer.pcId + c.viewerChannel);
    // Sent once the listener exists, this message takes the direct path. Held messages must come
    // out ahead of it, which the position checks below verify.
    p.host.client->call(
        "dataChannelSend",
        PeerPair::withPc(p.host,
                         {{"dataChannelId", c.hostChannel}, {"type", "text"}, {"data", "late"}}));
    QVERIFY(
        spinUntil([&] { return events->named("dataChannelReceiveMessage").size() >= 4; }, 10000));
    const QVariantList got = events->named("dataChannelReceiveMessage");
    QCOMPARE(got[0].toMap().value("data").toString(), QString("early 0"));
    QCOMPARE(got[1].toMap().value("data").toString(), QString("early 1"));
    QCOMPARE(got[2].toMap().value("data").toString(), QString("early 2"));
    QCOMPARE(got[3].toMap().value("data").toString(), QString("late"));
}

void TestPeerLink::refusedSendIsReportedAsFailure() {
    Connected c;
    QVERIFY(connectPair(c));
    PeerPair& p = *c.pair;
    // One byte more than the 65536 that the ordered-traffic test sends successfully, so this pins
    // the exact edge of the limit.
    const MethodResponse tooBig = p.host.client->call(
        "dataChannelSend", PeerPair::withPc(p.host, {{"dataChannelId", c.hostChannel},
                                                     {"type", "binary"},
                                                     {"data", QByteArray(65537, 'x')}}));
    // The kinds are cast to int so that QCOMPARE can print both values when they differ.
    QCOMPARE(int(tooBig.kind), int(MethodResponse::Kind::Error));
    QCOMPARE(tooBig.code, QString("dataChannelSendFailed"));
    QVERIFY(tooBig.message.startsWith("Error: "));
    // An id that names nothing still answers no value and sends nothing.
    const MethodResponse unknown = p.host.client->call(
        "dataChannelSend",
        PeerPair::withPc(p.host, {{"dataChannelId", "NOPE"}, {"type", "text"}, {"data", "x"}}));
    // An unknown id is answered differently from an oversized message: it is a plain Value answer,
    // not an Error. The same holds below for a channel that has been closed.
    QCOMPARE(int(unknown.kind), int(MethodResponse::Kind::Value));
    // After close, the channel is forgotten: calls answer no value and deliver nothing.
    QVERIFY(PeerPair::ok(p.host.client->call(
        "dataChannelClose", PeerPair::withPc(p.host, {{"dataChannelId", c.hostChannel}}))));
    const MethodResponse afterClose = p.host.client->call(
        "dataChannelSend",
        PeerPair::withPc(p.host,
                         {{"dataChannelId", c.hostChannel}, {"type", "text"}, {"data", "gone"}}));
    QCOMPARE(int(afterClose.kind), int(MethodResponse::Kind::Value));
    // Waiting for the viewer to see the close gives a wrongly delivered message time to turn up
    // before its absence is checked.
    QVERIFY(spinUntil(
        [&] { return c.viewerChannelEvents->has("dataChannelStateChanged", "state", "closed"); },
        10000));
    // Covers all three sends of this test: the oversized one, the one to an unknown id and the one
    // after close.
    QVERIFY(!c.viewerChannelEvents->has("dataChannelReceiveMessage"));
}

void TestPeerLink::statsNameTheSelectedPairAndItsRoundTrip() {
    Connected c;
    QVERIFY(connectPair(c));
    PeerPair& p = *c.pair;
    // Keep-alives run every second and the first answered one measures the round trip; on a
    // loaded machine that can take a few of them.
    QVariantList reports;
    QString selected;
    QVariantMap pairValues;
    // Takes one fresh stats snapshot and returns true once the selected pair has a measured round
    // trip. It fills reports, selected and pairValues, which the checks after the wait read, so
    // those describe the same snapshot that ended the wait.
    const auto readStats = [&] {
        const MethodResponse r = p.host.client->call("getStats", PeerPair::withPc(p.host, {}));
        if (r.kind != MethodResponse::Kind::Value)
            return false;
        reports = r.value.toMap().value("stats").toList();
        // Cleared on every attempt, otherwise a pair found in an earlier snapshot could be
        // mistaken for the current one.
        selected.clear();
        pairValues.clear();
        for (const QVariant& v : reports) {
            const QVariantMap m = v.toMap();
            if (m.value("type") == "transport")
                selected = m.value("values").toMap().value("selectedCandidatePairId").toString();
        }
        // A second pass is needed because a candidate-pair entry may stand in the list before the
        // transport entry that names it as selected.
        for (const QVariant& v : reports) {
            const QVariantMap m = v.toMap();
            if (!selected.isEmpty() && m.value("type") == "candidate-pair" &&
                m.value("id") == selected)
                pairValues = m.value("values").toMap();
        }
        return pairValues.contains("currentRoundTripTime");
    };
    // The macro evaluates its expression again on each poll, so every attempt issues a new
    // getStats call.
    QTRY_VERIFY_WITH_TIMEOUT(readStats(), 20000);
    bool channelFound = false;
    for (const QVariant& v : reports) {
        const QVariantMap m = v.toMap();
        // These compare the exact stored type, since QVariant would otherwise convert quietly, for
        // example a number id into a string.
        QVERIFY(m.value("id").typeId() == QMetaType::QString);
        QVERIFY(m.value("timestamp").typeId() == QMetaType::Double);
        QVERIFY(m.value("values").typeId() == QMetaType::QVariantMap);
        if (m.value("id").toString().startsWith("ice-candidate-local"))
            QCOMPARE(m.value("type").toString(), QString("local-candidate"));
        if (m.value("type") == "data-channel" &&
            m.value("values").toMap().value("label") == "kelvo")
            channelFound = true;
    }
    QCOMPARE(pairValues.value("state").toString(), QString("succeeded"));
    // Measured in whole milliseconds: a loopback round trip can read 0.
    const double rtt = pairValues.value("currentRoundTripTime").toDouble();
    // The value is in seconds. The upper bound also catches milliseconds passed on unconverted: 3
    // ms must read 0.003, and 3.0 would fail.
    QVERIFY2(rtt >= 0.0 && rtt < 1.0, qPrintable(QString::number(rtt)));
    QVERIFY(channelFound);
}

namespace {
// Returns the values of the first data-channel entry with this label, from a new getStats call.
// With no such entry the map is empty, so numbers read from it are 0 and the callers' comparisons
// fail.
QVariantMap channelStats(BridgePeer& side, const QString& label) {
    const QVariantList reports =
        side.client->value("getStats", PeerPair::withPc(side, {})).toMap().value("stats").toList();
    for (const QVariant& v : reports) {
        const QVariantMap m = v.toMap();
        if (m.value("type") == "data-channel" && m.value("values").toMap().value("label") == label)
            return m.value("values").toMap();
    }
    return {};
}
}  // namespace

void TestPeerLink::dataChannelStatsCountRisingBytes() {
    Connected c;
    QVERIFY(connectPair(c));
    PeerPair& p = *c.pair;
    // Sends n binary messages of 1,000 bytes from the host, each of which must be accepted. The
    // fixed size makes the expected counters simple products.
    auto sendSome = [&](int n) {
        for (int i = 0; i < n; ++i)
            QVERIFY(PeerPair::ok(p.host.client->call(
                "dataChannelSend", PeerPair::withPc(p.host, {{"dataChannelId", c.hostChannel},
                                                             {"type", "binary"},
                                                             {"data", QByteArray(1000, 'x')}}))));
    };
    sendSome(5);
    // The viewer must have received all five before its counters are read, because a successful
    // send says nothing about arrival.
    QVERIFY(spinUntil(
        [&] { return c.viewerChannelEvents->named("dataChannelReceiveMessage").size() == 5; },
        10000));
    const QVariantMap first = channelStats(p.viewer, "kelvo");
    QCOMPARE(first.value("messagesReceived").toLongLong(), 5);
    // 5 messages of 1,000 bytes give exactly 5000, so the counters cover payload only, with no
    // protocol overhead, on both the receiving and the sending side.
    QCOMPARE(first.value("bytesReceived").toLongLong(), 5000);
    QCOMPARE(channelStats(p.host, "kelvo").value("bytesSent").toLongLong(), 5000);
    sendSome(3);
    QVERIFY(spinUntil(
        [&] { return c.viewerChannelEvents->named("dataChannelReceiveMessage").size() == 8; },
        10000));
    // The counters run on from the first batch: 5 + 3 gives 8 messages, not 3.
    const QVariantMap later = channelStats(p.viewer, "kelvo");
    QVERIFY(later.value("bytesReceived").toLongLong() > first.value("bytesReceived").toLongLong());
    QCOMPARE(later.value("messagesReceived").toLongLong(), 8);
    QCOMPARE(later.value("state").toString(), QString("open"));
}

void TestPeerLink::closeReportsClosedAndKeepsAnswering() {
    Connected c;
    QVERIFY(connectPair(c));
    PeerPair& p = *c.pair;
    // The answer to the call and the state notice are separate things, so the test then waits for
    // "closed" to reach the host's recorded state.
    QVERIFY(PeerPair::ok(p.host.client->call("peerConnectionClose", PeerPair::withPc(p.host, {}))));
    QVERIFY(spinUntil([&] { return p.host.state() == "closed"; }, 5000));
    QCOMPARE(p.host.client->value("getConnectionState", PeerPair::withPc(p.host, {}))
                 .toMap()
                 .value("state")
                 .toString(),
             QString("closed"));
    QCOMPARE(p.host.client->value("getSignalingState", PeerPair::withPc(p.host, {}))
                 .toMap()
                 .value("state")
                 .toString(),
             QString("closed"));
    // A second close must succeed as well, so callers need not track whether the connection is
    // already closed.
    QVERIFY(PeerPair::ok(p.host.client->call("peerConnectionClose", PeerPair::withPc(p.host, {}))));
    // A closed connection still answers, but refuses new channels with an error code. After
    // dispose, below, even a state query fails because the id is no longer known.
    const MethodResponse dc = p.host.client->call(
        "createDataChannel",
        PeerPair::withPc(p.host, {{"label", "late"}, {"dataChannelDict", kMainChannelDict}}));
    QCOMPARE(dc.code, QString("createDataChannelFailed"));
    // Dispose forgets it: the id names nothing afterwards.
    QVERIFY(
        PeerPair::ok(p.host.client->call("peerConnectionDispose", PeerPair::withPc(p.host, {}))));
    const MethodResponse gone =
        p.host.client->call("getConnectionState", PeerPair::withPc(p.host, {}));
    QCOMPARE(gone.code, QString("getConnectionStateFailed"));
    QCOMPARE(gone.message, QString("Error: peerConnection not found!"));
}

// Runs in three stages: cut all UDP and TCP and time the state changes, lift the cut and
// renegotiate with an ICE restart, then prove that the channel and the liveness watch work on the
// rebuilt connection.
void TestPeerLink::cutLinkFailsAndIceRestartRecovers() {
    Connected c;
    QVERIFY(connectPair(c));
    PeerPair& p = *c.pair;
    // Time limits are derived from the connection's own bounds, so the test follows along when
    // those are changed.
    const native::LivenessBounds bounds = p.host.pc()->livenessBounds();
    // Let the keep-alives arm the watch on both ends.
    QTest::qWait(1500);

    // The inet family covers IPv4 and IPv6. Both peers live in this one namespace, so dropping
    // packets on input cuts both directions. Priority -300 runs ahead of ordinary filter chains at
    // 0. A chain with policy accept drops nothing until the rule is added.
    QVERIFY(QProcess::execute("nft", {"add table inet kelvo_cut"}) == 0);
    QVERIFY(QProcess::execute("nft", {"add chain inet kelvo_cut input { type filter hook input "
                                      "priority -300 ; policy accept ; }"}) == 0);
    QVERIFY(QProcess::execute(
                "nft", {"add rule inet kelvo_cut input meta l4proto { udp, tcp } drop"}) == 0);
    QElapsedTimer cut;
    cut.start();
    // The worst case adds up: the silence limit, one keep-alive interval, one check interval and a
    // second of slack. With bounds of, say, 5000, 1000 and 500 ms this would allow 7500 ms.
    const qint64 budgetDisconnected =
        bounds.disconnectedAfterMs + bounds.keepaliveIntervalMs + bounds.checkIntervalMs + 1000;
    const qint64 budgetFailed =
        bounds.failedAfterMs + bounds.keepaliveIntervalMs + bounds.checkIntervalMs + 1000;
    // "failed" is accepted too, in case the state has already moved on between two polls. That
    // "disconnected" really was reported is checked afterwards from the recorded events.
    QVERIFY(
        spinUntil([&] { return p.host.state() == "disconnected" || p.host.state() == "failed"; },
                  int(budgetDisconnected)));
    const qint64 toDisconnected = cut.elapsed();
    // This budget starts when the wait starts, not at the cut, whereas toFailed is still measured
    // from the cut.
    QVERIFY(spinUntil([&] { return p.host.state() == "failed" && p.viewer.state() == "failed"; },
                      int(budgetFailed)));
    const qint64 toFailed = cut.elapsed();
    qInfo("link cut: disconnected after %lld ms, failed after %lld ms", toDisconnected, toFailed);
    QVERIFY(p.host.events->has("peerConnectionState", "state", "disconnected"));
    // Silence is counted from the last keep-alive, which may have come up to one interval before
    // the cut, so detection may be that much earlier than the nominal limit, but no more.
    QVERIFY(toDisconnected >= bounds.disconnectedAfterMs - bounds.keepaliveIntervalMs);

    // Deleting the table removes its chain and rule with it. This must happen before the restart,
    // as the new connection needs the same UDP path.
    QVERIFY(QProcess::execute("nft", {"delete table inet kelvo_cut"}) == 0);
    // The old values are taken now because the next negotiate() replaces lastOffer.
    const QString oldFingerprint = fingerprintOf(p.lastOffer.value("sdp").toString());
    const QString oldUfrag = native::iceUfragOf(p.lastOffer.value("sdp").toString());
    const int viewerOpened = p.viewer.events->named("didOpenDataChannel").size();
    QElapsedTimer restart;
    restart.start();
    // The restart is requested in both forms, the current iceRestart option and the older
    // "mandatory" constraint, where the value is the string "true".
    const QVariantMap iceRestart{{"iceRestart", true},
                                 {"mandatory", QVariantMap{{"IceRestart", "true"}}},
                                 {"optional", QVariantList{}}};
    QVERIFY(p.negotiate(iceRestart));
    QVERIFY(p.bothConnected(20000));
    qInfo("ICE restart: connected again %lld ms after the offer", restart.elapsed());
    // An unchanged fingerprint means the DTLS certificate was kept, while a new ufrag shows that
    // ICE really did restart. Both must hold even though each side was rebuilt once.
    QCOMPARE(fingerprintOf(p.lastOffer.value("sdp").toString()), oldFingerprint);
    QVERIFY(native::iceUfragOf(p.lastOffer.value("sdp").toString()) != oldUfrag);
    QCOMPARE(p.host.pc()->rebuildCount(), 1);
    QCOMPARE(p.viewer.pc()->rebuildCount(), 1);

    // The viewer saw its old channel close and a new "kelvo" channel arrive; the host kept its id.
    QVERIFY(c.viewerChannelEvents->has("dataChannelStateChanged", "state", "closed"));
    // Counted against the number before the restart, since the event from the first connection is
    // still in the recorder and has() would succeed at once.
    QVERIFY(spinUntil(
        [&] { return p.viewer.events->named("didOpenDataChannel").size() > viewerOpened; }, 10000));
    const QVariantMap reopened = p.viewer.events->named("didOpenDataChannel").last().toMap();
    QCOMPARE(reopened.value("label").toString(), QString("kelvo"));
    // The reopened channel has its own velmoId, so the viewer's earlier listener does not cover
    // it.
    auto* fresh = p.viewer.client->listen("VelmoWebRTC/dataChannelEvent" + p.viewer.pcId +
                                          reopened.value("velmoId").toString());
    QVERIFY(spinUntil(
        [&] {
            // Looks at the latest state only: the "open" from the first connection is still
            // recorded, so searching the whole history would prove nothing.
            return c.hostChannelEvents->named("dataChannelStateChanged")
                       .last()
                       .toMap()
                       .value("state") == "open";
        },
        10000));
    // Sent with the id from before the cut, which shows that the host's user of the channel needs
    // no new id after a restart.
    QVERIFY(PeerPair::ok(p.host.client->call(
        "dataChannelSend", PeerPair::withPc(p.host, {{"dataChannelId", c.hostChannel},
                                                     {"type", "text"},
                                                     {"data", "after restart"}}))));
    QVERIFY(spinUntil(
        [&] { return fresh->has("dataChannelReceiveMessage", "data", "after restart"); }, 10000));
    // And the watch is live again on the new transport.
    QTest::qWait(int(bounds.disconnectedAfterMs + 1000));
    // The wait was longer than the silence limit, so both sides can still be "connected" only if
    // keep-alives are flowing over the new transport.
    QCOMPARE(p.host.state(), QString("connected"));
    QCOMPARE(p.viewer.state(), QString("connected"));
}

// The watch arms on the peer's first keep-alive, which goes as soon as the keep-alive channel
// opens: a link cut a moment after the main channel opened is reported, on both ends.
void TestPeerLink::cutRightAfterTheChannelOpensIsNoticed() {
    Connected c;
    QVERIFY(connectPair(c));
    PeerPair& p = *c.pair;
    const native::LivenessBounds bounds = p.host.pc()->livenessBounds();
    // Leaves a short moment for the keep-alive channel to open and its first message to pass. It
    // is much shorter than the 1500 ms in cutLinkFailsAndIceRestartRecovers, which is the point of
    // this test.
    QTest::qWait(200);
    QVERIFY(QProcess::execute("nft", {"add table inet kelvo_cut"}) == 0);
    QVERIFY(QProcess::execute("nft", {"add chain inet kelvo_cut input { type filter hook input "
                                      "priority -300 ; policy accept ; }"}) == 0);
    QVERIFY(QProcess::execute(
                "nft", {"add rule inet kelvo_cut input meta l4proto { udp, tcp } drop"}) == 0);
    // Both sides must be "disconnected" at the same poll, so the result is kept in a variable
    // rather than checked here; the cut has to be lifted first.
    const bool noticed = spinUntil(
        [&] { return p.host.state() == "disconnected" && p.viewer.state() == "disconnected"; },
        int(bounds.disconnectedAfterMs + bounds.checkIntervalMs + 2000));
    // Lifted before the result is checked, because a failing QVERIFY leaves the function and would
    // leave the cut in place for the tests that follow.
    QVERIFY(QProcess::execute("nft", {"delete table inet kelvo_cut"}) == 0);
    QVERIFY2(noticed, qPrintable(p.host.state() + " / " + p.viewer.state()));
}

void TestPeerLink::channelMadeOnAnOpenAssociationReportsOpen_data() {
    QTest::addColumn<bool>("byViewer");
    QTest::newRow("by the host") << false;
    QTest::newRow("by the viewer") << true;
}

// A channel made after the connection is up (a replacement main channel, a file channel) must
// report "open" exactly once, even when the engine opens it before the bridge listens.
void TestPeerLink::channelMadeOnAnOpenAssociationReportsOpen() {
    QFETCH(bool, byViewer);
    Connected c;
    QVERIFY(connectPair(c));
    PeerPair& p = *c.pair;
    // The rest of the test is written in terms of maker and far, so one body checks both
    // directions; the data rows only swap the two.
    BridgePeer& maker = byViewer ? p.viewer : p.host;
    BridgePeer& far = byViewer ? p.host : p.viewer;
    // Unlike the main channel, this one asks for id -1, leaving the choice of stream id to the
    // engine, as id 0 is taken by the "kelvo" channel.
    const MethodResponse dc = maker.client->call(
        "createDataChannel",
        PeerPair::withPc(maker,
                         {{"label", "late"},
                          {"dataChannelDict",
                           QVariantMap{{"ordered", true}, {"negotiated", false}, {"id", -1}}}}));
    QVERIFY2(PeerPair::ok(dc), qPrintable(dc.code + ": " + dc.message));
    // The channel id is known only from the answer, so listening can start only after creation. On
    // an association that is already up, the channel may have opened by then, and the notice must
    // still arrive.
    BridgeClient::Recorder* events = maker.client->listen(
        "VelmoWebRTC/dataChannelEvent" + maker.pcId + dc.value.toMap().value("velmoId").toString());
    QVERIFY(
        spinUntil([&] { return events->has("dataChannelStateChanged", "state", "open"); }, 10000));
    QTest::qWait(300);  // a second notice would have arrived by now
    int opens = 0;
    // Adds 1 for each "open" notice, since the comparison yields a bool. Other states are ignored,
    // so the count shows both a missing and a doubled notice.
    for (const QVariant& e : events->named("dataChannelStateChanged"))
        opens += e.toMap().value("state") == "open";
    QCOMPARE(opens, 1);
    // The far side has to announce the channel as well. The search goes by label because its
    // recorder may also hold the event for "kelvo".
    QVERIFY(spinUntil(
        [&] {
            for (const QVariant& e : far.events->named("didOpenDataChannel"))
                if (e.toMap().value("label") == "late")
                    return true;
            return false;
        },
        10000));
}

void TestPeerLink::turnOnlyConfigurationConnectsThroughTheRelay() {
    // Only these two directories are searched, not PATH, and the same lookup is repeated when the
    // server is started.
    if (QStandardPaths::findExecutable("turnserver", {"/usr/bin", "/usr/sbin"}).isEmpty())
        QSKIP("coturn is not installed");
    // Declared before the process, so it is destroyed after it: the pid file and user database
    // keep their directory until the server has ended, also when a check fails early.
    QTemporaryDir dir;
    QProcess turn;
    turn.setProcessChannelMode(QProcess::MergedChannels);
    turn.start(QStandardPaths::findExecutable("turnserver", {"/usr/bin", "/usr/sbin"}),
               {"-n", "--listening-ip=10.77.0.1", "--listening-port=3478", "--relay-ip=10.77.0.1",
                "--min-port=49152", "--max-port=49300", "--lt-cred-mech", "--user=alice:s3cr3t",
                "--realm=kelvo.test", "--no-tls", "--no-dtls", "--no-cli", "--fingerprint",
                "--pidfile=" + dir.filePath("turn.pid"), "--userdb=" + dir.filePath("turndb"),
                "--log-file=stdout", "--simple-log"});
    QVERIFY(turn.waitForStarted(5000));
    QTest::qWait(500);
    // A successful start shows only that the program was launched. After the pause it must still
    // be running, otherwise it rejected its arguments or could not bind, and its merged output
    // becomes the failure message.
    QVERIFY2(turn.state() == QProcess::Running, turn.readAll().constData());

    // The policy "relay" rules out direct paths, so a connection can come about only through the
    // server started above. The user name and credential must match its --user argument.
    const QVariantMap config{
        {"iceServers", QVariantList{QVariantMap{{"urls", QVariantList{"turn:10.77.0.1:3478"}},
                                                {"username", "alice"},
                                                {"credential", "s3cr3t"}}}},
        {"iceTransportPolicy", "relay"},
        {"sdpSemantics", "unified-plan"}};
    // Built by hand because connectPair takes no configuration. Being declared after the server
    // process, the pair is destroyed before it.
    PeerPair p;
    QVERIFY(p.create(config));
    const MethodResponse dc = p.host.client->call(
        "createDataChannel",
        PeerPair::withPc(p.host, {{"label", "kelvo"}, {"dataChannelDict", kMainChannelDict}}));
    QVERIFY(PeerPair::ok(dc));
    const QString channel = dc.value.toMap().value("velmoId").toString();
    auto* hostEvents =
        p.host.client->listen("VelmoWebRTC/dataChannelEvent" + p.host.pcId + channel);
    QVERIFY(p.negotiate());
    QVERIFY2(p.bothConnected(30000), qPrintable(p.host.state() + "/" + p.viewer.state()));
    QVERIFY(!p.candidateLines.isEmpty());
    // Every gathered candidate must be a relay one; a single host candidate would mean the policy
    // was not applied, even if the connection itself worked.
    for (const QString& line : p.candidateLines)
        QVERIFY2(line.contains(" typ relay"), qPrintable(line));
    QVERIFY(spinUntil([&] { return p.viewer.events->has("didOpenDataChannel"); }, 10000));
    const QString viewerChannel =
        p.viewer.events->named("didOpenDataChannel").first().toMap().value("velmoId").toString();
    auto* viewerEvents =
        p.viewer.client->listen("VelmoWebRTC/dataChannelEvent" + p.viewer.pcId + viewerChannel);
    QVERIFY(spinUntil([&] { return hostEvents->has("dataChannelStateChanged", "state", "open"); },
                      10000));
    QVERIFY(PeerPair::ok(p.host.client->call(
        "dataChannelSend",
        PeerPair::withPc(p.host,
                         {{"dataChannelId", channel}, {"type", "text"}, {"data", "relayed"}}))));
    QVERIFY(spinUntil(
        [&] { return viewerEvents->has("dataChannelReceiveMessage", "data", "relayed"); }, 10000));
    // Reached only when all checks passed. On an early return the QProcess destructor kills the
    // server instead.
    turn.terminate();
    turn.waitForFinished(5000);
}

int main(int argc, char** argv) {
    // The application object and the tests are created inside the callback, so that everything
    // they open belongs to the namespace. qExec returns 0 when no test failed, and the callback
    // passes that on.
    return runInNetworkNamespace(argc, argv, [](int c, char** v) {
        QCoreApplication app(c, v);
        TestPeerLink test;
        return QTest::qExec(&test, c, v);
    });
}

#include "tst_peer_link.moc"
