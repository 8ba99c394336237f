// A signed-in workspace against the local server: it registers its device, stays present,
// comes back after the server drops its socket, relays a wake request, and stops for good
// when the server refuses it.
#include <QWebSocket>
#include <QtTest>

#include "app/core/state/presence_socket.h"
#include "tests/core/state/workspace_fixture.h"
#include "tests/support/test_server_process.h"
#include "toolkit/secure_random.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

class TestWorkspacePresence : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void registersStaysPresentReconnectsAndRelaysWake();
    void refusedAuthenticationStopsReconnecting();
    void shareAsksReachThePresenceEvents();

private:
    // Registers a second computer of the user that can be woken by the given address, and
    // leaves it offline.
    QString sleepingComputer(const QString& token, const QString& mac);
    TestServerProcess server_;
    ServerAccounts accounts_;
    QString base_;
};

void TestWorkspacePresence::initTestCase() {
    QVERIFY2(server_.start(), qPrintable(server_.errorOutput()));
    base_ = server_.baseUrl().toString();
    accounts_.base = base_;
}

QString TestWorkspacePresence::sleepingComputer(const QString& token, const QString& mac) {
    const auto registered =
        callAs(base_, token, "POST", "/api/devices",
               Json{{"name", "Basement"},
                    {"platform", "linux"},
                    {"enrollment", toStd(toBase64UrlNoPad(secureRandomBytes(16)))}});
    const QString id = getString(registered.body["device"], "id").value_or(QString());
    // It reports its address over its own presence connection, then goes to sleep.
    QWebSocket socket;
    socket.open(QUrl(QString(base_).replace("http://", "ws://") + "/ws"));
    if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000))
        return {};
    socket.sendTextMessage(toQString(
        dumpJson(Json{{"type", "auth"},
                      {"token", toStd(token)},
                      {"deviceId", toStd(id)},
                      {"shareRequests", true},
                      {"wake", {{"mac", toStd(mac)}, {"relay", false}, {"receipt", false}}}})));
    if (!QTest::qWaitFor([&] { return getBool(accounts_.presence(id), "online").value_or(false); },
                         5000))
        return {};
    socket.close();
    if (!QTest::qWaitFor([&] { return !getBool(accounts_.presence(id), "online").value_or(true); },
                         5000))
        return {};
    return id;
}

void TestWorkspacePresence::registersStaysPresentReconnectsAndRelaysWake() {
    const QString email = accounts_.create();
    WorkspaceFixture f;
    f.hostName = QStringLiteral("front-desk");
    Workspace& ws = f.make(base_);
    QVERIFY(f.signIn(email));

    // Registered and present.
    QVERIFY(ws.deviceId());
    const QString device = *ws.deviceId();
    QTRY_VERIFY(getBool(accounts_.presence(device), "online").value_or(false));
    const Json auth = accounts_.presence(device)["auth"];
    QCOMPARE(getString(auth, "token"), ws.api().token());
    QCOMPARE(getBool(auth, "shareRequests"), std::optional<bool>(true));

    // Stays present: the 20 s ping keeps it alive (the server answers every ping).
    for (int i = 0; i < 3; ++i) {
        f.clock.advance(PresenceSocket::kPingMs);
        QTest::qWait(50);
    }
    QVERIFY(ws.presenceOpen());
    QCOMPARE(ws.presence().attempts(), 0);
    QCOMPARE(getInt(accounts_.presence(device), "authentications"), 1);

    // The server drops the socket: the client comes back after about a second.
    QCOMPARE(callServer(base_, "POST", "/__test/presence/drop", Json{{"deviceId", toStd(device)}})
                 .status,
             200);
    QTRY_VERIFY(!ws.presenceOpen());
    QTRY_COMPARE(ws.presence().attempts(), 1);
    const qint64 due = f.clock.nextDueInMs();
    QVERIFY2(due >= 800 && due < 1200, qPrintable(QString::number(due)));
    f.clock.advance(due);
    QTRY_COMPARE(getInt(accounts_.presence(device), "authentications"), 2);
    QTRY_VERIFY(getBool(accounts_.presence(device), "online").value_or(false));
    QTRY_VERIFY(ws.presenceOpen());

    // This computer relays wake requests for its user's sleeping computers.
    auto relay = f.await(ws.setWakeRelayEnabled(true));
    QVERIFY(relay.isReady() && !apiFailure(relay));
    QTRY_VERIFY(getBool(accounts_.presence(device), "relay").value_or(false));
    const QString sleeper = sleepingComputer(*ws.api().token(), "AA-BB-CC-00-11-22");
    QVERIFY(!sleeper.isEmpty());
    QCOMPARE(getString(accounts_.presence(sleeper), "mac"), QStringLiteral("aa:bb:cc:00:11:22"));

    // The wake request reaches this computer over presence; the packet's 100 ms pauses run
    // on the fake clock.
    auto woken = f.await(ws.wakeDevice(sleeper), 50);
    QVERIFY(woken.isReady());
    QVERIFY2(!apiFailure(woken), qPrintable(apiFailure(woken) ? apiFailure(woken)->message() : ""));
    QVERIFY(woken.get().confirmed);
    QCOMPARE(woken.get().relay, QStringLiteral("front-desk"));
    QVERIFY(f.wakeListener.hasPendingDatagrams());
    const QByteArray packet = f.wakeListener.receiveDatagram().data();
    QCOMPARE(packet.size(), 102);
    QCOMPARE(packet, *magicPacket("aa:bb:cc:00:11:22"));

    // The relaying computer itself is online: waking it makes no sense.
    auto online = f.await(ws.wakeDevice(device));
    QCOMPARE(apiFailure(online)->message(), QStringLiteral("This device is already online."));
}

