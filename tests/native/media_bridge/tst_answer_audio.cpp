// The answering side's own track: added while the peer's offer is being answered, it goes on the
// offered section of its kind, the answer names its SSRC, and the offering engine plays it. Two
// bridges in one process, joined on loopback inside a network namespace, each with a real
// microphone on the test's own sound server.
#include <gst/gst.h>

#include <QtTest>
#include <functional>

#include "native/media_bridge/gst_runtime.h"
#include "native/media_bridge/media_bridge_plugin.h"
#include "tests/native/media_bridge/peer_pair.h"
#include "tests/native/media_bridge/tone_microphone.h"
#include "tests/support/bridge_client.h"
#include "tests/support/network_namespace.h"

using namespace kelvo;
using namespace kelvo::native;
using namespace kelvo::test;

namespace {

struct Microphone {
    QString trackId;
    QString streamId;
};

Microphone openMicrophone(BridgePeer& side) {
    const QVariantMap media =
        side.client->value("getUserMedia", {{"constraints", QVariantMap{{"audio", true}}}}).toMap();
    return {media.value("audioTracks").toList().value(0).toMap().value("id").toString(),
            media.value("streamId").toString()};
}

bool addTrack(BridgePeer& side, const Microphone& mic) {
    return PeerPair::ok(side.client->call(
        "addTrack", PeerPair::withPc(side, {{"trackId", mic.trackId},
                                            {"streamIds", QVariantList{mic.streamId}}})));
}

// The loudest received audio of a side (-1 when it receives no audio at all).
double level(BridgePeer& side) {
    const QVariantList stats =
        side.client->value("getStats", PeerPair::withPc(side, {})).toMap().value("stats").toList();
    double best = -1;
    for (const QVariant& s : stats) {
        const QVariantMap v = s.toMap().value("values").toMap();
        if (s.toMap().value("type") == "inbound-rtp" && v.contains("audioLevel"))
            best = std::max(best, v.value("audioLevel").toDouble());
    }
    return best;
}

bool hears(BridgePeer& side) {
    return spinUntil([&] { return level(side) > 0.05; }, 15000);
}

void releaseCandidates(BridgePeer& side) {
    side.remoteSet = true;
    for (const QVariant& c : std::exchange(side.heldCandidates, {}))
        side.addCandidateLater(c);
}

// The media sections of a description, each as its lines.
QList<QStringList> sections(const QString& sdp) {
    QList<QStringList> out;
    for (QString line : sdp.split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (line.startsWith(QLatin1String("m=")))
            out.append(QStringList{});
        if (!out.isEmpty())
            out.last().append(line);
    }
    return out;
}

QStringList audioSection(const QString& sdp) {
    for (const QStringList& s : sections(sdp))
        if (s.first().startsWith(QLatin1String("m=audio")))
            return s;
    return {};
}

bool hasLineStarting(const QStringList& lines, const QString& start) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const QString& l) { return l.startsWith(start); });
}

}  // namespace

class TestAnswerAudio : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        ensureGstreamer();
        if (currentNetworkNamespace().isEmpty())
            QSKIP("needs a network namespace (run as root)");
        QString why;
        QVERIFY2(microphone_.start(&why), qPrintable(why));
    }
    void cleanupTestCase() { microphone_.stop(); }
    void answererTrackGoesOnTheOfferedSection_data();
    void answererTrackGoesOnTheOfferedSection();
    void trackAddedOnAnOfferWithoutAudioWaits();
    void trackStaysOffASectionItOnlyReceivedOn();
    void iceRestartDuringTheCall();

private:
    // Offer from the host; `whileAnswering` runs on the viewer once the offer is its remote
    // description and before it makes the answer (where a call adds its microphone).
    bool negotiate(PeerPair& p, const std::function<bool()>& whileAnswering,
                   const QVariantMap& constraints = {});
    bool openChannel(PeerPair& p);

    ToneMicrophone microphone_;
};

bool TestAnswerAudio::negotiate(PeerPair& p, const std::function<bool()>& whileAnswering,
                                const QVariantMap& constraints) {
    p.host.remoteSet = p.viewer.remoteSet = false;
    const MethodResponse offer = p.host.client->call(
        "createOffer", PeerPair::withPc(p.host, {{"constraints", constraints}}));
    if (!PeerPair::ok(offer))
        return false;
    p.lastOffer = offer.value.toMap();
    if (!PeerPair::ok(p.host.client->call(
            "setLocalDescription", PeerPair::withPc(p.host, {{"description", p.lastOffer}}))) ||
        !PeerPair::ok(p.viewer.client->call(
            "setRemoteDescription", PeerPair::withPc(p.viewer, {{"description", p.lastOffer}}))))
        return false;
    releaseCandidates(p.viewer);
    if (whileAnswering && !whileAnswering())
        return false;
    const MethodResponse answer = p.viewer.client->call(
        "createAnswer", PeerPair::withPc(p.viewer, {{"constraints", QVariantMap{}}}));
    if (!PeerPair::ok(answer))
        return false;
    p.lastAnswer = answer.value.toMap();
    if (!PeerPair::ok(p.viewer.client->call(
            "setLocalDescription", PeerPair::withPc(p.viewer, {{"description", p.lastAnswer}}))) ||
        !PeerPair::ok(p.host.client->call(
            "setRemoteDescription", PeerPair::withPc(p.host, {{"description", p.lastAnswer}}))))
        return false;
    releaseCandidates(p.host);
    return true;
}

