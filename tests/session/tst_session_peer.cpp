// The main connection's negotiation steps against input that must not get through: early
// candidates past the bound, offers and answers of the wrong shape or from the wrong moment, and
// an offer that did not follow the host's commitment. No media bridge is reached by any of them.
#include <QtTest>

#include "app/core/api/api.h"
#include "app/session/remote_session.h"
#include "app/session/session_context.h"
#include "app/session/session_peer.h"
#include "app/session/session_sharing.h"
#include "app/session_services/verification_texts.h"
#include "tests/session/session_fixture.h"
#include "toolkit/fake_clock.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// The number goes into the candidate text, so the messages built in a loop are distinct and none
// of them can be taken for a repeat of an earlier one.
Json ice(int n) {
    return Json{{"type", "ice"},
                {"candidate",
                 {{"candidate", "candidate:" + std::to_string(n) + " 1 udp 1 10.0.0.1 9 typ host"},
                  {"sdpMid", "0"},
                  {"sdpMLineIndex", 0}}}};
}

}  // namespace

// A session is built afresh in each test over the shared clock and Api, and the steps are run
// directly on its parts. A step answers with its failure text. An empty text means that it went
// through or dropped its input without complaint, so the tests also look at the state left behind.
class TestSessionPeer : public QObject {
    Q_OBJECT
private slots:
    void earlyCandidatesAreBounded() {
        RemoteSession session(api_, false, {}, clock_);
        SessionPeer& peer = *session.peer();
        // No offer has been handled yet, so the candidates have to wait. The empty answer is
        // expected past the bound too: a surplus candidate is dropped without failing the session.
        for (int i = 0; i < 101; ++i)
            QCOMPARE(run(peer.onIce(ice(i))), QString());
        QCOMPARE(peer.pendingCandidateCount(), SessionPeer::kMaxPendingCandidates);
        // A candidate that is not an object joins nothing.
        QCOMPARE(run(peer.onIce(Json{{"type", "ice"}, {"candidate", "a=candidate"}})), QString());
        QCOMPARE(peer.pendingCandidateCount(), SessionPeer::kMaxPendingCandidates);
    }

    // A row breaks one condition and keeps the ones before it satisfied, so its failure text shows
    // which check stopped the offer. An empty text stands for an offer that is passed over
    // silently.
    void offersOfTheWrongShapeOrMoment_data() {
        QTest::addColumn<bool>("approved");
        QTest::addColumn<bool>("commitment");
        QTest::addColumn<QByteArray>("offer");
        QTest::addColumn<QString>("failure");
        // Inside the raw string \r\n stays as written, and the JSON parser turns it into line
        // ends. The description holds just its version line, which is why the last row finds no
        // fingerprint.
        const QByteArray good = R"({"type":"offer","sdp":"v=0\r\n","gen":0})";
        QTest::newRow("not approved") << false << true << good << QString();
        QTest::newRow("sdp not text")
            << true << true << QByteArray(R"({"type":"offer","sdp":42})") << QString();
        QTest::newRow("no host commitment")
            << true << false << good << verification_text::kCheckNotStarted;
        QTest::newRow("no fingerprint")
            << true << true << good << verification_text::kNotIdentified;
    }
    void offersOfTheWrongShapeOrMoment() {
        QFETCH(bool, approved);
        QFETCH(bool, commitment);
        QFETCH(QByteArray, offer);
        QFETCH(QString, failure);
        RemoteSession session(api_, false, {}, clock_);
        SessionContext& ctx = session.context();
        ctx.sessionId = QStringLiteral("rs1");
        ctx.approved = approved;
        ctx.verification = std::make_unique<SessionVerification>(false, ctx.sessionId);
        // The commitment comes from a second SessionVerification in the opposite role. It uses the
        // same session id, "rs1", as the one that receives it.
        if (commitment)
            ctx.verification->peerCommitment(*SessionVerification(true, "rs1").commitment());
        QCOMPARE(run(session.peer()->onOffer(*parseJson(offer))), failure);
        // Whatever the answer was, a refused offer must leave neither a peer connection nor a
        // pinned fingerprint behind.
        QVERIFY(!session.peer()->peerConnection());
        QVERIFY(!ctx.connectionPin.pinnedRemote());
    }

