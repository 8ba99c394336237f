// A whole session over the real media bridges, host and viewer in two processes in two network
// namespaces, where a bridge meets what it must not take or will not do: a re-offer whose video
// names no stream ends the viewer's session with the bridge's refusal while both processes live,
// and a release step the host's bridge refuses leaves that bridge holding nothing all the same.
#include <QtTest>

#include "native/media_bridge/peer/remote_description_check.h"
#include "tests/session/session_fixture.h"
#include "tests/support/server_hooks.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

bool hasStatus(const Json& s, const char* status) {
    return getString(s, "status") == QString::fromLatin1(status);
}

bool released(const Json& s) {
    return s.value("peerConnections", -1) == 0 && s.value("localTracks", -1) == 0;
}

QStringList stepsOf(const SessionPeerProcess& p) {
    QStringList out;
    if (const Json* list = getArray(p.state(), "cleanupSteps"))
        for (const Json& step : *list)
            out.append(QString::fromStdString(step.get<std::string>()));
    return out;
}

}  // namespace

class TestBridgeSessionFaults : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void reofferWithoutSsrcEndsTheSessionWithTheRefusal();
    void refusedReleaseStepStillReleasesEverything_data();
    void refusedReleaseStepStillReleasesEverything();

private:
    // Host and viewer up to the host's screen decoded at the viewer.
    void bringUp(SessionPeerProcess& host, SessionPeerProcess& viewer);
    TwoMachines m_;
};

void TestBridgeSessionFaults::initTestCase() {
    if (const QString why = TwoMachines::unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QString error;
    QVERIFY2(m_.start("bridge-faults", &error), qPrintable(error));
}

void TestBridgeSessionFaults::bringUp(SessionPeerProcess& host, SessionPeerProcess& viewer) {
    m_.meetConfirmed(host, viewer, 10);
}

// The host's video went out in a renegotiation after the main channel, so its section follows
// the data channel's in the bundle. The same offer again without its "a=ssrc" lines, as a hostile
// host would send it, reaches the viewer.
void TestBridgeSessionFaults::reofferWithoutSsrcEndsTheSessionWithTheRefusal() {
    SessionPeerProcess host(m_.hostSide(), m_.relayPath());
    SessionPeerProcess viewer(m_.viewerSide(), m_.relayPath());
    bringUp(host, viewer);
    if (QTest::currentTestFailed())
        return;
    const QString id = getString(host.state(), "sessionId").value_or(QString());
    const Json frames = m_.signalling(id);
    Json offer;
    if (const Json* sent = getArray(frames, "host"))
        for (const Json& f : *sent)
            if (getString(f, "type") == QStringLiteral("offer"))
                offer = f;
    QVERIFY(offer.is_object());
    const QString sdp = getString(offer, "sdp").value_or(QString());
    QVERIFY(sdp.contains("a=ssrc:"));
    QStringList kept;
    for (const QString& line : sdp.split("\r\n"))
        if (!line.startsWith("a=ssrc"))
            kept.append(line);
    const QString stripped = kept.join("\r\n");
    const std::optional<QString> reason = native::refuseRemoteDescription("offer", stripped);
    QVERIFY2(reason, qPrintable(sdp));
    const HookAnswer pushed = m_.hook(
        "POST", "/__test/signalling/send",
        Json{{"sessionId", toStd(id)},
             {"role", "viewer"},
             {"frame",
              {{"type", "offer"}, {"sdp", toStd(stripped)}, {"gen", offer.value("gen", 0) + 1}}}});
    QCOMPARE(pushed.status, 200);

    QVERIFY2(viewer.waitFor([](const Json& s) { return hasStatus(s, "Ended"); }, 20000),
             qPrintable(viewer.statuses().join(", ")));
    const QString error = getString(viewer.state(), "error").value_or(QString());
    QVERIFY2(error.contains(*reason), qPrintable(error));
    // The viewer's end reaches the host; both processes are still there, and the viewer's bridge
    // let go of the connection it refused the description for.
    QVERIFY(host.waitFor([](const Json& s) { return hasStatus(s, "Ended"); }, 20000));
    QVERIFY(viewer.started());
    QVERIFY(host.started());
    QVERIFY(viewer.waitFor(released));
    QVERIFY(host.waitFor(released));
    // Each still answers its commands.
    QCOMPARE(viewer.call({{"cmd", "hostCalls"}}), QString());
    QCOMPARE(host.call({{"cmd", "hostCalls"}}), QString());
}

void TestBridgeSessionFaults::refusedReleaseStepStillReleasesEverything_data() {
    QTest::addColumn<QString>("method");
    QTest::newRow("track") << "trackDispose";
    QTest::newRow("stream") << "streamDispose";
    QTest::newRow("channel") << "dataChannelClose";
    QTest::newRow("connection close") << "peerConnectionClose";
}

void TestBridgeSessionFaults::refusedReleaseStepStillReleasesEverything() {
    QFETCH(QString, method);
    SessionPeerProcess host(m_.hostSide(), m_.relayPath(),
                            QStringList{QStringLiteral("--interpose-bridge")});
    SessionPeerProcess viewer(m_.viewerSide(), m_.relayPath());
    bringUp(host, viewer);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(host.state().value("peerConnections", 0) > 0);
    QVERIFY(host.state().value("localTracks", 0) > 0);
    QCOMPARE(host.call({{"cmd", "refuseBridge"}, {"method", toStd(method)}}), QString());
    const QString ended = host.call({{"cmd", "end"}});
    QVERIFY(host.waitFor([](const Json& s) { return hasStatus(s, "Ended"); }));
    // The release ran to its last step regardless, and the bridge holds nothing of the session.
    QVERIFY2(host.waitFor(released), dumpJson(host.state()).c_str());
    const QStringList steps = stepsOf(host);
    for (const char* step : {"capture", "channel", "peer connection", "socket"})
        QVERIFY2(steps.contains(step), qPrintable(steps.join(", ")));
    // The end tells the refusal it met.
    QVERIFY2(ended.contains(method), qPrintable(ended));
    QVERIFY(viewer.waitFor([](const Json& s) { return hasStatus(s, "Ended"); }));
    QVERIFY(viewer.waitFor(released));
}

QTEST_GUILESS_MAIN(TestBridgeSessionFaults)
#include "tst_bridge_session_faults.moc"
