/*
 * Tests the API client over real sockets: headers and bodies, decoding of answers, time and size
 * limits, redirects, downloads and the shared identity prompt. Two kinds of peer answer it: the
 * test server process, started once and shared through base_, and RawHttpServer, which sends
 * prepared bytes for cases a proper server would not produce. Time limits run on a FakeClock that
 * a test moves by hand, so they pass without real waiting. The usual path is startTask to begin a
 * call, waitUntilReady to run the event loop until it settles, then value or apiFailure to read
 * the outcome; the decoding and address rules are also called without a connection.
 */
#include <QTcpServer>
#include <QtTest>

#include "app/core/api/api.h"
#include "app/core/api/api_texts.h"
#include "tests/support/await.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/server_hooks.h"
#include "tests/support/task.h"
#include "tests/support/test_server_process.h"
#include "toolkit/fake_clock.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// Makes text fit for a query value, so that a slash, semicolon or equals sign in it is not read as
// part of the address: text/html becomes text%2Fhtml. The result is plain ASCII, so Latin-1 loses
// nothing.
QString encoded(const QString& s) {
    return QString::fromLatin1(QUrl::toPercentEncoding(s));
}

// Turns a failed future into nullopt, so a test can check it with QVERIFY instead of ending in an
// exception. The reason is lost here; tests that expect a failure read it through apiFailure.
template <typename T>
std::optional<T> value(const Future<T>& f) {
    try {
        return f.get();
    } catch (...) {
        return std::nullopt;
    }
}

// A port nobody listens on: taken, then given back.
quint16 closedPort() {
    QTcpServer s;
    // Port 0 lets the system choose a free port, which is then read back before the listener
    // closes.
    s.listen(QHostAddress::LocalHost, 0);
    const quint16 p = s.serverPort();
    s.close();
    return p;
}

}  // namespace

Q_DECLARE_METATYPE(kelvo::Json)

class TestApi : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void headersFollowTokenAndWorkspace_data();
    void headersFollowTokenAndWorkspace();
    void bodyIsJsonWithoutCharset();
    void workspaceIsFixedWhenTheCallStarts();
    void answersAreDecodedAndChecked_data();
    void answersAreDecodedAndChecked();
    void insecureTransportIsRefusedBeforeConnecting_data();
    void insecureTransportIsRefusedBeforeConnecting();
    void loopbackNamesAreAccepted();
    void noAnswerFailures_data();
    void noAnswerFailures();
    void requestLimitCoversTheWholeAnswer();
    void redirectToPlainRemoteHostIsRefused();

    void concurrentStepUpsShareOnePrompt_data();
    void concurrentStepUpsShareOnePrompt();
    void repeatedStepUpFailsWithoutSecondPrompt();
    void laterStepUpOpensNewPrompt();
    void stepUpWithoutPromptFailsAsItStands();

    void downloadNamesTheFile_data();
    void downloadNamesTheFile();
    void downloadErrors_data();
    void downloadErrors();
    void downloadLimitsOnlyTheHead();
    void downloadHeadTimeout();
    void downloadRefusesInsecureTransport();
    void hostileAnswersAreRefused_data();
    void hostileAnswersAreRefused();
    void answerDecodingNeverShowsAnEmptyText();

    void agentTokenCheckUsesOnlyThatToken();
    void socketUri_data();
    void socketUri();
    void rows_data();
    void rows();
    void closeEndsRequestsInFlight();
    void defaultAddressNeverResolves();

private:
    QString signIn();
    TestServerProcess server_;
    QString base_;
};

void TestApi::initTestCase() {
    QVERIFY2(server_.start(), qPrintable(server_.errorOutput()));
    base_ = server_.baseUrl().toString();
}

// A fresh account's bearer token, straight from the server.
QString TestApi::signIn() {
    // The counter gives each call an address of its own, as the accounts stay on the shared server
    // for the whole run.
    static int n = 0;
    const QString email = QStringLiteral("api%1@kelvo.test").arg(++n);
    const auto made =
        callServer(base_, "POST", "/__test/accounts",
                   Json{{"email", toStd(email)}, {"password", "correct horse battery"}});
    // A failed step leads to an empty token, not to a test failure at this point.
    if (made.status != 200)
        return {};
    const auto login =
        callServer(base_, "POST", "/api/auth/login",
                   Json{{"email", toStd(email)}, {"password", "correct horse battery"}});
    return getString(login.body, "token").value_or(QString());
}

void TestApi::headersFollowTokenAndWorkspace_data() {
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("workspace");
    QTest::addColumn<bool>("expectAuth");
    QTest::addColumn<bool>("expectWorkspace");
    // The workspace header depends on the token: a workspace id alone is not sent.
    QTest::newRow("no token, workspace given: neither header")
        << QString() << "w9" << false << false;
    QTest::newRow("token, no workspace") << "t-1" << QString() << true << false;
    QTest::newRow("token and workspace") << "t-1"
                                         << "w9" << true << true;
}

