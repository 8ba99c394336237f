/*
 * Drives PresenceSocket over real loopback sockets but with a fake clock. Frames, refusals and
 * closes therefore arrive through the event loop and are awaited with the QTRY macros, while
 * pings, handshake limits and reconnection delays pass only when a test advances the clock.
 * Fixture supplies the environment as callbacks that read its own fields, so a test may change the
 * url, workspace or transport rule between two connects. ScriptedServer plays the other end, and
 * bare TCP servers are used where a port must refuse or stay silent. A test sets fields and
 * preferences, calls build, then connects.
 */
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QUdpSocket>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

#include "app/core/state/preferences.h"
#include "app/core/state/presence_socket.h"
#include "app/network/wake_on_lan.h"
#include "toolkit/fake_clock.h"

using namespace kelvo;
using namespace kelvo::app;

namespace {

// A scripted presence server on loopback: records what each client sends and lets the test
// push frames or close with a code.
class ScriptedServer : public QObject {
public:
    // Port 0 lets the system pick a free port, which url() then reads back, so tests do not
    // compete for a fixed one.
    ScriptedServer() : server_("presence", QWebSocketServer::NonSecureMode) {
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QWebSocketServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so the queue is emptied until
            // it returns null.
            while (QWebSocket* s = server_.nextPendingConnection()) {
                s->setParent(this);  // the server hands them over without an owner
                clients.append(s);
                connect(s, &QWebSocket::textMessageReceived, this, [this](const QString& t) { received.append(t); });
            }
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(server_.serverPort())); }
    // Null until the first client has connected, hence the QTRY_VERIFY(server.last()) before a
    // test uses it.
    QWebSocket* last() const { return clients.isEmpty() ? nullptr : clients.last(); }
    // Text frames from all clients in one list, in order of arrival. The first is normally the
    // auth message, so the counts in the tests include it.
    QStringList received;
    // Closed sockets are not removed, so the size is the number of connections ever made, which is
    // how tests detect a reconnection.
    QList<QWebSocket*> clients;

private:
    QWebSocketServer server_;
};

// The callbacks made in build capture this object's address, so a Fixture must not be moved or
// copied once built.
struct Fixture {
    FakeClock clock;
    MemoryPreferences prefs;
    QUrl url;
    QString token = "tok-1";
    QString deviceId = "dev-1";
    QString workspaceId;
    std::optional<QString> mac = QString("aa:bb:cc:dd:ee:ff");
    double random = 0.5;
    bool transportAllowed = true;
    QStringList wakeRequests;
    // Optional. While it is empty, a wake request is recorded and answered with false, and no
    // packet is sent.
    std::function<QCoro::Task<bool>(QString)> sendWake;
    // Declared last so that it is destroyed first, while the clock, the preferences and the fields
    // its callbacks read still exist.
    std::unique_ptr<PresenceSocket> presence;

    // Call it after the preferences are set. A second call replaces the previous socket with a new
    // one.
    void build() {
        PresenceSocket::Environment env;
        env.token = [this] { return token; };
        env.deviceId = [this] { return deviceId; };
        env.workspaceId = [this] { return workspaceId; };
        env.serverBase = [] { return QString("http://127.0.0.1"); };
        env.socketUri = [this] { return url; };
        env.transportAllowed = [this] { return transportAllowed; };
        env.preferences = &prefs;
        env.localMacAddress = [this] { return mac; };
        env.random = [this] { return random; };
        env.sendWakePacket = [this](QString m) -> QCoro::Task<bool> {
            // Noted before anything is sent, so the list shows the request even if the sending
            // fails.
            wakeRequests.append(m);
            if (sendWake) co_return co_await sendWake(m);
            co_return false;
        };
        presence = std::make_unique<PresenceSocket>(clock, env);
    }
    // Must use the same server base as env.serverBase, or the stored settings would not be found.
    // The relay setting has this key with ".relay" added.
    QString key() const { return PresenceSocket::wakeKey("http://127.0.0.1", deviceId); }
};

}  // namespace