// The session's main channel, made on the host before its first offer.
bool TestAnswerAudio::openChannel(PeerPair& p) {
    return PeerPair::ok(p.host.client->call(
        "createDataChannel",
        PeerPair::withPc(p.host, {{"label", "kelvo"},
                                  {"dataChannelDict", QVariantMap{{"ordered", true},
                                                                  {"protocol", "sctp"},
                                                                  {"negotiated", false},
                                                                  {"id", 0}}}})));
}

void TestAnswerAudio::answererTrackGoesOnTheOfferedSection_data() {
    QTest::addColumn<bool>("audioInFirstOffer");
    QTest::addColumn<bool>("hostSends");
    // A call on a session that began with its data channel alone: the host's microphone comes
    // in a renegotiation, the viewer's joins the answer to it.
    QTest::newRow("call added to a data-channel session") << false << true;
    QTest::newRow("audio in the first offer") << true << true;
    // The host only listens (a receive-only audio transceiver): the viewer's answer sends.
    QTest::newRow("listening-only host") << false << false;
}

void TestAnswerAudio::answererTrackGoesOnTheOfferedSection() {
    QFETCH(bool, audioInFirstOffer);
    QFETCH(bool, hostSends);
    PeerPair p;
    QVERIFY(p.create());
    QVERIFY(openChannel(p));
    const Microphone hostMic = openMicrophone(p.host);
    const Microphone viewerMic = openMicrophone(p.viewer);
    QVERIFY(!hostMic.trackId.isEmpty() && !viewerMic.trackId.isEmpty());
    auto addHostAudio = [&] {
        if (hostSends)
            return addTrack(p.host, hostMic);
        return PeerPair::ok(p.host.client->call(
            "addTransceiver",
            PeerPair::withPc(p.host,
                             {{"mediaType", "audio"},
                              {"transceiverInit", QVariantMap{{"direction", "recvonly"}}}})));
    };
    auto viewerJoins = [&] { return addTrack(p.viewer, viewerMic); };
    if (audioInFirstOffer) {
        QVERIFY(addHostAudio());
        QVERIFY(negotiate(p, viewerJoins));
        QVERIFY(p.bothConnected(20000));
    } else {
        QVERIFY(negotiate(p, nullptr));
        QVERIFY(p.bothConnected(20000));
        QVERIFY(addHostAudio());
        QVERIFY(negotiate(p, viewerJoins));
    }

    // The answer has the offer's sections and no other; its audio section sends, with its SSRC.
    const QString offerSdp = p.lastOffer.value("sdp").toString();
    const QString answerSdp = p.lastAnswer.value("sdp").toString();
    QCOMPARE(sections(answerSdp).size(), sections(offerSdp).size());
    const QStringList audio = audioSection(answerSdp);
    QVERIFY2(!audio.isEmpty(), qPrintable(answerSdp));
    QVERIFY2(audio.contains(hostSends ? "a=sendrecv" : "a=sendonly"), qPrintable(answerSdp));
    QVERIFY2(hasLineStarting(audio, "a=ssrc:"), qPrintable(answerSdp));

    QVERIFY2(hears(p.host), qPrintable(QString("the host hears %1").arg(level(p.host))));
    if (hostSends)
        QVERIFY2(hears(p.viewer), qPrintable(QString("the viewer hears %1").arg(level(p.viewer))));
    else
        QCOMPARE(level(p.viewer), -1.0);
    // The offering engine kept running: the link stays up.
    QCOMPARE(p.host.state(), QStringLiteral("connected"));
    QCOMPARE(p.viewer.state(), QStringLiteral("connected"));
}