void TestApi::headersFollowTokenAndWorkspace() {
    QFETCH(QString, token);
    QFETCH(QString, workspace);
    QFETCH(bool, expectAuth);
    QFETCH(bool, expectWorkspace);
    FakeClock clock;
    Api api(clock, base_);
    // An empty column means the setter is not called at all, so the row tests a client that never
    // had the value.
    if (!token.isEmpty())
        api.setToken(token);
    if (!workspace.isEmpty())
        api.setWorkspaceId(workspace);
    auto f = startTask(api.request("GET", "/__test/echo"));
    QVERIFY(waitUntilReady(f));
    const auto answer = value(f);
    QVERIFY(answer);
    // The server echoes the request it received, with header names in lower case, so these checks
    // look at what was really sent and not at what the client meant to send.
    const Json& headers = (*answer)["headers"];
    QCOMPARE(headers.contains("authorization"), expectAuth);
    if (expectAuth)
        QCOMPARE(getString(headers, "authorization"), "Bearer " + token);
    QCOMPARE(headers.contains("x-kelvo-workspace"), expectWorkspace);
    if (expectWorkspace)
        QCOMPARE(getString(headers, "x-kelvo-workspace"), workspace);
    // Without a body there is no content type either, whatever the token and workspace are.
    QVERIFY(!headers.contains("content-type"));
    QCOMPARE(getString(*answer, "body"), QString());
}

void TestApi::bodyIsJsonWithoutCharset() {
    FakeClock clock;
    Api api(clock, base_);
    auto f = startTask(api.request("PATCH", "/__test/echo", Json{{"name", "Zoë"}, {"a", 1}}));
    QVERIFY(waitUntilReady(f));
    const auto answer = value(f);
    QVERIFY(answer);
    QCOMPARE(getString(*answer, "method"), QStringLiteral("PATCH"));
    QCOMPARE(getString((*answer)["headers"], "content-type"), QStringLiteral("application/json"));
    // Keys keep their order; the text is UTF-8.
    QCOMPARE((*answer)["body"].get<std::string>(), std::string("{\"name\":\"Zoë\",\"a\":1}"));

    // A POST without a body sends no Content-Type and nothing after the head.
    auto bare = startTask(api.request("POST", "/__test/echo"));
    QVERIFY(waitUntilReady(bare));
    QVERIFY(!(*value(bare))["headers"].contains("content-type"));
    QCOMPARE(getString(*value(bare), "body"), QString());
}

void TestApi::workspaceIsFixedWhenTheCallStarts() {
    FakeClock clock;
    Api api(clock, base_);
    api.setToken(QStringLiteral("t"));
    api.setWorkspaceId(QStringLiteral("first"));
    auto f = startTask(api.request("GET", "/__test/echo"));
    // The call has begun but the event loop has not run yet. The header must still say "first", so
    // the id is taken when the call starts, and switching workspace cannot redirect a request
    // already under way.
    api.setWorkspaceId(QStringLiteral("second"));
    QVERIFY(waitUntilReady(f));
    QCOMPARE(getString((*value(f))["headers"], "x-kelvo-workspace"), QStringLiteral("first"));
}

void TestApi::answersAreDecodedAndChecked_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("hex");  // the body's bytes
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("message");  // the failure's, or the answer's "v"
    QTest::addColumn<int>("failStatus");
    QTest::addColumn<QString>("code");
    // Bodies travel in the address as hexadecimal, so that bytes which are not valid text, such as
    // a lone E9, reach the server's reply unchanged.
    auto hex = [](const QByteArray& b) { return QString::fromLatin1(b.toHex()); };
    QTest::newRow("object") << 200 << "application/json" << hex("{\"v\":\"x\"}") << true << "x" << 0
                            << "";
    // Only a JSON object counts as a good answer. An empty body, a list or a scalar fails even
    // with a 2xx status, and the failure then carries 502, because the real status would read as
    // success.
    QTest::newRow("2xx empty body") << 200 << "application/json"
                                    << "" << false << api_text::unexpectedResponse() << 502 << "";
    QTest::newRow("2xx list") << 201 << "application/json" << hex("[{}]") << false
                              << api_text::unexpectedResponse() << 502 << "";
    QTest::newRow("2xx scalar") << 200 << "application/json" << hex("5") << false
                                << api_text::unexpectedResponse() << 502 << "";
    // An error status is kept as it is; 502 replaces only a success status.
    QTest::newRow("404 html") << 404 << "text/html" << hex("<html>nope</html>") << false
                              << api_text::unexpectedResponse() << 404 << "";
    QTest::newRow("error with code")
        << 409 << "application/json" << hex("{\"error\":\"Taken.\",\"code\":\"dup\"}") << false
        << "Taken." << 409 << "dup";
    // An object without usable error text gets the general "unable to complete" text, whereas a
    // body that is not an object, like the HTML above, gets the "unexpected response" one.
    QTest::newRow("error without text") << 500 << "application/json" << hex("{\"error\":null}")
                                        << false << api_text::unableToComplete() << 500 << "";
    QTest::newRow("empty error") << 422 << "application/json" << hex("{\"error\":\"\"}") << false
                                 << api_text::unableToComplete() << 422 << "";
    // Error text made only of blanks counts as none and is replaced, but the code beside it is
    // kept.
    QTest::newRow("blank error with code")
        << 400 << "application/json" << hex("{\"error\":\" \\t \",\"code\":\"x\"}") << false
        << api_text::unableToComplete() << 400 << "x";
    QTest::newRow("json without charset is utf-8")
        << 200 << "application/json" << hex("{\"v\":\"\xc3\xa9\"}") << true << "é" << 0 << "";
    // The byte E9 alone is é in Latin-1. The same byte under application/json, two rows further
    // down, is invalid UTF-8 and makes the whole answer unreadable.
    QTest::newRow("other type without charset is latin-1")
        << 200 << "text/plain" << hex("{\"v\":\"\xe9\"}") << true << "é" << 0 << "";
    QTest::newRow("named latin-1 charset") << 200 << "application/json; charset=ISO-8859-1"
                                           << hex("{\"v\":\"\xe9\"}") << true << "é" << 0 << "";
    QTest::newRow("invalid utf-8 counts as no value")
        << 200 << "application/json" << hex("{\"v\":\"\xe9\"}") << false
        << api_text::unexpectedResponse() << 502 << "";
    // The body is a valid object here; the unknown charset alone makes it fail.
    QTest::newRow("unknown charset counts as no value")
        << 200 << "application/json; charset=x-nothing" << hex("{}") << false
        << api_text::unexpectedResponse() << 502 << "";
}