class TestPresenceSocket : public QObject {
    Q_OBJECT
private slots:
    void reconnectDelays_data();
    void reconnectDelays();
    void authMessageForms_data();
    void authMessageForms();
    void pingsEvery20Seconds();
    void lossesGrowTheDelayAndAFrameResetsIt();
    void handshakeTimeoutCountsAsLoss();
    void destroyedDuringHandshakeLeavesNothingWaiting();
    void closeCode1008EndsReconnection();
    void wakeOrderIsRelayedAndAnswered();
    void wakeOrderIgnoredWithoutRelay();
    void shareAsksPublishedStaleOnesDropped();
    void resumeWaitsForQuietSocket();
    void refusedTransportOpensNothing();
};

void TestPresenceSocket::reconnectDelays_data() {
    QTest::addColumn<int>("attempts");
    QTest::addColumn<qint64>("base");
    // The base doubles from 1000 ms and stops at 30000: attempt 5 would give 32000 and is capped.
    // Attempt 40 shows that a large count stays at the cap instead of overflowing.
    for (auto [a, b] : std::vector<std::pair<int, qint64>>{{0, 1000}, {1, 2000}, {2, 4000}, {3, 8000}, {4, 16000}, {5, 30000}, {40, 30000}})
        QTest::addRow("attempt %d", a) << a << b;
}

void TestPresenceSocket::reconnectDelays() {
    QFETCH(int, attempts);
    QFETCH(qint64, base);
    // The random number spreads the base by 20 % either way. For base 1000, 0.0 gives 800, 0.5
    // gives 1000, and a number just below 1 gives at most 1200.
    QCOMPARE(PresenceSocket::reconnectDelayMs(attempts, 0.0), qint64(base * 0.8));
    QCOMPARE(PresenceSocket::reconnectDelayMs(attempts, 0.5), base);
    const qint64 top = PresenceSocket::reconnectDelayMs(attempts, 0.9999999);
    QVERIFY(top < qint64(base * 1.2) + 1 && top > base);
}

// The expected texts are compared character by character, so they fix the order of the keys as
// well as their values. With neither setting stored the message has no "wake" key at all; once one
// is stored, "wake" is present, as null when waking is off or no address was found.
void TestPresenceSocket::authMessageForms_data() {
    QTest::addColumn<QVariant>("wake");    // stored wake setting, invalid = absent
    QTest::addColumn<QVariant>("relay");   // stored relay setting
    QTest::addColumn<bool>("macFound");
    QTest::addColumn<QString>("workspace");
    QTest::addColumn<QString>("expected");
    const QString head = R"({"type":"auth","token":"tok-1","deviceId":"dev-1",)";
    QTest::newRow("no wake settings") << QVariant() << QVariant() << true << "" << head + R"("shareRequests":true})";
    QTest::newRow("workspace selected") << QVariant() << QVariant() << true << "w9"
                                        << head + R"("workspace":"w9","shareRequests":true})";
    QTest::newRow("wake off, relay off") << QVariant(false) << QVariant(false) << true << ""
                                         << head + R"("shareRequests":true,"wake":null})";
    // With no relay setting stored, relay follows the wake setting, so both "relay" and "receipt"
    // are true.
    QTest::newRow("wake on, relay follows") << QVariant(true) << QVariant() << true << ""
        << head + R"("shareRequests":true,"wake":{"mac":"aa:bb:cc:dd:ee:ff","relay":true,"receipt":true}})";
    QTest::newRow("wake on, relay stored off") << QVariant(true) << QVariant(false) << true << ""
        << head + R"("shareRequests":true,"wake":{"mac":"aa:bb:cc:dd:ee:ff","relay":false,"receipt":false}})";
    // No address means that this device cannot be woken, but it can still wake others, so
    // "wakeRelay" is sent beside the null.
    QTest::newRow("wake on, no address, relay on") << QVariant(true) << QVariant(true) << false << ""
        << head + R"("shareRequests":true,"wake":null,"wakeRelay":true})";
    QTest::newRow("wake off, relay on") << QVariant(false) << QVariant(true) << true << ""
        << head + R"("shareRequests":true,"wake":null,"wakeRelay":true})";
}

