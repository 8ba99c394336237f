// The host's person confirming the security code, between two real sessions whose main channels
// reach each other through a scripted bridge end: what the send rules held back until then
// reaches the viewer (the display count among it), the capture goes out, a confirmation the
// session is not ready for is refused, and a capture that cannot go out ends the session.
#include <QtTest>

#include "app/session/session_approval.h"
#include "app/session/session_displays.h"
#include "app/session/session_texts.h"
#include "app/session_services/session_verification.h"
#include "tests/session/tst_session_call_pair.h"
#include "toolkit/errors.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// The types the host announces that its send rules keep back before the code is confirmed:
// its tools and its clipboard permission.
const QStringList kHeldBack{"display.access", "display.available", "folder.access", "quality.state",
                            "clipboard.permission"};

QString outcome(QCoro::Task<> task) {
    Future<void> done = startTask(std::move(task));
    if (!waitUntilReady(done))
        return QStringLiteral("(still running)");
    try {
        done.get();
    } catch (...) {
        return exceptionText(std::current_exception());
    }
    return {};
}

QStringList heldBackAmong(const QList<Json>& sent) {
    QStringList out;
    for (const QString& type : SessionPair::types(sent))
        if (kHeldBack.contains(type))
            out.append(type);
    return out;
}

}  // namespace

class TestSessionConfirm : public QObject {
    Q_OBJECT
private slots:
    void confirmingSendsWhatWasHeldBack_data();
    void confirmingSendsWhatWasHeldBack();
    void confirmationTheSessionIsNotReadyFor_data();
    void confirmationTheSessionIsNotReadyFor();
    void aCaptureThatCannotGoOutEndsTheSession();

private:
    // Replaces the pair's host by an attended one with a security check, approved, connected
    // and with an open main channel; `capture` also makes its connection and capture stream.
    // The host's code is derived unless `derived` is false.
    bool makeCheckedHost(SessionPair& pair, bool capture, bool derived = true);
};

bool TestSessionConfirm::makeCheckedHost(SessionPair& pair, bool capture, bool derived) {
    // Two screens to count.
    pair.script = [](const MethodCall& call, MethodResult& result) {
        if (call.method != QLatin1String("getDesktopSources"))
            return false;
        QVariantList sources;
        for (const char* id : {"screen:0", "screen:1"})
            sources.append(
                QVariantMap{{"id", id},
                            {"name", id},
                            {"thumbnailSize", QVariantMap{{"width", 0}, {"height", 0}}}});
        result.success(QVariantMap{{"sources", sources}});
        return true;
    };
    pair.host.reset();
    pair.host =
        std::make_unique<RemoteSession>(pair.api, true, RemoteSession::Options{}, pair.clock);
    SessionContext& ctx = pair.host->context();
    ctx.sessionId = QStringLiteral("rs1");
    ctx.verification = std::make_unique<SessionVerification>(true, ctx.sessionId);
    ctx.approved = true;
    ctx.connected = true;
    pair.host->channel()->bindData(
        std::make_shared<RTCDataChannelNative>(QStringLiteral("PCH"), QStringLiteral("kelvo"),
                                               QStringLiteral("DCH"), RTCDataChannelState::Open));
    pair.settle();
    if (capture) {
        if (!pair.connectHost())
            return false;
    } else {
        ctx.verification->localDescription(QString::fromLatin1(SessionPair::kSdp));
        ctx.verification->remoteDescription(QString::fromLatin1(SessionPair::kSdp));
    }
    if (derived)
        ctx.verification->peerNonce(QString(64, QLatin1Char('a')));
    pair.settle();
    return ctx.verification->codeDerived() == derived;
}

void TestSessionConfirm::confirmingSendsWhatWasHeldBack_data() {
    QTest::addColumn<bool>("capture");
    QTest::newRow("no capture yet") << false;
    QTest::newRow("the capture goes out") << true;
}