void TestApi::answersAreDecodedAndChecked() {
    QFETCH(int, status);
    QFETCH(QString, type);
    QFETCH(QString, hex);
    QFETCH(bool, ok);
    QFETCH(QString, message);
    QFETCH(int, failStatus);
    QFETCH(QString, code);
    FakeClock clock;
    Api api(clock, base_);
    // The type and the hex text must go in with one two-argument call. The encoded type contains
    // %2F, and a separate arg() for the hex text would take that %2 for the lowest free place and
    // write into it.
    const QString path = QStringLiteral("/__test/reply?status=%1&type=%2&hex=%3")
                             .arg(status)
                             .arg(encoded(type), hex);
    auto f = startTask(api.request("GET", path));
    QVERIFY(waitUntilReady(f));
    if (ok) {
        const auto answer = value(f);
        QVERIFY(answer);
        // On success the message column holds the expected "v", and the failure columns are not
        // looked at.
        QCOMPARE(getString(*answer, "v"), message);
        return;
    }
    const auto e = apiFailure(f);
    QVERIFY(e);
    QCOMPARE(e->message(), message);
    QCOMPARE(e->status(), failStatus);
    QCOMPARE(e->code(), code);
    // The plain exception text has to carry the same message, as UTF-8.
    QCOMPARE(QString::fromUtf8(e->what()), message);
}

void TestApi::insecureTransportIsRefusedBeforeConnecting_data() {
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("address");  // where the listener stands
    QTest::newRow("http to a host that is not one of the loopback names") << "http"
                                                                          << "127.0.0.2";
    QTest::newRow("ftp to loopback") << "ftp"
                                     << "127.0.0.1";
    QTest::newRow("ws to loopback") << "ws"
                                    << "127.0.0.1";
}

void TestApi::insecureTransportIsRefusedBeforeConnecting() {
    QFETCH(QString, scheme);
    QFETCH(QString, address);
    RawHttpServer raw;
    QVERIFY(raw.listen(QHostAddress(address)));
    // The listener would give a good answer, so a client that did connect would fail this test by
    // succeeding.
    raw.answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    FakeClock clock;
    Api api(clock, QStringLiteral("%1://%2:%3").arg(scheme, address).arg(raw.port()));
    api.setToken(QStringLiteral("secret"));
    auto f = startTask(api.request("GET", "/api/me"));
    // No event loop has run at this point, so the refusal is made inside the call itself, before
    // any socket work.
    QVERIFY(f.isReady());  // refused at once, nothing was sent
    const auto e = apiFailure(f);
    QVERIFY(e);
    QCOMPARE(e->message(), api_text::useHttps());
    QCOMPARE(e->status(), 400);
    QVERIFY(e->code().isEmpty());
    // Lets a connection that was started after all show up before the count is read.
    drainEvents();
    QCOMPARE(raw.connections(), 0);
}

void TestApi::loopbackNamesAreAccepted() {
    QVERIFY(Api::transportAllowed(QUrl("http://localhost:1234")));
    QVERIFY(Api::transportAllowed(QUrl("http://127.0.0.1")));
    QVERIFY(Api::transportAllowed(QUrl("http://[::1]:8080")));
    QVERIFY(Api::transportAllowed(QUrl("https://kelvo.example:8443")));
    QVERIFY(!Api::transportAllowed(QUrl("http://localhost.example.com")));
    QVERIFY(!Api::transportAllowed(QUrl("http://10.0.0.1")));
    // A real exchange over the name "localhost" works end to end.
    FakeClock clock;
    Api api(clock, QStringLiteral("http://localhost:%1").arg(server_.port()));
    auto f = startTask(api.request("GET", "/health"));
    QVERIFY(waitUntilReady(f));
    QVERIFY(value(f));
}

void TestApi::noAnswerFailures_data() {
    QTest::addColumn<QByteArray>("answer");  // empty: nobody listens
    // This array is null, while the one in the last row is empty but not null. The test tells them
    // apart with isNull(): null means that nothing listens, and empty means a server that accepts
    // and then closes without sending a byte.
    QTest::newRow("connection refused") << QByteArray();
    QTest::newRow("garbage instead of a status line") << QByteArray("garbage\r\n\r\n");
    QTest::newRow("closed without a word") << QByteArray("");
}

void TestApi::noAnswerFailures() {
    QFETCH(QByteArray, answer);
    RawHttpServer raw;
    QString base = QStringLiteral("http://127.0.0.1:%1").arg(closedPort());
    if (!answer.isNull()) {
        QVERIFY(raw.listen());
        raw.answer(answer);
        base = raw.baseUrl();
    }
    FakeClock clock;
    Api api(clock, base);
    auto f = startTask(api.request("POST", "/api/x", Json::object()));
    QVERIFY(waitUntilReady(f));
    const auto e = apiFailure(f);
    QVERIFY(e);
    QCOMPARE(e->message(), api_text::cannotReach());
    // Status 0 stands for no usable HTTP answer at all, whether the connection was refused, closed
    // early or answered with something that is not HTTP.
    QCOMPARE(e->status(), 0);
    QVERIFY(e->code().isEmpty());
}