void TestPresenceSocket::authMessageForms() {
    QFETCH(QVariant, wake);
    QFETCH(QVariant, relay);
    QFETCH(bool, macFound);
    QFETCH(QString, workspace);
    QFETCH(QString, expected);
    ScriptedServer server;
    Fixture f;
    f.url = server.url();
    f.workspaceId = workspace;
    if (!macFound) f.mac.reset();
    // An invalid cell leaves the key unset, which is a different case from a stored false.
    if (wake.isValid()) f.prefs.setValue(f.key(), wake);
    if (relay.isValid()) f.prefs.setValue(f.key() + ".relay", relay);
    f.build();
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without
    // being awaited.
    f.presence->connectPresence();
    QTRY_COMPARE(server.received.size(), 1);
    QCOMPARE(server.received.first(), expected);
}

void TestPresenceSocket::pingsEvery20Seconds() {
    ScriptedServer server;
    Fixture f;
    f.url = server.url();
    f.build();
    f.presence->connectPresence();
    QTRY_COMPARE(server.received.size(), 1);
    // One millisecond short of the period. Handling events afterwards gives a ping sent too early
    // a chance to arrive and spoil the count.
    f.clock.advance(19'999);
    QCoreApplication::processEvents();
    QCOMPARE(server.received.size(), 1);
    f.clock.advance(1);
    QTRY_COMPARE(server.received.size(), 2);
    QCOMPARE(server.received.last(), QString(R"({"type":"ping"})"));
    // Two more periods in one step must give two more pings, which takes the count from 2 to 4.
    f.clock.advance(40'000);
    QTRY_COMPARE(server.received.size(), 4);
}

void TestPresenceSocket::lossesGrowTheDelayAndAFrameResetsIt() {
    // Nothing listens on this port: every attempt fails at once.
    QTcpServer probe;
    // Listening and closing again yields a port number that was free a moment ago, so connecting
    // to it is refused.
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 deadPort = probe.serverPort();
    probe.close();
    Fixture f;
    f.url = QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(deadPort));
    f.random = 0.0;  // the low end of the ±20 % band
    f.build();
    f.presence->connectPresence();
    // These are the bases times 0.8: 1000 gives 800, 16000 gives 12800, and from the sixth loss on
    // the capped 30000 gives 24000.
    const QList<qint64> expected{800, 1600, 3200, 6400, 12800, 24000, 24000};
    for (qint64 delay : expected) {
        QTRY_COMPARE(f.clock.nextDueInMs(), delay);  // the refusal replaced the handshake limit
        // A single timer, so the handshake limit of the failed attempt was cancelled and did not
        // stay beside the reconnection.
        QCOMPARE(f.clock.pendingTimers(), 1);
        f.clock.advance(delay);
    }
    // The last advance started an eighth attempt, but its refusal needs the event loop to arrive,
    // so seven losses are counted.
    QCOMPARE(f.presence->attempts(), 7);

    // A server appears; its first frame resets the sequence.
    ScriptedServer server;
    f.url = server.url();
    f.presence->connectPresence();
    QTRY_VERIFY(server.last());
    server.last()->sendTextMessage("not json");  // still a sign of life
    QTRY_COMPARE(f.presence->attempts(), 0);
    server.last()->close(QWebSocketProtocol::CloseCodeGoingAway);
    // The first delay again, 1000 times 0.8. This close code allows reconnection, unlike 1008.
    QTRY_COMPARE(f.clock.nextDueInMs(), 800);
}

void TestPresenceSocket::handshakeTimeoutCountsAsLoss() {
    QTcpServer silent;  // accepts the connection and never answers the upgrade
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    Fixture f;
    f.url = QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(silent.serverPort()));
    f.build();
    f.presence->connectPresence();
    QTRY_VERIFY(silent.hasPendingConnections());
    QCOMPARE(f.clock.pendingTimers(), 1);  // the handshake limit
    QCOMPARE(f.clock.nextDueInMs(), PresenceSocket::kHandshakeMs);
    f.clock.advance(PresenceSocket::kHandshakeMs);
    // The clock is fake, so the limit passes without real waiting. The loss is counted as the
    // first, and with random at 0.5 its delay is exactly 1000 ms.
    QTRY_COMPARE(f.presence->attempts(), 1);
    QCOMPARE(f.clock.nextDueInMs(), 1000);
}