// A track the viewer adds while answering an offer without an audio section has no place in that
// answer: nothing of it goes out (the host's engine keeps running) until the host's next offer
// brings audio, and then it goes on that section.
void TestAnswerAudio::trackAddedOnAnOfferWithoutAudioWaits() {
    PeerPair p;
    QVERIFY(p.create());
    QVERIFY(openChannel(p));
    QVERIFY(negotiate(p, nullptr));
    QVERIFY(p.bothConnected(20000));
    const Microphone hostMic = openMicrophone(p.host);
    const Microphone viewerMic = openMicrophone(p.viewer);
    QVERIFY(negotiate(p, [&] { return addTrack(p.viewer, viewerMic); }));
    QVERIFY(audioSection(p.lastAnswer.value("sdp").toString()).isEmpty());
    // Nothing arrives at the host, and its engine still answers (a second of traffic would have
    // stopped it by now).
    QTest::qWait(1000);
    QCOMPARE(level(p.host), -1.0);
    QCOMPARE(p.host.state(), QStringLiteral("connected"));

    QVERIFY(addTrack(p.host, hostMic));
    QVERIFY(negotiate(p, nullptr));
    const QStringList audio = audioSection(p.lastAnswer.value("sdp").toString());
    QVERIFY(audio.contains("a=sendrecv"));
    QVERIFY(hasLineStarting(audio, "a=ssrc:"));
    QVERIFY2(hears(p.host), qPrintable(QString("the host hears %1").arg(level(p.host))));
    QVERIFY2(hears(p.viewer), qPrintable(QString("the viewer hears %1").arg(level(p.viewer))));
}

// The viewer first only hears the host (its answer receives on the audio section). A track it
// adds while answering the host's next offer cannot go there: webrtcbin 1.22 cannot change a
// negotiated direction. The answer stays as it was, the negotiation succeeds and the host's audio
// carries on; nothing of the new track goes out.
void TestAnswerAudio::trackStaysOffASectionItOnlyReceivedOn() {
    PeerPair p;
    QVERIFY(p.create());
    QVERIFY(openChannel(p));
    QVERIFY(negotiate(p, nullptr));
    QVERIFY(p.bothConnected(20000));
    const Microphone hostMic = openMicrophone(p.host);
    const Microphone viewerMic = openMicrophone(p.viewer);
    QVERIFY(addTrack(p.host, hostMic));
    QVERIFY(negotiate(p, nullptr));
    QVERIFY(audioSection(p.lastAnswer.value("sdp").toString()).contains("a=recvonly"));
    QVERIFY(hears(p.viewer));

    QVERIFY(negotiate(p, [&] { return addTrack(p.viewer, viewerMic); }));
    const QStringList audio = audioSection(p.lastAnswer.value("sdp").toString());
    QVERIFY(audio.contains("a=recvonly"));
    QVERIFY(!hasLineStarting(audio, "a=ssrc:"));
    QTest::qWait(1000);
    QCOMPARE(level(p.host), -1.0);
    QVERIFY(hears(p.viewer));
    QCOMPARE(p.host.state(), QStringLiteral("connected"));
}

// An ICE restart rebuilds both engines; the viewer's microphone goes on the restarted offer's
// audio section again and both sides hear each other on the new transport.
void TestAnswerAudio::iceRestartDuringTheCall() {
    PeerPair p;
    QVERIFY(p.create());
    QVERIFY(openChannel(p));
    QVERIFY(negotiate(p, nullptr));
    QVERIFY(p.bothConnected(20000));
    const Microphone hostMic = openMicrophone(p.host);
    const Microphone viewerMic = openMicrophone(p.viewer);
    QVERIFY(addTrack(p.host, hostMic));
    QVERIFY(negotiate(p, [&] { return addTrack(p.viewer, viewerMic); }));
    QVERIFY(hears(p.host));
    QVERIFY(hears(p.viewer));

    const QVariantMap restart{{"iceRestart", true},
                              {"mandatory", QVariantMap{{"IceRestart", "true"}}},
                              {"optional", QVariantList{}}};
    QVERIFY(negotiate(p, nullptr, restart));
    QVERIFY(p.bothConnected(20000));
    const QStringList audio = audioSection(p.lastAnswer.value("sdp").toString());
    QVERIFY(audio.contains("a=sendrecv"));
    QVERIFY(hasLineStarting(audio, "a=ssrc:"));
    QCOMPARE(sections(p.lastAnswer.value("sdp").toString()).size(),
             sections(p.lastOffer.value("sdp").toString()).size());
    QVERIFY2(hears(p.host), qPrintable(QString("the host hears %1").arg(level(p.host))));
    QVERIFY2(hears(p.viewer), qPrintable(QString("the viewer hears %1").arg(level(p.viewer))));
}

int main(int argc, char** argv) {
    return runInNetworkNamespace(argc, argv, [](int c, char** v) {
        QCoreApplication app(c, v);
        TestAnswerAudio test;
        return QTest::qExec(&test, c, v);
    });
}
#include "tst_answer_audio.moc"
