// The bridge's check of the peer's DTLS certificate against the remote description's
// fingerprint: two real webrtcbin peers in one process, one description rewritten on the way.
#include <QtTest>

#include "tests/native/media_bridge/peer_pair.h"
#include "tests/support/network_namespace.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

const QVariantMap kMainChannelDict{
    {"ordered", true}, {"protocol", "sctp"}, {"negotiated", false}, {"id", 0}};

// What a signalling path that swaps the certificate hash does: every hexadecimal digit of every
// "a=fingerprint:" value flipped (0 <-> F, 1 <-> E, ...), the line otherwise kept.
void flipFingerprints(QVariantMap& description) {
    QStringList lines = description.value("sdp").toString().split("\r\n");
    for (QString& line : lines) {
        if (!line.startsWith("a=fingerprint:"))
            continue;
        const qsizetype blank = line.indexOf(' ');
        for (qsizetype i = blank + 1; i < line.size(); ++i) {
            bool hex = false;
            const int v = QString(line[i]).toInt(&hex, 16);
            if (hex)
                line[i] = QString::number(15 - v, 16).toUpper()[0];
        }
    }
    description.insert("sdp", lines.join("\r\n"));
}

void dropFingerprints(QVariantMap& description) {
    QStringList kept;
    const QStringList lines = description.value("sdp").toString().split("\r\n");
    for (const QString& line : lines)
        if (!line.startsWith("a=fingerprint:"))
            kept.append(line);
    description.insert("sdp", kept.join("\r\n"));
}

QString lastReason(const BridgePeer& p) {
    const QVariantList s = p.events->named("peerConnectionState");
    return s.isEmpty() ? QString() : s.last().toMap().value("reason").toString();
}

}  // namespace

class TestDtlsCheck : public QObject {
    Q_OBJECT
private slots:
    void init();
    void untouchedDescriptionsConnectAndCarryMessages();
    void rewrittenFingerprintFailsBothEnds_data();
    void rewrittenFingerprintFailsBothEnds();
    void descriptionWithoutFingerprintIsRefused();
};

void TestDtlsCheck::init() {
    if (currentNetworkNamespace().isEmpty())
        QSKIP("needs a network namespace (run as root)");
}

// A check that hashed the wrong bytes would fail every connection: this pair must connect, stay
// connected and carry messages both ways.
void TestDtlsCheck::untouchedDescriptionsConnectAndCarryMessages() {
    ConnectedPair c;
    QVERIFY(c.connect());
    QVERIFY(PeerPair::ok(c.send(true, "text", "from the host")));
    QVERIFY(PeerPair::ok(c.send(false, "text", "from the viewer")));
    QVERIFY(spinUntil(
        [&] {
            return c.viewerChannelEvents->has("dataChannelReceiveMessage", "data", "from the host");
        },
        10000));
    QVERIFY(spinUntil(
        [&] {
            return c.hostChannelEvents->has("dataChannelReceiveMessage", "data", "from the viewer");
        },
        10000));
    QTest::qWait(1000);  // past the moment the check runs on both ends
    QCOMPARE(c.pair->host.state(), QString("connected"));
    QCOMPARE(c.pair->viewer.state(), QString("connected"));
    QVERIFY(lastReason(c.pair->host).isEmpty());
    QVERIFY(!c.pair->host.pc()->dtlsVerificationFailed());
    QVERIFY(!c.pair->viewer.pc()->dtlsVerificationFailed());
}

void TestDtlsCheck::rewrittenFingerprintFailsBothEnds_data() {
    QTest::addColumn<bool>("offerRewritten");
    QTest::newRow("host's offer, found by the viewer") << true;
    QTest::newRow("viewer's answer, found by the host") << false;
}