void TestApi::requestLimitCoversTheWholeAnswer() {
    // The head arrives at once, the body never: the 15 s still run out.
    RawHttpServer raw;
    QVERIFY(raw.listen());
    // The declared length is 10: four bytes go out with the head and the other six are held back,
    // so the body stays incomplete.
    raw.headOnly(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{\"a\"",
        ":1}   ");
    FakeClock clock;
    Api api(clock, raw.baseUrl());
    auto f = startTask(api.request("GET", "/slow"));
    // The request must have arrived before the clock moves, so that its limit is already running
    // and the steps below count from its start.
    QTRY_COMPARE(raw.requests().size(), 1);
    drainEvents();
    // One millisecond short of the limit the call is still open, and the next one ends it.
    // Together the two steps pin the limit exactly, and show that partial data does not extend it.
    clock.advance(Api::kRequestLimitMs - 1);
    drainEvents();
    QVERIFY(!f.isReady());
    clock.advance(1);
    QVERIFY(waitUntilReady(f));
    const auto e = apiFailure(f);
    QVERIFY(e);
    QCOMPARE(e->message(), api_text::cannotReach());
    QCOMPARE(e->status(), 0);
}

void TestApi::redirectToPlainRemoteHostIsRefused() {
    RawHttpServer target;
    // Plain http on an address outside the accepted loopback names, so the redirect leads from an
    // allowed host to one that is not allowed.
    QVERIFY(target.listen(QHostAddress("127.0.0.2")));
    target.answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    RawHttpServer raw;
    QVERIFY(raw.listen());
    raw.answer("HTTP/1.1 302 Found\r\nLocation: " + target.baseUrl().toLatin1() +
               "/steal\r\nContent-Length: 0\r\n\r\n");
    FakeClock clock;
    Api api(clock, raw.baseUrl());
    api.setToken(QStringLiteral("secret"));
    auto f = startTask(api.request("GET", "/api/me"));
    QVERIFY(waitUntilReady(f));
    const auto e = apiFailure(f);
    QVERIFY(e);
    QCOMPARE(e->status(), 0);
    drainEvents();
    // The second server saw no connection, so the bearer token never left for it.
    QCOMPARE(target.connections(), 0);
}

void TestApi::concurrentStepUpsShareOnePrompt_data() {
    QTest::addColumn<bool>("confirm");
    QTest::newRow("confirmed: each request is sent once more") << true;
    QTest::newRow("refused: each fails with its first error") << false;
}

void TestApi::concurrentStepUpsShareOnePrompt() {
    QFETCH(bool, confirm);
    // A real token is needed because the test server itself decides whether a protected request is
    // refused.
    const QString token = signIn();
    QVERIFY(!token.isEmpty());
    const int hitsBefore =
        getInt(callServer(base_, "GET", "/__test/protected-hits").body, "hits").value_or(-1);
    FakeClock clock;
    Api api(clock, base_);
    api.setToken(token);
    int prompts = 0;
    // Left unresolved for now, which keeps the prompt open while all three requests are refused
    // and queue up behind it.
    Promise<bool> answer;
    api.onStepUp = [&]() {
        ++prompts;
        return answer.future();
    };
    auto a = startTask(api.request("GET", "/__test/protected/a"));
    auto b = startTask(api.request("POST", "/__test/protected/b", Json{{"n", 2}}));
    auto c = startTask(api.request("GET", "/__test/protected/c"));
    // True from the first refusal on; the other two may still be on their way, hence the wait for
    // three hits that follows.
    QTRY_VERIFY(api.stepUpInFlight());
    // Let every first attempt come back before the user answers.
    QTRY_COMPARE(
        getInt(callServer(base_, "GET", "/__test/protected-hits").body, "hits").value_or(-1),
        hitsBefore + 3);
    drainEvents();
    QCOMPARE(prompts, 1);
    QVERIFY(!a.isReady() && !b.isReady() && !c.isReady());
    // The server has to know about the confirmation before the prompt is answered. Otherwise the
    // requests sent again would be refused a second time.
    if (confirm)
        QCOMPARE(callServer(base_, "POST", "/__test/step-up", Json{{"token", toStd(token)}}).status,
                 200);
    answer.resolve(confirm);
    QVERIFY(waitUntilReady(a) && waitUntilReady(b) && waitUntilReady(c));
    QVERIFY(!api.stepUpInFlight());
    QCOMPARE(prompts, 1);
    const int hitsAfter =
        getInt(callServer(base_, "GET", "/__test/protected-hits").body, "hits").value_or(-1);
    if (confirm) {
        // Three first attempts and three repeats make 6. When the prompt is refused, nothing is
        // repeated and the count stays at 3.
        QCOMPARE(hitsAfter, hitsBefore + 6);
        // The echoed path shows that each caller got the answer to its own request, although all
        // three waited on one prompt.
        QCOMPARE(getString(*value(a), "path"), QStringLiteral("/__test/protected/a"));
        QCOMPARE(getString(*value(b), "path"), QStringLiteral("/__test/protected/b"));
        QCOMPARE(getString(*value(c), "path"), QStringLiteral("/__test/protected/c"));
    } else {
        QCOMPARE(hitsAfter, hitsBefore + 3);
        for (const auto* f : {&a, &b, &c}) {
            const auto e = apiFailure(*f);
            QVERIFY(e);
            // The error is the server's first refusal, not a separate "cancelled" failure, so
            // callers see the same code and status as without a prompt.
            QCOMPARE(e->code(), api_text::stepUpRequiredCode());
            QCOMPARE(e->status(), 403);
        }
    }
}

void TestApi::repeatedStepUpFailsWithoutSecondPrompt() {
    const QString token = signIn();
    FakeClock clock;
    Api api(clock, base_);
    api.setToken(token);
    int prompts = 0;
    api.onStepUp = [&]() {
        ++prompts;
        Promise<bool> p;
        // The server is never told, so the repeat is refused as well. The request must then fail
        // instead of asking again, or the two would go round without end.
        p.resolve(true);  // "confirmed", but the server still wants it
        return p.future();
    };
    auto f = startTask(api.request("GET", "/__test/protected/x"));
    QVERIFY(waitUntilReady(f));
    const auto e = apiFailure(f);
    QVERIFY(e);
    QCOMPARE(e->code(), api_text::stepUpRequiredCode());
    QCOMPARE(prompts, 1);
}

void TestApi::laterStepUpOpensNewPrompt() {
    const QString token = signIn();
    FakeClock clock;
    Api api(clock, base_);
    api.setToken(token);
    int prompts = 0;
    api.onStepUp = [&]() {
        ++prompts;
        Promise<bool> p;
        p.resolve(false);
        return p.future();
    };
    // Sharing lasts only as long as a prompt is open. The first request is finished before the
    // second starts, so each opens its own, and prompts equals i in both rounds.
    for (int i = 1; i <= 2; ++i) {
        auto f = startTask(api.request("GET", "/__test/protected/again"));
        QVERIFY(waitUntilReady(f));
        QVERIFY(apiFailure(f));
        QCOMPARE(prompts, i);
    }
}

// With no onStepUp hook set there is nobody to ask, so the refusal goes straight to the caller
// with the server's own text and code.
void TestApi::stepUpWithoutPromptFailsAsItStands() {
    const QString token = signIn();
    FakeClock clock;
    Api api(clock, base_);
    api.setToken(token);
    auto f = startTask(api.request("GET", "/__test/protected/none"));
    QVERIFY(waitUntilReady(f));
    const auto e = apiFailure(f);
    QVERIFY(e);
    QCOMPARE(e->message(), QStringLiteral("Confirm it’s you to continue."));
    QCOMPARE(e->code(), api_text::stepUpRequiredCode());
}

void TestApi::downloadNamesTheFile_data() {
    QTest::addColumn<QString>("disposition");
    QTest::addColumn<QString>("name");
    QTest::newRow("quoted name") << "attachment; filename=\"report.csv\""
                                 << "report.csv";
    // A name with a path separator is discarded as a whole and not shortened to its last part, so
    // a server cannot steer where the file lands. The backslash counts as a separator too.
    QTest::newRow("name with a slash is passed over") << "attachment; filename=\"../report.csv\""
                                                      << "fallback.bin";
    QTest::newRow("name with a backslash") << "attachment; filename=\"a\\b.csv\""
                                           << "fallback.bin";
    // An unusable name does not end the search: "a/b" is passed over and the next quoted name is
    // taken.
    QTest::newRow("first usable place wins")
        << "attachment; filename=\"a/b\"; filename=\"second.csv\""
        << "second.csv";
    QTest::newRow("empty quoted name") << "attachment; filename=\"\""
                                       << "fallback.bin";
    // Only the form filename="..." is recognised, in lower case and with quotes. Anything else
    // leads to the caller's fallback name.
    QTest::newRow("unquoted name") << "attachment; filename=report.csv"
                                   << "fallback.bin";
    QTest::newRow("upper-case word") << "attachment; FILENAME=\"report.csv\""
                                     << "fallback.bin";
    QTest::newRow("no header") << ""
                               << "fallback.bin";
}

void TestApi::downloadNamesTheFile() {
    QFETCH(QString, disposition);
    QFETCH(QString, name);
    FakeClock clock;
    Api api(clock, base_);
    // The length is given because the data contains a zero byte: eight bytes of text, then 00 and
    // FF, make 10. Without it the array would end after the eighth, and the test would miss a
    // download cut at a zero byte.
    const QByteArray bytes("a,b\n1,2\n\x00\xff", 10);
    // Both texts go in with one arg() call, since the hex value and the encoded header must not be
    // searched again for place marks.
    auto f = startTask(
        api.download(QStringLiteral("/__test/reply?status=200&type=text/csv&hex=%1&disposition=%2")
                         .arg(QString::fromLatin1(bytes.toHex()), encoded(disposition)),
                     QStringLiteral("fallback.bin")));
    QVERIFY(waitUntilReady(f));
    const auto file = value(f);
    QVERIFY(file);
    QCOMPARE(file->name, name);
    QCOMPARE(file->bytes, bytes);
}

void TestApi::downloadErrors_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("code");
    // Downloads word this differently from request(): an HTML error page gives the general "unable
    // to complete" text, where request() reports an unexpected response. The status is kept in
    // both.
    QTest::newRow("404 html keeps its status")
        << 404 << "text/html"
        << "<html>gone</html>" << api_text::unableToComplete() << "";
    QTest::newRow("object error") << 403 << "application/json"
                                  << "{\"error\":\"No export for you.\",\"code\":\"denied\"}"
                                  << "No export for you."
                                  << "denied";
    QTest::newRow("object without error") << 500 << "application/json"
                                          << "{}" << api_text::unableToComplete() << "";
    // A list holds no error text, so it is treated like an object without one.
    QTest::newRow("list") << 500 << "application/json"
                          << "[1]" << api_text::unableToComplete() << "";
}