void TestWorkspacePresence::refusedAuthenticationStopsReconnecting() {
    const QString email = accounts_.create();
    WorkspaceFixture f;
    Workspace& ws = f.make(base_);
    QVERIFY(f.signIn(email));
    const QString device = *ws.deviceId();
    QTRY_VERIFY(getBool(accounts_.presence(device), "online").value_or(false));
    // An administrator revokes the sign-in; then the connection breaks.
    QCOMPARE(callServer(base_, "POST", "/__test/revoke", Json{{"email", toStd(email)}}).status,
             200);
    QCOMPARE(callServer(base_, "POST", "/__test/presence/drop", Json{{"deviceId", toStd(device)}})
                 .status,
             200);
    QTRY_COMPARE(ws.presence().attempts(), 1);
    f.clock.advance(f.clock.nextDueInMs());
    // The next attempt is refused with 1008: no timers are left, nothing more is tried.
    QTRY_COMPARE(f.clock.pendingTimers(), 0);
    QTest::qWait(100);
    QCOMPARE(f.clock.pendingTimers(), 0);
    f.clock.advance(10 * 60'000);
    QTest::qWait(100);
    QCOMPARE(getInt(accounts_.presence(device), "authentications"), 1);
    QVERIFY(!getBool(accounts_.presence(device), "online").value_or(true));
}

void TestWorkspacePresence::shareAsksReachThePresenceEvents() {
    // The workspace passes the socket's share asks on, and stops once disposed.
    const QString email = accounts_.create();
    WorkspaceFixture f;
    Workspace& ws = f.make(base_);
    QVERIFY(f.signIn(email));
    QSignalSpy events(&ws, &Workspace::presenceEvents);
    emit ws.presence().presenceEvent(QVariantMap{{"type", "share.ask"}, {"askId", "a1"}});
    QCOMPARE(events.count(), 1);
    QCOMPARE(events.first().first().toMap().value("askId").toString(), QStringLiteral("a1"));
    ws.dispose();
    emit ws.presence().presenceEvent(QVariantMap{{"type", "share.ask"}, {"askId", "a2"}});
    QCOMPARE(events.count(), 1);
    QVERIFY(!ws.presenceOpen());
}

QTEST_GUILESS_MAIN(TestWorkspacePresence)
#include "tst_workspace_presence.moc"