// The end holding the rewritten description finds the mismatch, fails its connection and tells
// the other end's bridge, which fails too; App hears "failed" with the reason on both, and no
// data-channel message or channel of the peer ever reaches the end that found it.
void TestDtlsCheck::rewrittenFingerprintFailsBothEnds() {
    QFETCH(bool, offerRewritten);
    PeerPair p;
    (offerRewritten ? p.rewriteOffer : p.rewriteAnswer) = flipFingerprints;
    QVERIFY(p.create());
    const MethodResponse dc = p.host.client->call(
        "createDataChannel",
        PeerPair::withPc(p.host, {{"label", "kelvo"}, {"dataChannelDict", kMainChannelDict}}));
    QVERIFY(PeerPair::ok(dc));
    const QString hostChannel = dc.value.toMap().value("velmoId").toString();
    auto* hostChannelEvents =
        p.host.client->listen("VelmoWebRTC/dataChannelEvent" + p.host.pcId + hostChannel);
    // Each end sends as soon as it is told a channel is open, as App would.
    QStringList viewerChannels;
    QList<BridgeClient::Recorder*> viewerChannelEvents;
    const auto viewerEvents = p.viewer.events->onEvent;
    p.viewer.events->onEvent = [&](const QVariantMap& e) {
        if (viewerEvents)
            viewerEvents(e);
        if (e.value("event").toString() != QLatin1String("didOpenDataChannel"))
            return;
        const QString id = e.value("velmoId").toString();
        viewerChannels.append(id);
        viewerChannelEvents.append(
            p.viewer.client->listen("VelmoWebRTC/dataChannelEvent" + p.viewer.pcId + id));
        p.viewer.client->call(
            "dataChannelSend",
            PeerPair::withPc(
                p.viewer, {{"dataChannelId", id}, {"type", "text"}, {"data", "from the viewer"}}));
    };
    bool hostSent = false;
    hostChannelEvents->onEvent = [&](const QVariantMap& e) {
        if (e.value("state").toString() != QLatin1String("open") || hostSent)
            return;
        hostSent = true;
        p.host.client->call("dataChannelSend",
                            PeerPair::withPc(p.host, {{"dataChannelId", hostChannel},
                                                      {"type", "text"},
                                                      {"data", "from the host"}}));
    };

    QVERIFY(p.negotiate());
    QVERIFY(spinUntil(
        [&] {
            return p.host.state() == QLatin1String("failed") &&
                   p.viewer.state() == QLatin1String("failed");
        },
        20000));
    for (BridgePeer* side : {&p.host, &p.viewer}) {
        QCOMPARE(lastReason(*side), QString("dtlsFingerprintMismatch"));
        QVERIFY(side->events->has("iceConnectionState", "state", "failed"));
        QCOMPARE(side->client->value("getConnectionState", PeerPair::withPc(*side, {}))
                     .toMap()
                     .value("state")
                     .toString(),
                 QString("failed"));
        QCOMPARE(side->client->value("getIceConnectionState", PeerPair::withPc(*side, {}))
                     .toMap()
                     .value("state")
                     .toString(),
                 QString("failed"));
        QVERIFY(side->pc()->dtlsVerificationFailed());
    }
    QTest::qWait(1000);  // anything still on its way would arrive now
    QCOMPARE(p.host.state(), QString("failed"));
    QCOMPARE(p.viewer.state(), QString("failed"));
    if (offerRewritten) {
        // The viewer found it: the host's channel never reached its App.
        QVERIFY(viewerChannels.isEmpty());
    } else {
        // The host found it: its channel was never open, so it never sent.
        QVERIFY(!hostChannelEvents->has("dataChannelStateChanged", "state", "open"));
        QVERIFY(!hostSent);
        QVERIFY(!hostChannelEvents->has("dataChannelReceiveMessage"));
    }
    QVERIFY(!hostChannelEvents->has("dataChannelReceiveMessage"));
    for (auto* events : viewerChannelEvents)
        QVERIFY(!events->has("dataChannelReceiveMessage"));
    // A send now has nowhere to go.
    const MethodResponse late = p.host.client->call(
        "dataChannelSend",
        PeerPair::withPc(p.host,
                         {{"dataChannelId", hostChannel}, {"type", "text"}, {"data", "too late"}}));
    QVERIFY(late.kind != MethodResponse::Kind::Value);
}

// Without a fingerprint there is nothing to hold the certificate to: such a description is
// never taken (the engine refuses it; the check would fail it otherwise).
void TestDtlsCheck::descriptionWithoutFingerprintIsRefused() {
    PeerPair p;
    QVERIFY(p.create());
    QVERIFY(PeerPair::ok(p.host.client->call(
        "createDataChannel",
        PeerPair::withPc(p.host, {{"label", "kelvo"}, {"dataChannelDict", kMainChannelDict}}))));
    const MethodResponse offer = p.host.client->call(
        "createOffer", PeerPair::withPc(p.host, {{"constraints", QVariantMap{}}}));
    QCOMPARE(offer.kind, MethodResponse::Kind::Value);
    QVariantMap bare = offer.value.toMap();
    dropFingerprints(bare);
    QVERIFY(!bare.value("sdp").toString().contains("a=fingerprint:"));
    const MethodResponse refused = p.viewer.client->call(
        "setRemoteDescription", PeerPair::withPc(p.viewer, {{"description", bare}}));
    QCOMPARE(refused.kind, MethodResponse::Kind::Error);
    QCOMPARE(refused.code, QString("SetRemoteDescriptionFailed"));
    QVERIFY2(refused.message.startsWith("Error ") && refused.message.contains("fingerprint"),
             qPrintable(refused.message));
    // The same offer with its fingerprint is taken.
    QVERIFY(PeerPair::ok(p.viewer.client->call(
        "setRemoteDescription", PeerPair::withPc(p.viewer, {{"description", offer.value}}))));
}

int main(int argc, char** argv) {
    return runInNetworkNamespace(argc, argv, [](int c, char** v) {
        QCoreApplication app(c, v);
        TestDtlsCheck test;
        return QTest::qExec(&test, c, v);
    });
}
#include "tst_dtls_check.moc"
