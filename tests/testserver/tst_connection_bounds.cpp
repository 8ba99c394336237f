// Connections a hostile or careless client holds on the test server: idle and half-sent ones
// are closed after their time-out (on the server's clock, which the tests move), one address
// holds a bounded number, "Connection: close" and HTTP/1.0 end after their answer, an
// "Upgrade" on a plain path is answered as plain HTTP, and thousands of half-sent requests
// leave the server answering. Real sockets from loopback addresses of their own.
#include <QTcpSocket>
#include <QtTest>
#include <memory>

#include <sys/resource.h>

#include "tests/support/signed_up_person.h"
#include "tests/support/test_server_process.h"
#include "toolkit/json.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

// One raw connection from a loopback source address of its choosing, keeping what comes back.
class RawClient {
public:
    RawClient(quint16 port, const QString& source, QByteArray first = {})
        : first_(std::move(first)) {
        QObject::connect(&socket_, &QTcpSocket::connected, [this]() {
            connected = true;
            if (!first_.isEmpty())
                socket_.write(first_);
        });
        QObject::connect(&socket_, &QTcpSocket::readyRead, [this]() { in += socket_.readAll(); });
        QObject::connect(&socket_, &QTcpSocket::disconnected, [this]() { closed = true; });
        QObject::connect(&socket_, &QTcpSocket::errorOccurred,
                         [this](QAbstractSocket::SocketError) {
                             if (socket_.state() == QAbstractSocket::UnconnectedState)
                                 closed = true;
                         });
        if (!source.isEmpty())
            socket_.bind(QHostAddress(source), 0);
        socket_.connectToHost(QHostAddress::LocalHost, port);
    }
    void write(const QByteArray& bytes) { socket_.write(bytes); }

    // The complete answers received so far: status codes, and the heads for their headers.
    QList<int> statuses() const { return parse().first; }
    QList<QByteArray> heads() const { return parse().second; }

    QByteArray in;
    bool connected = false;
    bool closed = false;

private:
    std::pair<QList<int>, QList<QByteArray>> parse() const {
        QList<int> codes;
        QList<QByteArray> heads;
        qsizetype at = 0;
        while (true) {
            const qsizetype end = in.indexOf("\r\n\r\n", at);
            if (end < 0)
                break;
            const QByteArray head = in.mid(at, end - at);
            qsizetype length = 0;
            for (const QByteArray& line : head.split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            if (in.size() < end + 4 + length)
                break;
            codes << head.mid(9, 3).toInt();
            heads << head.toLower();
            at = end + 4 + length;
        }
        return {codes, heads};
    }

    QByteArray first_;
    QTcpSocket socket_;
};

const QByteArray kHealth = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

}  // namespace

class TestConnectionBounds : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void timeOutsRunOnTheServersClock_data();
    void timeOutsRunOnTheServersClock();
    void closeIsHonoured_data();
    void closeIsHonoured();
    void upgradeOnAPlainPathGetsAPlainAnswer_data();
    void upgradeOnAPlainPathGetsAPlainAnswer();
    void oneAddressHoldsABoundedNumberOfConnections();
    void thousandsOfHalfSentRequestsLeaveItAnswering();

private:
    void advanceClock(qint64 ms) {
        QCOMPARE(
            callServer(base_, "POST", "/__test/unattended/clock", Json{{"advanceMs", ms}}).status,
            200);
    }
    // A plain request from another address is answered.
    bool answersAFreshClient(const QString& source = QStringLiteral("127.0.0.1")) {
        RawClient c(server_.port(), source, kHealth);
        return eventually([&]() { return !c.statuses().isEmpty() || c.closed; }, 30000) &&
               c.statuses().value(0) == 200;
    }

    TestServerProcess server_;
    QString base_;
};

void TestConnectionBounds::initTestCase() {
    // Thousands of sockets need as many descriptors; the server raises its own limit too.
    rlimit files{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &files), 0);
    QVERIFY2(files.rlim_cur >= 6000,
             qPrintable(QStringLiteral("only %1 file descriptors allowed").arg(files.rlim_cur)));
    QVERIFY2(server_.start(), qPrintable(server_.errorOutput()));
    base_ = server_.baseUrl().toString();
}