void TestApi::downloadErrors() {
    QFETCH(int, status);
    QFETCH(QString, type);
    QFETCH(QString, body);
    QFETCH(QString, message);
    QFETCH(QString, code);
    FakeClock clock;
    Api api(clock, base_);
    auto f = startTask(api.download(QStringLiteral("/__test/reply?status=%1&type=%2&body=%3")
                                        .arg(status)
                                        .arg(encoded(type), encoded(body)),
                                    QStringLiteral("x")));
    QVERIFY(waitUntilReady(f));
    const auto e = apiFailure(f);
    QVERIFY(e);
    QCOMPARE(e->message(), message);
    QCOMPARE(e->status(), status);
    QCOMPARE(e->code(), code);
}

void TestApi::downloadLimitsOnlyTheHead() {
    RawHttpServer raw;
    QVERIFY(raw.listen());
    // Six bytes are declared and three are sent, so the download has its head and name but cannot
    // finish until sendRest delivers "def".
    raw.headOnly(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 6\r\n"
        "Content-Disposition: attachment; filename=\"big.bin\"\r\n\r\nabc",
        "def");
    FakeClock clock;
    Api api(clock, raw.baseUrl());
    auto f = startTask(api.download(QStringLiteral("/file"), QStringLiteral("x")));
    QTRY_COMPARE(raw.requests().size(), 1);
    // Wait for the head to be taken in, then let far more than 120 s pass.
    QTest::qWait(100);
    // Ten times the head limit passes in one step. Once the head is in, no limit applies to the
    // body, so a large file on a slow line is not cut off.
    clock.advance(10 * Api::kDownloadHeadLimitMs);
    drainEvents();
    QVERIFY(!f.isReady());
    raw.sendRest();
    QVERIFY(waitUntilReady(f));
    const auto file = value(f);
    QVERIFY(file);
    QCOMPARE(file->name, QStringLiteral("big.bin"));
    QCOMPARE(file->bytes, QByteArray("abcdef"));
}