    // The answer does carry a fingerprint line, so handling it would leave a trace in the pin or
    // in the verification. Both stay empty because this session has made no offer.
    void answerWithoutAnOfferIsIgnored() {
        RemoteSession session(api_, true, {}, clock_);
        SessionContext& ctx = session.context();
        ctx.verification = std::make_unique<SessionVerification>(true, QStringLiteral("rs1"));
        QCOMPARE(run(session.peer()->onAnswer(
                     Json{{"type", "answer"}, {"sdp", "a=fingerprint:sha-256 AB\r\n"}})),
                 QString());
        QVERIFY(!ctx.connectionPin.pinnedRemote());
        QVERIFY(!ctx.verification->remoteFingerprint());
    }

    // The checks that come before any capture, in their order.
    void shareChecks_data() {
        QTest::addColumn<bool>("recording");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<QString>("failure");
        // Both conditions are bad in this row, so the text proves that the recording check runs
        // before the permission check. The next row clears the recording to reach the second
        // check.
        QTest::newRow("recording comes first")
            << true << false << QStringLiteral("Stop the recording before changing displays.");
        QTest::newRow("capture not allowed")
            << false << false << QStringLiteral("Display permission or layout changed.");
    }
    void shareChecks() {
        QFETCH(bool, recording);
        QFETCH(bool, allowed);
        QFETCH(QString, failure);
        RemoteSession session(api_, true, {}, clock_);
        session.context().approved = true;
        int captures = 0;
        SessionSharing& sharing = *session.sharing();
        sharing.recording = [&] { return recording; };
        sharing.getDisplayMedia = [&](QVariantMap) -> QCoro::Task<MediaStreamPtr> {
            ++captures;
            co_return MediaStreamPtr();
        };
        QCOMPARE(run(sharing.share(std::nullopt, 30, false, [&] { return allowed; })), failure);
        QCOMPARE(captures, 0);
        // An early refusal must also clear the in-progress state, not just return its text.
        QVERIFY(!sharing.shareInProgress());
    }

    void captureWithoutVideoIsNotGranted() {
        RemoteSession session(api_, true, {}, clock_);
        session.context().approved = true;
        SessionSharing& sharing = *session.sharing();
        // Keeps the constraints the share passed on, so that they can be checked after the capture
        // came back with a null stream.
        QVariantMap asked;
        sharing.getDisplayMedia = [&](QVariantMap c) -> QCoro::Task<MediaStreamPtr> {
            asked = c;
            co_return MediaStreamPtr();
        };
        QCOMPARE(run(sharing.share(QStringLiteral("screen:1"), 15, true)),
                 QStringLiteral("Screen sharing was not granted."));
        // The source id arrives as an exact device id and the rate of 15 under "mandatory", while
        // the audio flag is passed as a plain bool.
        const QVariantMap video = asked.value("video").toMap();
        QCOMPARE(video.value("deviceId").toMap().value("exact").toString(), "screen:1");
        QCOMPARE(video.value("mandatory").toMap().value("frameRate").toDouble(), 15.0);
        QCOMPARE(asked.value("audio").toBool(), true);
        QVERIFY(!session.peer()->captureStream());
    }

private:
    // Must stay declared before api_, whose initializer takes it: members are initialized in the
    // order of their declaration.
    FakeClock clock_;
    // Nothing listens here: a step that called the server would fail.
    Api api_{clock_, QStringLiteral("http://127.0.0.1:9")};
};

// Runs the slots under a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestSessionPeer)
#include "tst_session_peer.moc"
