// Recovery of one real session on a fake clock: the ICE restart series, the reconnect grace and
// its clock, what a reconnection does to input on either side, and the resume delays.
#include <QtTest>

#include "app/core/api/api.h"
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/media_bridge/web_rtc.h"
#include "app/session/remote_session.h"
#include "app/session/session_channel.h"
#include "app/session/session_peer.h"
#include "app/session/session_recovery.h"
#include "app/session/signalling_socket.h"
#include "tests/support/await.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/fake_clock.h"
#include "toolkit/method_channel.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;
using State = RTCPeerConnectionState;

// Feeds connection states into a session's SessionRecovery by hand and moves a fake clock, so that
// retries, grace and pauses run to the millisecond without real waiting. A test builds its session
// with make(), reports states through handleConnectionState(), advances clock_ and reads the
// result back from the session and its recovery. What the app sends over a data channel crosses
// the messenger link that init() sets up and ends in sent_. The order matters: a loss counts as a
// reconnection case only after a first Connected.
class TestSessionRecovery : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void iceRestartSeries();
    void graceEndsInterrupted_data();
    void graceEndsInterrupted();
    void graceWaitsForBothLosses();
    void connectingChangesNothing();
    void reconnectionAndInput();
    void resumeDelays_data();
    void resumeDelays();
    void nothingAfterTheEnd();

private:
    // Session id and approval are written straight into the context, so a test starts from an
    // approved session without any signalling exchange. The caller owns the session and disposes
    // of it at its end.
    std::unique_ptr<RemoteSession> make(bool host) {
        auto s = std::make_unique<RemoteSession>(api_, host, RemoteSession::Options{}, clock_);
        s->context().sessionId = QStringLiteral("rs1");
        s->context().approved = true;
        return s;
    }
    // Declared before api_, whose initialiser takes it: members are built in this order. Qt Test
    // runs all test functions on one object and init() does not reset the clock, so tests count on
    // time differences, not on absolute times.
    FakeClock clock_;
    Api api_{clock_, QStringLiteral("http://127.0.0.1:9")};
    std::unique_ptr<MessengerLink> link_;
    std::unique_ptr<MethodChannel> bridge_;
    QStringList sent_;
};

void TestSessionRecovery::init() {
    // WebRTC's messenger outlives a single test, so it is reset before the new link is attached.
    WebRTC::resetForTesting();
    link_ = std::make_unique<MessengerLink>();
    WebRTC::setMessenger(link_->appEnd());
    bridge_ = std::make_unique<MethodChannel>(link_->nativeEnd(),
                                              QString::fromLatin1(kWebRtcMethodChannel));
    sent_.clear();
    // Plays the native side: any call is answered with success and an empty value, so the app side
    // does not wait for a real bridge. The text of dataChannelSend is all that is kept.
    bridge_->setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
        if (call.method == QLatin1String("dataChannelSend"))
            sent_.append(call.arguments.toMap().value(QStringLiteral("data")).toString());
        result.success(QVariant());
    });
}

void TestSessionRecovery::cleanup() {
    // The bridge and WebRTC were both given an end of link_, so the link goes last.
    bridge_.reset();
    WebRTC::resetForTesting();
    link_.reset();
}

// While the connection stays down the viewer asks again after 1, 2, 4, 8, 15, 15 s; a
// connection resets the series.
void TestSessionRecovery::iceRestartSeries() {
    auto s = make(false);
    SessionRecovery& r = *s->recovery();
    r.handleConnectionState(State::Connected);
    QCOMPARE(s->status(), QString("Connected"));
    r.handleConnectionState(State::Disconnected);
    QCOMPARE(s->status(), QString("Reconnecting"));
    QVERIFY(r.iceReconnecting());
    // Together the gaps make 45 s, well inside the default grace of 120 s, so the session does not
    // end in the middle of the series.
    const qint64 gaps[] = {1000, 2000, 4000, 8000, 15000, 15000};
    int attempts = 0;
    for (const qint64 gap : gaps) {
        // Stopping 1 ms short and then adding the last one pins the gap exactly: for the first,
        // the count is still 0 at 999 ms and 1 at 1000 ms.
        clock_.advance(gap - 1);
        QCOMPARE(r.iceAttempts(), attempts);
        clock_.advance(1);
        QCOMPARE(r.iceAttempts(), ++attempts);
    }
    r.handleConnectionState(State::Connected);
    QCOMPARE(r.iceAttempts(), 0);
    QVERIFY(!r.iceRetryPending());
    QVERIFY(!r.iceReconnecting());
    QCOMPARE(s->reconnectTimeLeft(), 0);
    // The count had reached 6 with gaps of 15 s. A retry after 1 s that counts as number 1 shows
    // that both the count and the gap began again, here with Failed in place of Disconnected.
    r.handleConnectionState(State::Failed);
    clock_.advance(1000);
    QCOMPARE(r.iceAttempts(), 1);
    s->dispose();
}