void TestPresenceSocket::destroyedDuringHandshakeLeavesNothingWaiting() {
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    Fixture f;
    f.url = QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(silent.serverPort()));
    f.build();
    bool finished = false;
    // Here the task is kept track of, to show that it ends even though its socket object is
    // destroyed in the middle of the handshake.
    QCoro::connect(f.presence->connectPresence(), this, [&] { finished = true; });
    QTRY_VERIFY(silent.hasPendingConnections());
    QVERIFY(!finished);
    f.presence.reset();
    // The attempt ended with its owner, not 8 s later: no timer is left and the task is done.
    QCOMPARE(f.clock.pendingTimers(), 0);
    QTRY_VERIFY(finished);

    // A new connect also ends the attempt still in its handshake.
    f.build();
    f.presence->connectPresence();
    QTRY_COMPARE(silent.hasPendingConnections(), true);
    // The timers must be gone as soon as this returns; the next check does not run the event loop
    // first.
    f.presence->disconnectPresence();
    QCOMPARE(f.clock.pendingTimers(), 0);
}

void TestPresenceSocket::closeCode1008EndsReconnection() {
    ScriptedServer server;
    Fixture f;
    f.url = server.url();
    f.build();
    f.presence->connectPresence();
    QTRY_VERIFY(server.last());
    QTRY_COMPARE(server.received.size(), 1);
    // Sends close code 1008, which must stop automatic reconnection: the same refused token would
    // only be refused again.
    server.last()->close(QWebSocketProtocol::CloseCodePolicyViolated, "bad token");
    QTRY_VERIFY(!f.presence->isOpen());
    QCoreApplication::processEvents();
    QCOMPARE(f.clock.pendingTimers(), 0);  // neither ping nor reconnection
    // Far beyond the longest delay, about 36 s (30000 ms plus 20 %), so a reconnection still
    // planned would have come due.
    f.clock.advance(10 * 60'000);
    QCOMPARE(server.clients.size(), 1);
    // Back in the foreground long after the last frame: connect again.
    f.clock.advance(PresenceSocket::kResumeQuietMs);
    f.presence->resumePresence();
    QTRY_COMPARE(server.clients.size(), 2);
}

void TestPresenceSocket::wakeOrderIsRelayedAndAnswered() {
    QUdpSocket listener;
    QVERIFY(listener.bind(QHostAddress::LocalHost, 0));
    ScriptedServer server;
    Fixture f;
    f.url = server.url();
    f.prefs.setValue(f.key() + ".relay", true);
    // Both port arguments name the listener on loopback, so the packets arrive here and not on the
    // network.
    f.sendWake = [&](QString m) { return sendWakePacket(m, f.clock, {QHostAddress::LocalHost, listener.localPort(), listener.localPort()}); };
    f.build();
    f.presence->connectPresence();
    QTRY_VERIFY(server.last());
    server.last()->sendTextMessage(R"({"type":"wake","mac":"11-22-33-44-55-66","request":"r-7"})");
    QTRY_VERIFY(listener.hasPendingDatagrams());
    const QNetworkDatagram d = listener.receiveDatagram();
    // A magic packet is six 0xFF bytes followed by the address 16 times: 6 + 16 * 6 = 102. Bytes 6
    // to 11 are the first copy, and they show that the form with dashes was understood.
    QCOMPARE(d.data().size(), 102);
    QCOMPARE(d.data().mid(6, 6), QByteArray::fromHex("112233445566"));
    // sendWakePacket is given the fake clock, so a pause between its packets ends only when the
    // test advances time. Events are handled before each step of 100 ms.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        f.clock.advance(100);
    }
    QTRY_COMPARE(server.received.size(), 2);
    QCOMPARE(server.received.last(), QString(R"({"type":"wake.result","request":"r-7","sent":true})"));

    // Without an address nothing goes out and the answer says so.
    server.last()->sendTextMessage(R"({"type":"wake","request":"r-8"})");
    QTRY_COMPARE(server.received.size(), 3);
    QCOMPARE(server.received.last(), QString(R"({"type":"wake.result","request":"r-8","sent":false})"));
    // The absent address reaches the sender as the text "null", which is not an address, so
    // sending fails and the answer carries false.
    QCOMPARE(f.wakeRequests.last(), QString("null"));
}