void TestApi::downloadHeadTimeout() {
    RawHttpServer raw;
    QVERIFY(raw.listen());
    // The server takes the connection and the request but never answers, so the head limit is the
    // one that ends the call.
    raw.silent();
    FakeClock clock;
    Api api(clock, raw.baseUrl());
    auto f = startTask(api.download(QStringLiteral("/file"), QStringLiteral("x")));
    QTRY_COMPARE(raw.requests().size(), 1);
    // The same two steps as for requests: still open one millisecond before the limit, over when
    // it is reached.
    clock.advance(Api::kDownloadHeadLimitMs - 1);
    drainEvents();
    QVERIFY(!f.isReady());
    clock.advance(1);
    QVERIFY(waitUntilReady(f));
    const auto e = apiFailure(f);
    QVERIFY(e);
    QCOMPARE(e->message(), api_text::cannotReach());
    QCOMPARE(e->status(), 0);
}

// Downloads keep the transport rule too: the call fails before startTask returns, with the same
// text and status 400, and the listener sees no connection.
void TestApi::downloadRefusesInsecureTransport() {
    RawHttpServer raw;
    QVERIFY(raw.listen(QHostAddress("127.0.0.2")));
    FakeClock clock;
    Api api(clock, raw.baseUrl());
    api.setToken(QStringLiteral("secret"));
    auto f = startTask(api.download(QStringLiteral("/file"), QStringLiteral("x")));
    QVERIFY(f.isReady());
    const auto e = apiFailure(f);
    QVERIFY(e);
    QCOMPARE(e->message(), api_text::useHttps());
    QCOMPARE(e->status(), 400);
    drainEvents();
    QCOMPARE(raw.connections(), 0);
}

void TestApi::agentTokenCheckUsesOnlyThatToken() {
    RawHttpServer raw;
    QVERIFY(raw.listen());
    // A redirect to an answer that would succeed: it must not be followed.
    raw.answer("HTTP/1.1 302 Found\r\nLocation: " + base_.toLatin1() +
               "/__test/echo\r\nContent-Length: 0\r\n\r\n");
    FakeClock clock;
    Api api(clock, raw.baseUrl());
    // The client's own token and workspace are set on purpose, so that their absence from the
    // request below means something.
    api.setToken(QStringLiteral("user-token"));
    api.setWorkspaceId(QStringLiteral("w1"));
    auto f = startTask(api.checkAgentToken(QStringLiteral("agent-token")));
    QVERIFY(waitUntilReady(f));
    const auto e = apiFailure(f);
    QVERIFY(e);
    // A redirect counts as an unexpected answer in this check, reported as 502, so the agent token
    // is never passed on to another address.
    QCOMPARE(e->message(), api_text::unexpectedResponse());
    QCOMPARE(e->status(), 502);
    QCOMPARE(raw.requests().size(), 1);
    const QByteArray sent = raw.requests().first();
    QVERIFY(sent.startsWith("GET /api/agent/v1/me HTTP/1.1\r\n"));
    QVERIFY(sent.contains("Authorization: Bearer agent-token\r\n"));
    QVERIFY(!sent.contains("user-token"));
    // Header names are not case-sensitive, so the raw request is lowered before the search;
    // otherwise another spelling would slip through.
    QVERIFY(!sent.toLower().contains("x-kelvo-workspace"));
}