void TestSessionRecovery::graceEndsInterrupted_data() {
    QTest::addColumn<int>("graceFromReady");  // 0: none given
    QTest::addColumn<int>("laterGrace");      // a resumed "ready" during the loss, 0: none
    QTest::addColumn<qint64>("endsAfterMs");
    QTest::newRow("default 120 s") << 0 << 0 << qint64(120'000);
    QTest::newRow("ready says 6 s") << 6 << 0 << qint64(6'000);
    QTest::newRow("a new grace applies to later losses only") << 0 << 60 << qint64(120'000);
}

void TestSessionRecovery::graceEndsInterrupted() {
    QFETCH(int, graceFromReady);
    QFETCH(int, laterGrace);
    QFETCH(qint64, endsAfterMs);
    auto s = make(true);
    // Taken before the loss, so this grace already applies to it. With 0, takeReady() is not
    // called and the default stays.
    if (graceFromReady)
        s->context().signalling->takeReady(Json{{"graceSeconds", graceFromReady}});
    SessionRecovery& r = *s->recovery();
    r.handleConnectionState(State::Connected);
    r.handleConnectionState(State::Disconnected);
    QCOMPARE(s->reconnectTimeLeft(), endsAfterMs);
    clock_.advance(1000);
    if (laterGrace)
        s->context().signalling->takeReady(Json{{"graceSeconds", laterGrace}});
    QCOMPARE(s->reconnectTimeLeft(), endsAfterMs - 1000);
    // With 1000 ms gone, this stops 1 ms before the end. For the 6 s row: 1000 + 4999 = 5999 ms
    // and still reconnecting, then the last millisecond interrupts the session.
    clock_.advance(endsAfterMs - 1001);
    QVERIFY(!s->ended());
    QCOMPARE(s->status(), QString("Reconnecting"));
    clock_.advance(1);
    QVERIFY(s->ended());
    QCOMPARE(s->status(), QString("Interrupted"));
    QCOMPARE(s->reconnectTimeLeft(), 0);
    drainEvents();
    if (laterGrace) {
        // The next loss of a session would run on the new grace.
        QCOMPARE(s->graceSeconds(), laterGrace);
    }
    s->dispose();
}

// The grace keeps running while either the connection or the socket is still lost.
void TestSessionRecovery::graceWaitsForBothLosses() {
    auto s = make(false);
    SessionRecovery& r = *s->recovery();
    r.handleConnectionState(State::Connected);
    r.handleConnectionState(State::Disconnected);
    r.loseSignalling();
    QVERIFY(s->signallingLost());
    clock_.advance(30'000);
    r.handleConnectionState(State::Connected);
    // 120 s less the 30 s already gone: the returning connection neither stops nor restarts the
    // countdown, since the socket is still lost.
    QCOMPARE(s->reconnectTimeLeft(), 90'000);
    QVERIFY(r.graceRunning());
    r.signallingBack(Json{{"type", "ready"}, {"resumed", true}});
    QVERIFY(!s->signallingLost());
    QCOMPARE(s->reconnectTimeLeft(), 0);
    QVERIFY(!r.graceRunning());
    // Longer than the 90 s that were left, so a grace that was merely hidden and still running
    // would end the session here.
    clock_.advance(120'000);
    QVERIFY(!s->ended());
    s->dispose();
}

// "connecting" changes nothing, also after a connection: a renegotiation may report it while
// media goes on, and only the liveness watch's drop is a loss.
void TestSessionRecovery::connectingChangesNothing() {
    auto s = make(true);
    SessionRecovery& r = *s->recovery();
    // Set by hand, so that the comparison below shows the status was left alone.
    s->context().setStatus(QStringLiteral("Connecting"));
    r.handleConnectionState(State::Connecting);
    QCOMPARE(s->status(), QString("Connecting"));
    r.handleConnectionState(State::Connected);
    r.handleConnectionState(State::Connecting);
    QCOMPARE(s->status(), QString("Connected"));
    QVERIFY(s->connected());
    QVERIFY(!r.graceRunning());
    QVERIFY(!r.iceReconnecting());
    s->dispose();
}

// After a reconnection the host ignores input for 750 ms, and the viewer sends one
// "input.release"; the first connection does neither.
void TestSessionRecovery::reconnectionAndInput() {
    auto host = make(true);
    SessionRecovery& h = *host->recovery();
    h.handleConnectionState(State::Connected);
    QVERIFY(!h.inputPaused());
    h.handleConnectionState(State::Disconnected);
    h.handleConnectionState(State::Connected);
    QVERIFY(h.inputPaused());
    clock_.advance(749);
    QVERIFY(h.inputPaused());
    clock_.advance(1);
    QVERIFY(!h.inputPaused());

    auto viewer = make(false);
    // An open channel is needed for the viewer's messages to reach the bridge and so sent_.
    viewer->channel()->bindData(
        std::make_shared<RTCDataChannelNative>(QStringLiteral("PC1"), QStringLiteral("kelvo"),
                                               QStringLiteral("DC1"), RTCDataChannelState::Open));
    SessionRecovery& v = *viewer->recovery();
    v.handleConnectionState(State::Connected);
    v.handleConnectionState(State::Disconnected);
    // Disconnected followed by Failed is one loss, so the Connected after it must bring one
    // release, not two.
    v.handleConnectionState(State::Failed);
    v.handleConnectionState(State::Connected);
    drainEvents();
    QCOMPARE(sent_.count(QStringLiteral(R"({"type":"input.release"})")), 1);
    // The viewer announced itself on each connection, the release came after the second (its
    // clipboard permission goes out beside).
    QStringList announced;
    for (const QString& m : sent_)
        if (!m.contains(QLatin1String("clipboard.permission")))
            announced.append(m);
    QCOMPARE(announced.last().contains("viewer.capabilities"), true);
    // -1 would mean no release and 0 a release ahead of all announcements. As the last entry is an
    // announcement, the release lies between the first and the last.
    QVERIFY(announced.indexOf(QStringLiteral(R"({"type":"input.release"})")) > 0);
    host->dispose();
    viewer->dispose();
}

// Attempts count from 0 and r stands for the random draw. The rows fit 500 ms doubled per attempt
// up to 15 s, times 0.8 + 0.4 r: attempt 1 with r = 0.5 gives 1000 × 1.0 = 1000 ms, and attempt 5
// gives 15000 × 0.8 = 12000 ms, where 16 s without the limit would give 12800. With r just below 1
// the result must be rounded, not cut off: 599.9998 becomes 600.
void TestSessionRecovery::resumeDelays_data() {
    QTest::addColumn<int>("attempt");
    QTest::addColumn<double>("r");
    QTest::addColumn<qint64>("ms");
    QTest::newRow("first, lowest") << 0 << 0.0 << qint64(400);
    QTest::newRow("first, highest") << 0 << 0.999999 << qint64(600);
    QTest::newRow("second, middle") << 1 << 0.5 << qint64(1000);
    QTest::newRow("sixth, lowest") << 5 << 0.0 << qint64(12000);
    QTest::newRow("tenth, highest") << 9 << 0.999999 << qint64(18000);
}

void TestSessionRecovery::resumeDelays() {
    QFETCH(int, attempt);
    QFETCH(double, r);
    QFETCH(qint64, ms);
    QCOMPARE(SessionRecovery::socketDelayMs(attempt, r), ms);
    // The session draws its factor for each attempt.
    auto s = make(false);
    // Replaced before the loss, because loseSignalling() already draws the first delay. That is
    // attempt 0 whatever the row says: the tenth-attempt row expects 600 ms here, not 18000.
    s->recovery()->random = [r]() { return r; };
    s->recovery()->loseSignalling();
    QCOMPARE(s->recovery()->lastSocketDelayMs(), SessionRecovery::socketDelayMs(0, r));
    s->dispose();
}

void TestSessionRecovery::nothingAfterTheEnd() {
    auto s = make(true);
    s->recovery()->handleConnectionState(State::Connected);
    // The flag is set directly rather than by ending the session, so what is tested is that
    // recovery itself looks at it: neither a later loss nor an explicit retry may start a timer or
    // change the status.
    s->context().ended = true;
    s->context().setStatus(QStringLiteral("Ended"));
    s->recovery()->handleConnectionState(State::Disconnected);
    QCOMPARE(s->status(), QString("Ended"));
    QVERIFY(!s->recovery()->iceReconnecting());
    QCOMPARE(s->reconnectTimeLeft(), 0);
    s->recovery()->retryNow();
    QVERIFY(!s->recovery()->iceRetryPending());
    s->dispose();
}

QTEST_GUILESS_MAIN(TestSessionRecovery)
#include "tst_session_recovery.moc"