void TestSessionConfirm::confirmingSendsWhatWasHeldBack() {
    QFETCH(bool, capture);
    SessionPair pair;
    QVERIFY(makeCheckedHost(pair, capture));
    // Until the person confirms, the viewer hears of none of it.
    QCOMPARE(heldBackAmong(pair.hostSent), QStringList{});
    QCOMPARE(pair.viewer->displays()->availableDisplayCount(), 0);
    const qsizetype tracksBefore = pair.argumentsOf(QStringLiteral("addTrack")).size();
    pair.hostSent.clear();

    QCOMPARE(outcome(pair.host->confirmSharePeer()), QString());
    pair.settle();
    QVERIFY(pair.host->context().verification->confirmed());
    QVERIFY(!pair.host->terminal());
    // Each goes out (the published capture may announce its quality again); the display count
    // once.
    const QStringList sent = heldBackAmong(pair.hostSent);
    for (const QString& type : kHeldBack)
        QVERIFY2(sent.contains(type), qPrintable(type + " not in " + sent.join(',')));
    QCOMPARE(sent.count(QStringLiteral("display.available")), 1);
    QCOMPARE(pair.viewer->displays()->availableDisplayCount(), 2);
    // The capture's track went out on the connection once confirmed, and only then.
    QCOMPARE(pair.argumentsOf(QStringLiteral("addTrack")).size() - tracksBefore, capture ? 1 : 0);

    // A second confirmation changes nothing and sends nothing again.
    pair.hostSent.clear();
    QCOMPARE(outcome(pair.host->confirmSharePeer()), QString());
    pair.settle();
    QCOMPARE(heldBackAmong(pair.hostSent), QStringList{});
}

void TestSessionConfirm::confirmationTheSessionIsNotReadyFor_data() {
    QTest::addColumn<QString>("state");
    QTest::newRow("the connection is not connected") << "disconnected";
    QTest::newRow("the main channel is not open") << "channel connecting";
    QTest::newRow("the main channel closed") << "channel closed";
    QTest::newRow("not approved") << "unapproved";
    QTest::newRow("no code yet") << "underived";
    QTest::newRow("ended") << "ended";
}

void TestSessionConfirm::confirmationTheSessionIsNotReadyFor() {
    QFETCH(QString, state);
    SessionPair pair;
    QVERIFY(makeCheckedHost(pair, false, state != QLatin1String("underived")));
    SessionContext& ctx = pair.host->context();
    if (state == QLatin1String("disconnected"))
        ctx.connected = false;
    if (state == QLatin1String("channel connecting") || state == QLatin1String("channel closed"))
        ctx.peer->setDataChannel(std::make_shared<RTCDataChannelNative>(
            QStringLiteral("PCH"), QStringLiteral("kelvo"), QStringLiteral("DCH"),
            state == QLatin1String("channel closed") ? RTCDataChannelState::Closed
                                                     : RTCDataChannelState::Connecting));
    if (state == QLatin1String("unapproved"))
        ctx.approved = false;
    if (state == QLatin1String("ended"))
        QVERIFY(waitUntilReady(pair.host->ending()->end()));
    pair.hostSent.clear();
    QCOMPARE(outcome(pair.host->confirmSharePeer()), session_text::kCheckNotFinished);
    pair.settle();
    QVERIFY(!ctx.verification->confirmed());
    QCOMPARE(heldBackAmong(pair.hostSent), QStringList{});
    QCOMPARE(pair.viewer->displays()->availableDisplayCount(), 0);
    // Nothing to confirm on a viewer.
    QCOMPARE(outcome(pair.viewer->confirmSharePeer()), QString());
}

void TestSessionConfirm::aCaptureThatCannotGoOutEndsTheSession() {
    SessionPair pair;
    QVERIFY(makeCheckedHost(pair, true));
    const auto sources = pair.script;
    // The bridge refuses the capture's publication.
    pair.script = [sources](const MethodCall& call, MethodResult& result) {
        if (call.method == QLatin1String("getSenders")) {
            result.error(QStringLiteral("GetSendersFailed"), QStringLiteral("Error no senders"));
            return true;
        }
        return sources(call, result);
    };
    pair.hostSent.clear();
    const QString failure = outcome(pair.host->confirmSharePeer());
    QVERIFY2(!failure.isEmpty() && failure != QLatin1String("(still running)"),
             qPrintable(failure));
    pair.settle();
    QVERIFY(pair.host->terminal());
    QCOMPARE(pair.host->status(), session_text::kEnded);
    // The viewer is told on the main channel and ends too; none of the tools were announced.
    QVERIFY(SessionPair::types(pair.hostSent).contains(QStringLiteral("session.end")));
    QTRY_VERIFY(pair.viewer->terminal());
    QCOMPARE(heldBackAmong(pair.hostSent), QStringList{});
    QCOMPARE(pair.viewer->displays()->availableDisplayCount(), 0);
}

QTEST_GUILESS_MAIN(TestSessionConfirm)
#include "tst_session_confirm.moc"