void TestPresenceSocket::wakeOrderIgnoredWithoutRelay() {
    ScriptedServer server;
    Fixture f;
    f.url = server.url();
    // Wake is stored as off and relay is not stored, so relay is off too.
    f.prefs.setValue(f.key(), false);
    f.build();
    f.presence->connectPresence();
    QTRY_VERIFY(server.last());
    server.last()->sendTextMessage(R"({"type":"wake","mac":"11:22:33:44:55:66","request":"r"})");
    server.last()->sendTextMessage(R"({"type":"share.ask","askId":"a1"})");  // a marker after it
    // Created after the frames are sent, yet it misses nothing, because they are delivered only
    // once the event loop runs. Frames on one socket keep their order, so when the marker's event
    // is seen the wake order has already been handled.
    QSignalSpy events(f.presence.get(), &PresenceSocket::presenceEvent);
    QTRY_COMPARE(events.count(), 1);
    QVERIFY(f.wakeRequests.isEmpty());
    // Just the auth message: an ignored order gets no "sent":false answer either.
    QCOMPARE(server.received.size(), 1);
}

void TestPresenceSocket::shareAsksPublishedStaleOnesDropped() {
    ScriptedServer server;
    Fixture f;
    f.url = server.url();
    f.build();
    QSignalSpy events(f.presence.get(), &PresenceSocket::presenceEvent);
    f.presence->connectPresence();
    QTRY_VERIFY(server.last());
    QWebSocket* old = server.last();
    old->sendTextMessage(R"({"type":"share.ask","askId":"a1","name":"Desk"})");
    old->sendTextMessage(R"({"type":"share.ask.closed","askId":"a1"})");
    old->sendTextMessage(R"({"type":"other"})");
    QTRY_COMPARE(events.count(), 2);
    QCOMPARE(events.at(0).at(0).toMap().value("name").toString(), QString("Desk"));
    QCOMPARE(events.at(1).at(0).toMap().value("type").toString(), QString("share.ask.closed"));

    // A workspace switch reconnects; a frame still travelling on the old socket is dropped.
    f.workspaceId = "w2";
    f.presence->connectPresence();
    // The old server-side socket still exists, since the server never deletes its clients, so this
    // frame really is sent after the switch.
    old->sendTextMessage(R"({"type":"share.ask","askId":"late"})");
    QTRY_COMPARE(server.clients.size(), 2);
    server.last()->sendTextMessage(R"({"type":"share.ask","askId":"new"})");
    // Three in all: neither the "other" frame nor the late one was published, and the last event
    // comes from the new socket.
    QTRY_COMPARE(events.count(), 3);
    QCOMPARE(events.last().at(0).toMap().value("askId").toString(), QString("new"));
}

void TestPresenceSocket::resumeWaitsForQuietSocket() {
    ScriptedServer server;
    Fixture f;
    f.url = server.url();
    f.build();
    QSignalSpy events(f.presence.get(), &PresenceSocket::presenceEvent);
    f.presence->connectPresence();
    QTRY_VERIFY(server.last());
    server.last()->sendTextMessage(R"({"type":"share.ask","askId":"a"})");
    QTRY_COMPARE(events.count(), 1);
    f.clock.advance(10'000);
    f.presence->resumePresence();  // a live socket heard from 10 s ago: nothing to do
    QCoreApplication::processEvents();
    QCOMPARE(server.clients.size(), 1);
    // Now 25 s since the last frame. The client's own ping at 20 s got no reply and does not count
    // as hearing from the server, so resuming connects again.
    f.clock.advance(15'000);
    f.presence->resumePresence();
    QTRY_COMPARE(server.clients.size(), 2);
}

void TestPresenceSocket::refusedTransportOpensNothing() {
    // An address that may not carry the token in clear: no socket, no reconnection either.
    ScriptedServer server;
    Fixture f;
    f.url = server.url();
    f.transportAllowed = false;
    f.build();
    f.presence->connectPresence();
    // That something does not happen cannot be awaited, so real time is allowed for a wrongly
    // opened socket to reach the server.
    QTest::qWait(100);
    QVERIFY(server.clients.isEmpty());
    QCOMPARE(f.clock.pendingTimers(), 0);
    // The rule is read again at each connect, so the same object connects once it is allowed.
    f.transportAllowed = true;
    f.presence->connectPresence();
    QTRY_COMPARE(server.received.size(), 1);
}

// Sockets and events need just a QCoreApplication, so this test runs without a display.
QTEST_GUILESS_MAIN(TestPresenceSocket)
#include "tst_presence_socket.moc"