void TestApi::socketUri_data() {
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("uri");
    QTest::newRow("https with port") << "https://h.example:8443"
                                     << "wss://h.example:8443/ws";
    // No port in the base means none in the socket address, so the scheme's default applies.
    QTest::newRow("https without port") << "https://h.example"
                                        << "wss://h.example/ws";
    QTest::newRow("http loopback") << "http://127.0.0.1:4100"
                                   << "ws://127.0.0.1:4100/ws";
    // The path of the base is replaced, not extended: /api-root disappears and only /ws remains.
    QTest::newRow("base with a path") << "https://h.example/api-root"
                                      << "wss://h.example/ws";
}

void TestApi::socketUri() {
    QFETCH(QString, base);
    QFETCH(QString, uri);
    FakeClock clock;
    Api api(clock, base);
    QCOMPARE(api.socketUri().toString(), uri);
}

void TestApi::rows_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<int>("count");  // -1: fails
    QTest::newRow("absent") << "{}" << 0;
    QTest::newRow("null") << "{\"devices\":null}" << 0;
    // Of the six entries only the two objects stay. The empty list is dropped like the number, the
    // text and the null.
    QTest::newRow("objects kept, others dropped")
        << "{\"devices\":[{\"id\":1},2,\"x\",null,[],{\"id\":2}]}" << 2;
    // A missing or null list is taken as empty, but a value of another type is an error and
    // throws, so a malformed answer is not mistaken for "no devices".
    QTest::newRow("object instead of list") << "{\"devices\":{\"id\":1}}" << -1;
    QTest::newRow("text instead of list") << "{\"devices\":\"many\"}" << -1;
}

void TestApi::rows() {
    QFETCH(QString, json);
    QFETCH(int, count);
    const Json v = *parseJson(json.toUtf8());
    if (count < 0) {
        QVERIFY_THROWS_EXCEPTION(ApiException, Api::rows(v, "devices"));
        return;
    }
    const auto rows = Api::rows(v, "devices");
    QCOMPARE(int(rows.size()), count);
    // Only the mixed row yields two entries; their ids show that the original order is kept.
    if (count == 2) {
        QCOMPARE(getInt(rows[0], "id"), 1);
        QCOMPARE(getInt(rows[1], "id"), 2);
    }
}

void TestApi::closeEndsRequestsInFlight() {
    RawHttpServer raw;
    QVERIFY(raw.listen());
    raw.silent();
    FakeClock clock;
    Api api(clock, raw.baseUrl());
    auto f = startTask(api.request("GET", "/wait"));
    QTRY_COMPARE(raw.requests().size(), 1);
    // The server stays silent and the fake clock never moves, so nothing but close() can end this
    // request.
    api.close();
    QVERIFY(waitUntilReady(f, 1000));
    QCOMPARE(apiFailure(f)->status(), 0);
    // Closing is final: a request made afterwards fails as "cannot reach" instead of opening a new
    // connection.
    auto later = startTask(api.request("GET", "/wait"));
    QVERIFY(waitUntilReady(later, 1000));
    QCOMPARE(apiFailure(later)->message(), api_text::cannotReach());
}

void TestApi::defaultAddressNeverResolves() {
    FakeClock clock;
    Api api(clock);
    QCOMPARE(api.base(), Api::defaultBase());
    // The default address passes the transport rule, so the failure below is not the "use https"
    // one.
    QVERIFY(Api::transportAllowed(QUrl(api.base())));
    auto f = startTask(api.request("GET", "/api/auth/options"));
    // The event loop has not run since the call began, so the failure was settled inside the call.
    QVERIFY(f.isReady());  // no lookup was even started
    QCOMPARE(apiFailure(f)->message(), api_text::cannotReach());
}

namespace {
// Builds an object whose "a" holds lists nested to the given depth, for example {"a":[[]],"b":1}
// for 2. It is valid JSON, so only its depth can get it refused.
QByteArray deepJson(int levels) {
    return "{\"a\":" + QByteArray(levels, '[') + QByteArray(levels, ']') + ",\"b\":1}";
}
// Each field passed in must bring its own line end, since the blank line that closes the head
// follows directly. The head declares no length by itself, which lets a caller give a false one or
// none.
QByteArray head(int status, const QByteArray& fields) {
    return "HTTP/1.1 " + QByteArray::number(status) +
           " X\r\nContent-Type: application/json\r\nConnection: close\r\n" + fields + "\r\n";
}
// A JSON object of exactly n bytes: {"p":"xxx..."}.
QByteArray objectOfSize(qint64 n) {
    // The fixed part takes 8 bytes, six before the filler and two after it, so a size of 20 gets
    // 12 letters; n must be at least 8.
    return "{\"p\":\"" + QByteArray(n - 8, 'x') + "\"}";
}
}  // namespace