void TestConnectionBounds::timeOutsRunOnTheServersClock_data() {
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("rest");  // sent after the clock moved; empty: nothing more
    QTest::addColumn<qint64>("advanceMs");
    QTest::addColumn<QList<int>>("statuses");  // what the client reads in the end
    QTest::addColumn<bool>("closed");
    QTest::newRow("half-sent head") << QByteArray("GET /health HTTP/1.1\r\nHost: x\r\n")
                                    << QByteArray() << qint64(31'000) << QList<int>{408} << true;
    QTest::newRow("half-sent body")
        << QByteArray("POST /__test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{")
        << QByteArray() << qint64(31'000) << QList<int>{408} << true;
    QTest::newRow("nothing sent") << QByteArray() << QByteArray() << qint64(121'000) << QList<int>{}
                                  << true;
    QTest::newRow("idle after an answer")
        << kHealth << QByteArray() << qint64(121'000) << QList<int>{200} << true;
    // Within its time-out the request is still read.
    QTest::newRow("finished within the time-out")
        << QByteArray("GET /health HTTP/1.1\r\n") << QByteArray("Host: x\r\n\r\n") << qint64(20'000)
        << QList<int>{200} << false;
    QTest::newRow("idle within the time-out")
        << kHealth << kHealth << qint64(100'000) << QList<int>{200, 200} << false;
}

void TestConnectionBounds::timeOutsRunOnTheServersClock() {
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, rest);
    QFETCH(qint64, advanceMs);
    QFETCH(QList<int>, statuses);
    QFETCH(bool, closed);
    RawClient c(server_.port(), QStringLiteral("127.0.0.20"), sent);
    QVERIFY(eventually([&]() { return c.connected; }));
    if (sent.endsWith("\r\n\r\n"))
        QVERIFY(eventually([&]() { return !c.statuses().isEmpty(); }));
    else  // the server has read what was sent: a later request of its own is answered first
        QVERIFY(answersAFreshClient(QStringLiteral("127.0.0.21")));
    advanceClock(advanceMs);
    if (!rest.isEmpty())
        c.write(rest);
    if (closed)
        QVERIFY(eventually([&]() { return c.closed; }, 10000));
    else
        QVERIFY(eventually([&]() { return c.statuses().size() == statuses.size(); }, 10000));
    QCOMPARE(c.statuses(), statuses);
    if (statuses == QList<int>{408})
        QVERIFY(c.in.contains(R"("error")"));
}

void TestConnectionBounds::closeIsHonoured_data() {
    QTest::addColumn<QByteArray>("request");
    // Each is followed by a second request on the same connection, which is not answered.
    QTest::newRow("Connection: close")
        << QByteArray("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    QTest::newRow("Connection: close among other tokens")
        << QByteArray("GET /health HTTP/1.1\r\nHost: x\r\nConnection: TE, Close\r\n\r\n");
    QTest::newRow("HTTP/1.0") << QByteArray("GET /health HTTP/1.0\r\n\r\n");
    QTest::newRow("HTTP/1.0 with a body")
        << QByteArray("POST /__test/echo HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}");
}

void TestConnectionBounds::closeIsHonoured() {
    QFETCH(QByteArray, request);
    RawClient c(server_.port(), QStringLiteral("127.0.0.22"), request + kHealth);
    QVERIFY(eventually([&]() { return c.closed; }, 10000));
    QCOMPARE(c.statuses(), QList<int>{200});
    QVERIFY2(c.heads().value(0).contains("\r\nconnection: close"), c.in.constData());
}

void TestConnectionBounds::upgradeOnAPlainPathGetsAPlainAnswer_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("a WebSocket handshake") << QByteArray(
        "GET /health HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // The dropped line is the head's last one; the head must still end where it did.
    QTest::newRow("Upgrade last") << QByteArray(
        "GET /health HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    QTest::newRow("Upgrade last, bare line ends")
        << QByteArray("GET /health HTTP/1.1\nHost: x\nConnection: Upgrade\nUpgrade: websocket\n\n");
}

void TestConnectionBounds::upgradeOnAPlainPathGetsAPlainAnswer() {
    QFETCH(QByteArray, request);
    RawClient c(server_.port(), QStringLiteral("127.0.0.23"), request);
    QVERIFY(eventually([&]() { return !c.statuses().isEmpty() || c.closed; }, 10000));
    QCOMPARE(c.statuses(), QList<int>{200});
    QVERIFY(!c.in.contains("Sec-WebSocket-Accept"));
    // The connection goes on speaking HTTP.
    c.write(kHealth);
    QVERIFY(eventually([&]() { return c.statuses().size() == 2 || c.closed; }, 10000));
    QCOMPARE(c.statuses(), (QList<int>{200, 200}));
}

// One address holds at most 512 connections; the next ones are told so and closed, and other
// addresses are served.
void TestConnectionBounds::oneAddressHoldsABoundedNumberOfConnections() {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 600; ++i)
        clients.push_back(std::make_unique<RawClient>(server_.port(), QStringLiteral("127.0.0.30"),
                                                      QByteArray("GET /health HTTP/1.1\r\n")));
    const auto refused = [&]() {
        int n = 0;
        for (const auto& c : clients)
            n += c->statuses() == QList<int>{429} && c->closed ? 1 : 0;
        return n;
    };
    QVERIFY2(eventually([&]() { return refused() == 88; }, 60000),
             qPrintable(QString::number(refused())));
    QVERIFY(clients.back()->in.contains(R"("error")"));
    QVERIFY(answersAFreshClient(QStringLiteral("127.0.0.31")));
    int open = 0;
    for (const auto& c : clients)
        open += c->closed ? 0 : 1;
    QCOMPARE(open, 512);
}

// 5,000 clients, ten addresses of 500, each with a request head begun and never finished: the
// server holds them all, still answers anyone else, and once their time-out passes closes
// every one of them with a 408.
void TestConnectionBounds::thousandsOfHalfSentRequestsLeaveItAnswering() {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 5000; ++i)
        clients.push_back(std::make_unique<RawClient>(
            server_.port(), QStringLiteral("127.0.1.%1").arg(10 + i / 500),
            QByteArray("POST /__test/echo HTTP/1.1\r\nHost: x\r\nContent-Le")));
    const auto count = [&](const std::function<bool(const RawClient&)>& what) {
        return int(
            std::count_if(clients.begin(), clients.end(), [&](const auto& c) { return what(*c); }));
    };
    QVERIFY2(
        eventually([&]() { return count([](const RawClient& c) { return c.connected; }) == 5000; },
                   120000),
        qPrintable(QString::number(count([](const RawClient& c) { return c.connected; }))));
    QVERIFY(answersAFreshClient());
    QCOMPARE(count([](const RawClient& c) { return c.closed; }), 0);
    advanceClock(31'000);
    QVERIFY2(
        eventually([&]() { return count([](const RawClient& c) { return c.closed; }) == 5000; },
                   120000),
        qPrintable(QString::number(count([](const RawClient& c) { return c.closed; }))));
    QCOMPARE(count([](const RawClient& c) { return c.statuses() == QList<int>{408}; }), 5000);
    QVERIFY(answersAFreshClient());
}

QTEST_GUILESS_MAIN(TestConnectionBounds)
#include "tst_connection_bounds.moc"
