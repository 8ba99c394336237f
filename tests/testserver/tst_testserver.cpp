/*
 * Runs the real test server as a process and checks its basic manners over real connections: the
 * health answer, JSON errors for bad requests, a WebSocket on the HTTP port and the exit code for
 * a bad argument. The server is started once, and the tests reach it through one shared network
 * manager, except the last, which starts a second process of its own. HTTP requests go through
 * send(), which turns a reply into a plain Answer that can be compared.
 */
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QWebSocket>
#include <QtTest>

#include "tests/support/test_server_process.h"
#include "toolkit/json.h"

using namespace kelvo;

namespace {

struct Answer {
    int status = 0;
    QByteArray body;
    QByteArray contentType;
};

// Blocks until the reply has finished, running the event loop meanwhile. After five seconds
// without one it returns an Answer with status 0, so the caller's status check fails. HTTP errors
// such as 404 come back with their body like any other answer.
Answer send(QNetworkAccessManager& nam, const QByteArray& verb, const QUrl& url, const QByteArray& body = {}) {
    QNetworkRequest req(url);
    if (!body.isEmpty()) req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    std::unique_ptr<QNetworkReply> reply(nam.sendCustomRequest(req, verb, body));
    QSignalSpy done(reply.get(), &QNetworkReply::finished);
    if (!done.wait(5000)) return {};
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(),
            reply->header(QNetworkRequest::ContentTypeHeader).toByteArray()};
}

}  // namespace

class TestTestServer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void health();
    void badInputGetsJsonErrors_data();
    void badInputGetsJsonErrors();
    void webSocketOnSamePort();
    void refusesBadArguments();

private:
    test::TestServerProcess server_;
    QNetworkAccessManager nam_;
};

void TestTestServer::initTestCase() { QVERIFY2(server_.start(), qPrintable(server_.errorOutput())); }

void TestTestServer::health() {
    const Answer a = send(nam_, "GET", server_.baseUrl().resolved(QUrl("/health")));
    QCOMPARE(a.status, 200);
    QCOMPARE(a.contentType, QByteArray("application/json"));
    const auto j = parseJson(a.body);
    QVERIFY(j);
    QCOMPARE(getString(*j, "status"), std::optional<QString>("ok"));
    QCOMPARE(getString(*j, "service"), std::optional<QString>("kelvo"));
}

void TestTestServer::badInputGetsJsonErrors_data() {
    QTest::addColumn<QByteArray>("verb");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::newRow("truncated json") << QByteArray("POST") << "/api/auth/login" << QByteArray("{\"email\":") << 400;
    QTest::newRow("not json at all") << QByteArray("PUT") << "/api/anything" << QByteArray("hello") << 400;
    // The byte 0xff cannot occur in UTF-8, so this body has the form of JSON but is not valid
    // text.
    QTest::newRow("invalid utf-8 in json") << QByteArray("POST") << "/api/x" << QByteArray("{\"a\":\"\xff\"}") << 400;
    QTest::newRow("unknown path") << QByteArray("GET") << "/api/nothing-here" << QByteArray() << 404;
    // The path exists but not for this verb, hence 405 where an unknown path gives 404.
    QTest::newRow("wrong method") << QByteArray("DELETE") << "/health" << QByteArray() << 405;
}

void TestTestServer::badInputGetsJsonErrors() {
    QFETCH(QByteArray, verb);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    const Answer a = send(nam_, verb, server_.baseUrl().resolved(QUrl(path)), body);
    QCOMPARE(a.status, status);
    const auto j = parseJson(a.body);
    // The parse result is tested first, as getString needs a value to read from; on failure the
    // raw body is printed.
    QVERIFY2(j && getString(*j, "error"), a.body.constData());
    // The server is still up afterwards.
    QCOMPARE(send(nam_, "GET", server_.baseUrl().resolved(QUrl("/health"))).status, 200);
}

void TestTestServer::webSocketOnSamePort() {
    QWebSocket ws;
    QSignalSpy connected(&ws, &QWebSocket::connected);
    // No ticket is sent: the test is about the handshake succeeding on the port that also serves
    // HTTP.
    ws.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(server_.port())));
    QVERIFY(connected.wait(5000));
    // Plain HTTP keeps working while a socket is open.
    QCOMPARE(send(nam_, "GET", server_.baseUrl().resolved(QUrl("/health"))).status, 200);
    ws.close();
}

void TestTestServer::refusesBadArguments() {
    QProcess p;
    // TCP ports end at 65535, so 99999 cannot be listened on. The process has to give up by itself
    // within five seconds.
    p.start(QStringLiteral(KELVO_TESTSERVER_PATH), {"--port", "99999"});
    QVERIFY(p.waitForFinished(5000));
    QCOMPARE(p.exitCode(), 2);
}

QTEST_GUILESS_MAIN(TestTestServer)
#include "tst_testserver.moc"
