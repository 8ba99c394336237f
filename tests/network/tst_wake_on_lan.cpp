/*
 * Covers the path from a typed hardware address to datagrams on the wire: normalising, packet
 * layout, choosing an address from the network ports, and the timed sending. The sending tests use
 * loopback sockets and a fake clock, so the pauses pass only when a test advances the clock. Each
 * stores the coroutine's answer in an optional that stays empty while the call is still running,
 * which lets a test tell "not finished" from "false".
 */
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtTest>

#include "app/network/wake_on_lan.h"
#include "toolkit/fake_clock.h"

using namespace kelvo;
using namespace kelvo::app;
using Kind = NetworkPort::Kind;

class TestWakeOnLan : public QObject {
    Q_OBJECT
private slots:
    void normalize_data();
    void normalize();
    void packetLayout();
    void portChoice_data();
    void portChoice();
    void broadcastSendsSixDatagramsOverThreePasses();
    void invalidAddressSendsNothing();
    void socketErrorAnswersFalse();
    void laterFailedSendsStillAnswerTrue();
};

void TestWakeOnLan::normalize_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");  // empty: not valid
    // Surrounding blanks are trimmed, dashes become colons and letters turn lower case.
    QTest::newRow("dashes, upper case, blanks") << "  AA-BB-CC-DD-EE-FF \n" << "aa:bb:cc:dd:ee:ff";
    QTest::newRow("canonical") << "01:23:45:67:89:ab" << "01:23:45:67:89:ab";
    QTest::newRow("five pairs") << "aa:bb:cc:dd:ee" << "";
    QTest::newRow("dotted") << "aabb.ccdd.eeff" << "";
    // This and the broadcast row are well formed as six hex pairs, yet neither names a single
    // device, so both are refused.
    QTest::newRow("all zero") << " 00:00:00:00:00:00 " << "";
    QTest::newRow("broadcast") << "FF-FF-FF-FF-FF-FF" << "";
    QTest::newRow("the text null") << "null" << "";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("non-hex") << "gg:bb:cc:dd:ee:ff" << "";
}

void TestWakeOnLan::normalize() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    const auto mac = normalizeMac(text);
    // A refused address has no value and is turned into the empty text the table uses for it.
    QCOMPARE(mac.value_or(QString()), expected);
}

void TestWakeOnLan::packetLayout() {
    const auto p = magicPacket("AA-BB-CC-DD-EE-FF");
    QVERIFY(p);
    // 102 bytes are 6 bytes of 0xFF and 16 copies of the 6-byte address: 6 + 16 * 6.
    QCOMPARE(p->size(), 102);
    QCOMPARE(p->left(6), QByteArray(6, char(0xFF)));
    const QByteArray mac = QByteArray::fromHex("aabbccddeeff");
    // Copy i starts at 6 + 6 * i, so the last one, i = 15, covers bytes 96 to 101.
    for (int i = 0; i < 16; ++i) QCOMPARE(p->mid(6 + 6 * i, 6), mac);
    QVERIFY(!magicPacket("ff:ff:ff:ff:ff:ff"));
}

void TestWakeOnLan::portChoice_data() {
    QTest::addColumn<QList<NetworkPort>>("ports");
    QTest::addColumn<QString>("expected");
    QTest::newRow("wired wins over wireless listed first")
        << QList<NetworkPort>{{"wlan0", Kind::WiFi, "11:11:11:11:11:11"}, {"eth0", Kind::Ethernet, "22:22:22:22:22:22"}}
        << "22:22:22:22:22:22";
    // An all-zero address counts as none, so the wired port's preference does not apply and the
    // wireless one is taken.
    QTest::newRow("wired without a valid address: wireless")
        << QList<NetworkPort>{{"wlan0", Kind::WiFi, "11:11:11:11:11:11"}, {"eth0", Kind::Ethernet, "00:00:00:00:00:00"}}
        << "11:11:11:11:11:11";
    // tun0 has no address and is passed over; x0 comes before x1 in the list and wins.
    QTest::newRow("neither kind: first valid")
        << QList<NetworkPort>{{"tun0", Kind::Other, ""}, {"x0", Kind::Other, "33:33:33:33:33:33"}, {"x1", Kind::Other, "44:44:44:44:44:44"}}
        << "33:33:33:33:33:33";
    QTest::newRow("nothing valid") << QList<NetworkPort>{{"x", Kind::Ethernet, "bad"}} << "";
    QTest::newRow("no ports") << QList<NetworkPort>{} << "";
}

void TestWakeOnLan::portChoice() {
    QFETCH(QList<NetworkPort>, ports);
    QFETCH(QString, expected);
    QCOMPARE(macFromPorts(ports).value_or(QString()), expected);
}

