/*
 * Sends malformed, oversized and deeply nested HTTP requests and WebSocket frames to one running
 * test server, checks the exact refusal, and then checks that a new health request still gets 200.
 * The HTTP rows go through exchange, which turns the raw answer into a Reply, while the frame rows
 * write to a plain QTcpSocket so that the bytes on the wire are exactly those in the table. The
 * rows share the process started in initTestCase, so a server brought down by one row also fails
 * the rows after it.
 */
#include <QTcpSocket>
#include <QWebSocket>
#include <QtTest>

#include "tests/support/test_server_process.h"
#include "toolkit/json.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

// What came back over one raw connection: the status line's code and the JSON body, or the
// close frame's code on a WebSocket.
struct Reply {
    // Stays 0 when no complete answer arrived; no row expects 0, so a silent server fails the
    // status comparison.
    int status = 0;
    QByteArray body;
};

// The arrays sit inside one object, so the nesting is levels + 1: deepJson(2) gives
// {"a":[[]],"b":1}. With 100000 levels the text is only 200,012 bytes, which makes depth the
// problem and not size.
QByteArray deepJson(int levels) {
    return "{\"a\":" + QByteArray(levels, '[') + QByteArray(levels, ']') + ",\"b\":1}";
}

// Writes the request in pieces while reading, as a client streaming a large body would, and
// reads one answer.
Reply exchange(quint16 port, const QByteArray& request) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(5000))
        return {};
    QByteArray in;
    qsizetype sent = 0;
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        // Adds at most 64 KiB per pass, and only while less than 256 KiB waits unsent, so an
        // answer that comes before the whole request has gone out is still read.
        if (sent < request.size() && s.bytesToWrite() < 256 * 1024 &&
            s.state() == QAbstractSocket::ConnectedState) {
            const qsizetype n = std::min<qsizetype>(64 * 1024, request.size() - sent);
            s.write(request.constData() + sent, n);
            sent += n;
        }
        // No event loop runs here; these two short waits are what moves bytes in either direction.
        s.waitForBytesWritten(10);
        s.waitForReadyRead(10);
        in += s.readAll();
        const qsizetype end = in.indexOf("\r\n\r\n");
        // An answer is complete once the head and Content-Length bytes of body are in. Without
        // that header the length stays 0 and the body is empty.
        if (end >= 0) {
            qsizetype length = 0;
            for (const QByteArray& line : in.left(end).split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            if (in.size() >= end + 4 + length) {
                Reply r;
                // In "HTTP/1.1 413 ..." the code starts at offset 9, after the version and one
                // space.
                r.status = in.mid(9, 3).toInt();
                r.body = in.mid(end + 4, length);
                return r;
            }
        }
        // Checked after parsing, so an answer that arrives together with the close is still
        // returned.
        if (s.state() == QAbstractSocket::UnconnectedState && s.bytesAvailable() == 0)
            break;
    }
    return {};
}

const QByteArray kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

}  // namespace

// A local client of the test server sending what no real client would: the server answers with
// a refusal and keeps serving everyone else.
class TestHostileRequests : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY2(server_.start(), qPrintable(server_.errorOutput())); }
    void httpRequests_data();
    void httpRequests();
    void webSocketFrames_data();
    void webSocketFrames();
    void deepFrameBeforeAuthIsDropped();

private:
    // Uses a new connection, since the hostile one may be closed. Callers run it last, because a
    // failed QCOMPARE returns only from this helper and not from the test.
    void serverStillAnswers() {
        const Reply health = exchange(server_.port(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        QCOMPARE(health.status, 200);
    }

    TestServerProcess server_;
};

void TestHostileRequests::httpRequests_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");
    const QByteArray post = "POST /__test/echo HTTP/1.1\r\nHost: x\r\n";
    const QByteArray json = "Content-Type: application/json\r\n";
    // Announces 50 * 1024 * 1024 = 52428800 bytes but supplies 2 MiB, so the 413 must come without
    // the full body; a server waiting for the rest would run exchange into its 20-second deadline.
    QTest::newRow("50 MiB body") << post + "Content-Length: 52428800\r\n\r\n" +
                                        QByteArray(2 * 1024 * 1024, 'x')
                                 << 413 << "Request body too large.";
    QByteArray chunked = post + json + "Transfer-Encoding: chunked\r\n\r\n";
    // Each chunk is hex 100000 = 1,048,576 bytes, 6 MiB in total. No length is announced, so the
    // size shows only by adding up the chunks.
    for (int i = 0; i < 6; ++i)
        chunked += "100000\r\n" + QByteArray(0x100000, ' ') + "\r\n";
    chunked += "0\r\n\r\n";
    QTest::newRow("chunked body past the bound") << chunked << 413 << "Request body too large.";
    QTest::newRow("8 MiB header") << "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " +
                                         QByteArray(8 * 1024 * 1024, 'y') + "\r\n\r\n"
                                  << 431 << "Request head too large.";
    QTest::newRow("HTTP/1.1 without Host")
        << QByteArray("GET /health HTTP/1.1\r\n\r\n") << 400 << "Missing Host header.";
    QTest::newRow("two Host headers")
        << QByteArray("GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n") << 400
        << "More than one Host header.";
    QTest::newRow("HTTP/1.0 without Host")
        << QByteArray("GET /health HTTP/1.0\r\n\r\n") << 200 << "";
    QTest::newRow("garbage request line")
        << QByteArray("\x01\x02 nonsense\r\n\r\n") << 400 << "Malformed request line.";
    QTest::newRow("length and chunked")
        << post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
        << 400 << "Both Content-Length and chunked.";
    QTest::newRow("folded header")
        << QByteArray("GET /health HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n") << 400
        << "Malformed header.";
    const QByteArray deep = deepJson(100000);
    QTest::newRow("deep JSON body before authentication")
        << post + json + "Content-Length: " + QByteArray::number(deep.size()) + "\r\n\r\n" + deep
        << 400 << "Invalid JSON body.";
    // With the enclosing object this nests kMaxJsonDepth - 1 containers and must still be
    // accepted, which keeps the depth check from refusing too early.
    const QByteArray limit = deepJson(kMaxJsonDepth - 2);
    QTest::newRow("JSON at the depth limit")
        << post + json + "Content-Length: " + QByteArray::number(limit.size()) + "\r\n\r\n" + limit
        << 200 << "";
}