// A hostile or broken server: the client reports its failure text, holds no more than its
// bound, and stays usable for the next request.
void TestApi::hostileAnswersAreRefused_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("download");
    // An empty message marks the one row that must succeed; the status column is not compared
    // there.
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("status");
    const qint64 max = Api::kMaxAnswerBytes;
    // Nesting beyond what the client accepts is handled like unreadable JSON: 502 for a success
    // status, and the server's own status for an error.
    QTest::newRow("nested 100000 deep") << RawHttpServer::json(200, deepJson(100000)) << false
                                        << api_text::unexpectedResponse() << 502;
    QTest::newRow("nested 100000 deep error") << RawHttpServer::json(500, deepJson(100000)) << false
                                              << api_text::unexpectedResponse() << 500;
    // An answer of exactly kMaxAnswerBytes is still accepted and one more byte is not, so the
    // bound itself belongs to the allowed range.
    QTest::newRow("at the bound") << RawHttpServer::json(200, objectOfSize(max)) << false << ""
                                  << 200;
    QTest::newRow("one byte past the bound") << RawHttpServer::json(200, objectOfSize(max + 1))
                                             << false << api_text::unexpectedResponse() << 502;
    // Only two bytes are sent, so the refusal rests on the declared length and not on data that
    // was received.
    QTest::newRow("declared far past the bound")
        << head(200, "Content-Length: 1000000000000\r\n") + "{}" << false
        << api_text::unexpectedResponse() << 502;
    // With no length in the head the size is unknown until the connection closes, so the bound has
    // to be applied while the body is being read.
    QTest::newRow("no length, read until close") << head(200, "") + objectOfSize(max + 4096)
                                                 << false << api_text::unexpectedResponse() << 502;
    QByteArray chunked = head(403, "Transfer-Encoding: chunked\r\n");
    const QByteArray chunk = QByteArray(1024 * 1024, ' ');
    // Nine chunks of 1 MiB, each introduced by its size in hexadecimal (100000), make 9 MiB. The
    // row depends on that being more than kMaxAnswerBytes, so a higher bound needs more chunks
    // here.
    for (int i = 0; i < 9; ++i)
        chunked += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    chunked += "0\r\n\r\n";
    QTest::newRow("chunked error past the bound")
        << chunked << false << api_text::unexpectedResponse() << 403;
    // Downloads have a bound of their own, also checked against the declared length; three bytes
    // are enough to test it.
    QTest::newRow("download declared past its bound")
        << "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
               QByteArray::number(Api::kMaxDownloadBytes + 1) + "\r\n\r\nabc"
        << true << api_text::unexpectedResponse() << 502;
    QTest::newRow("download error nested deep") << RawHttpServer::json(404, deepJson(100000))
                                                << true << api_text::unableToComplete() << 404;
}

void TestApi::hostileAnswersAreRefused() {
    QFETCH(QByteArray, answer);
    QFETCH(bool, download);
    QFETCH(QString, message);
    QFETCH(int, status);
    RawHttpServer raw;
    QVERIFY(raw.listen());
    // The prepared bytes answer the first request only; the plain answer set next serves the one
    // that follows.
    raw.queue({answer});
    raw.answer(RawHttpServer::json(200, "{\"after\":true}"));
    FakeClock clock;
    Api api(clock, raw.baseUrl());
    if (download) {
        auto f = startTask(api.download(QStringLiteral("/file"), QStringLiteral("x")));
        // The wait is longer than usual because some rows move several megabytes through the
        // socket or parse very deep text.
        QVERIFY(waitUntilReady(f, 20000));
        const auto e = apiFailure(f);
        QVERIFY(e);
        QCOMPARE(e->message(), message);
        QCOMPARE(e->status(), status);
    } else {
        auto f = startTask(api.request("GET", "/api/x"));
        QVERIFY(waitUntilReady(f, 20000));
        if (message.isEmpty()) {
            const auto answer = value(f);
            QVERIFY(answer);
            // The bound less the 8 fixed bytes is the length of the text, so nothing was cut off
            // on the way.
            QCOMPARE(qint64(getString(*answer, "p")->size()), Api::kMaxAnswerBytes - 8);
        } else {
            const auto e = apiFailure(f);
            QVERIFY(e);
            QCOMPARE(e->message(), message);
            QCOMPARE(e->status(), status);
            QVERIFY(e->code().isEmpty());
        }
    }
    // Uses the same client again, to show that a refused answer leaves nothing behind that would
    // spoil the next exchange.
    auto next = startTask(api.request("GET", "/api/next"));
    QVERIFY(waitUntilReady(next));
    const auto after = value(next);
    QVERIFY(after);
    QCOMPARE(getBool(*after, "after"), true);
}

// The decoding step on its own, for answers no socket test can cover in bulk.
void TestApi::answerDecodingNeverShowsAnEmptyText() {
    const QByteArray type = "application/json";
    // Blank is meant broadly: the no-break space, written here as a JSON escape, counts as no
    // text, and so does an error that is an object instead of a string.
    for (const char* body : {R"({"error":""})", R"({"error":"   "})", R"({"error":"\u00a0"})",
                             R"({"error":{}})", "[]", "", "null"}) {
        // 399 and 400 stand on either side of the border where a status begins to mean failure.
        for (int status : {200, 204, 399, 400, 401, 500, 599}) {
            try {
                Api::answerValue(status, type, body);
                // Coming back without an exception is right only for a status below 400 with an
                // object as the body. An "error" field in such an answer does not make it a
                // failure.
                QVERIFY2(status < 400 && QByteArray(body).startsWith('{'), body);
            } catch (const ApiException& e) {
                // Whatever the body was, a failure must have text a person can see and a status of
                // at least 400, so a 200 or 204 may not appear as the status of an error.
                QVERIFY2(!e.message().trimmed().isEmpty(), body);
                QVERIFY(e.status() >= 400);
            }
        }
    }
    // The failure text for downloads is built by a function of its own, so the rule about blank
    // text is checked there separately.
    QCOMPARE(Api::downloadFailure(500, type, R"({"error":" "})").message(),
             api_text::unableToComplete());
}

// Sockets and the event loop need only a core application, so no GUI is started.
QTEST_GUILESS_MAIN(TestApi)
#include "tst_api.moc"