void TestWakeOnLan::broadcastSendsSixDatagramsOverThreePasses() {
    QUdpSocket first, second;
    // Port 0 lets the system pick a free port, so the test needs neither fixed ports nor special
    // rights.
    QVERIFY(first.bind(QHostAddress::LocalHost, 0));
    QVERIFY(second.bind(QHostAddress::LocalHost, 0));
    FakeClock clock;
    WakeDestination dest{QHostAddress::LocalHost, first.localPort(), second.localPort()};
    std::optional<bool> result;
    QCoro::connect(sendWakePacket("aa:bb:cc:dd:ee:ff", clock, dest), this, [&](bool r) { result = r; });

    // Datagrams of one pass arrive before the 100 ms pause; the call ends after the third pause.
    QList<int> order;
    // Reads both sockets until they are empty, checking that each datagram is one whole packet.
    auto drain = [&] {
        QCoreApplication::processEvents();
        while (first.hasPendingDatagrams() || second.hasPendingDatagrams()) {
            for (QUdpSocket* s : {&first, &second}) {
                while (s->hasPendingDatagrams()) {
                    const QNetworkDatagram d = s->receiveDatagram();
                    QCOMPARE(d.data(), *magicPacket("aa:bb:cc:dd:ee:ff"));
                    // 9 and 7 are only labels for the first and second destination port; the real
                    // numbers are the ones the system picked.
                    order.append(s == &first ? 9 : 7);
                }
            }
        }
    };
    for (int pass = 1; pass <= 3; ++pass) {
        // Both sockets must have something before draining, or the count could be taken with half
        // a pass still on its way.
        QTRY_COMPARE(first.hasPendingDatagrams() && second.hasPendingDatagrams(), true);
        drain();
        // The total grows 2, 4, 6. More would mean that a pass did not wait for the clock.
        QCOMPARE(order.size(), pass * 2);
        // Even after the sixth datagram the call is still running, until the clock moves past the
        // third pause.
        QVERIFY(!result);
        clock.advance(100);
    }
    // The third advance has ended the last pause, so the answer can now arrive through the event
    // loop.
    QTRY_VERIFY(result.has_value());
    QCOMPARE(*result, true);
    QCOMPARE(order, (QList<int>{9, 7, 9, 7, 9, 7}));
}

void TestWakeOnLan::invalidAddressSendsNothing() {
    FakeClock clock;
    std::optional<bool> result;
    QCoro::connect(sendWakePacket("null", clock), this, [&](bool r) { result = r; });
    QTRY_VERIFY(result.has_value());
    QCOMPARE(*result, false);
    // A timer left here would mean the call had begun a pause before refusing the address.
    QCOMPARE(clock.pendingTimers(), 0);  // answered at once, no passes
}

void TestWakeOnLan::socketErrorAnswersFalse() {
    FakeClock clock;
    std::optional<bool> result;
    // An IPv6 destination cannot be reached from the IPv4 socket: every send fails.
    QCoro::connect(sendWakePacket("aa:bb:cc:dd:ee:ff", clock, {QHostAddress::LocalHostIPv6, 9, 7}), this,
                   [&](bool r) { result = r; });
    // The clock is never advanced in this test, so the answer has to come without waiting for a
    // pause.
    QTRY_VERIFY(result.has_value());
    QCOMPARE(*result, false);
}

void TestWakeOnLan::laterFailedSendsStillAnswerTrue() {
    QUdpSocket listener;
    QVERIFY(listener.bind(QHostAddress::LocalHost, 0));
    FakeClock clock;
    std::optional<bool> result;
    // The system refuses every send to port 0: the second send of each pass fails while the first
    // goes out whole.
    QCoro::connect(sendWakePacket("aa:bb:cc:dd:ee:ff", clock, {QHostAddress::LocalHost, listener.localPort(), 0}),
                   this, [&](bool r) { result = r; });
    // Events are handled before each advance so that the pass can send and start its pause;
    // advancing first would move the clock with nothing waiting on it. The loop stops early if an
    // answer comes.
    for (int pass = 0; pass < 3 && !result; ++pass) {
        QCoreApplication::processEvents();
        clock.advance(100);
    }
    QTRY_VERIFY(result.has_value());
    // One send that goes out is enough for true, even though the other send of each pass fails.
    QCOMPARE(*result, true);
    int received = 0;
    // The datagrams wait in the listener's buffer during the passes and are counted together here.
    while (listener.hasPendingDatagrams()) {
        QCOMPARE(listener.receiveDatagram().data(), *magicPacket("aa:bb:cc:dd:ee:ff"));
        ++received;
    }
    QCOMPARE(received, 3);  // every pass ran, although each had a failed send
}

// Sockets and the QTRY macros need an event loop but no window, so a core application is enough.
QTEST_GUILESS_MAIN(TestWakeOnLan)
#include "tst_wake_on_lan.moc"