void TestHostileRequests::httpRequests() {
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QString, error);
    const Reply r = exchange(server_.port(), request);
    QCOMPARE(r.status, status);
    // An empty error marks a row whose request is accepted, so there is no error body to parse.
    if (!error.isEmpty()) {
        const auto body = parseJson(r.body);
        QVERIFY(body);
        QCOMPARE(getString(*body, "error"), error);
    }
    serverStillAnswers();
}

// In the second frame 0xff is the mask bit plus 127, meaning an eight-byte length follows:
// 0x200000 = 2 MiB. "abcd" is the mask key. The size 14 (2 + 8 + 4) is passed because the zero
// bytes would otherwise end the string, and the literal is split because "a" to "d" would be read
// as part of the last hex escape.
void TestHostileRequests::webSocketFrames_data() {
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("closeCode");
    QTest::newRow("unmasked text frame") << QByteArray("\x81\x05hello") << 1002;
    // Masked, announcing 2 MiB: refused on its header, before any payload is held.
    QTest::newRow("frame past the bound") << QByteArray(
                                                 "\x81\xff\x00\x00\x00\x00\x00\x20\x00\x00"
                                                 "abcd",
                                                 14)
                                          << 1009;
}

void TestHostileRequests::webSocketFrames() {
    QFETCH(QByteArray, frame);
    QFETCH(int, closeCode);
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, server_.port());
    QVERIFY(s.waitForConnected(5000));
    s.write(kUpgrade);
    QByteArray in;
    // One five-second budget covers both the handshake and the wait for the close frame.
    QDeadlineTimer deadline(5000);
    while (!in.contains("\r\n\r\n") && s.waitForReadyRead(deadline.remainingTime()))
        in += s.readAll();
    QVERIFY2(in.startsWith("HTTP/1.1 101"), in.constData());
    in = in.mid(in.indexOf("\r\n\r\n") + 4);
    s.write(frame);
    while (in.size() < 4 && s.waitForReadyRead(deadline.remainingTime()))
        in += s.readAll();
    QVERIFY(in.size() >= 4);
    QCOMPARE(uchar(in[0]), uchar(0x88));  // a close frame from the server, unmasked
    // The code is two bytes, high byte first: 0x03 0xF1 gives 768 + 241 = 1009.
    QCOMPARE((uchar(in[2]) << 8) | uchar(in[3]), closeCode);
    // waitForDisconnected returns false on a socket that is already unconnected, so it is called
    // only while the connection is up.
    if (s.state() == QAbstractSocket::ConnectedState)
        QVERIFY(s.waitForDisconnected(5000));
    serverStillAnswers();
}

// Both messages go out on one connection before any authentication. The expected 1008 belongs to
// the refused token, so it shows that the deep frame neither ended the connection nor stopped the
// reading.
void TestHostileRequests::deepFrameBeforeAuthIsDropped() {
    QWebSocket ws;
    QSignalSpy connected(&ws, &QWebSocket::connected);
    QSignalSpy disconnected(&ws, &QWebSocket::disconnected);
    QUrl url = server_.baseUrl();
    url.setScheme(QStringLiteral("ws"));
    url.setPath(QStringLiteral("/ws"));
    ws.open(url);
    QVERIFY(connected.wait(5000));
    ws.sendTextMessage(QString::fromLatin1(deepJson(100000)));
    // A presence auth with a bad token after it still gets its answer: the hub is alive and
    // read the frame that followed.
    ws.sendTextMessage(QStringLiteral(R"({"type":"auth","token":"nope","deviceId":"d"})"));
    QVERIFY(disconnected.wait(5000));
    QCOMPARE(int(ws.closeCode()), 1008);
    serverStillAnswers();
}

QTEST_GUILESS_MAIN(TestHostileRequests)
#include "tst_hostile_requests.moc"
