/*
 * Tests the test server's accounts, from password hashes and one-time codes to login, logout and
 * the step-up check. The hash, code and base32 tests call the functions directly. The demo test
 * starts the server as a process and reads the lines it prints. The others run a TestServer inside
 * this process, so they can call it over HTTP and also read or change its state.
 */
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtTest>

#include "tests/support/server_hooks.h"
#include "tests/support/test_server_process.h"
#include "testserver/server_state.h"
#include "testserver/test_server.h"

using namespace kelvo;
using namespace kelvo::testserver;
using namespace kelvo::test;

class TestAccounts : public QObject {
    Q_OBJECT
private slots:
    void passwordsAreSaltedDigests();
    void totpMatchesTheReferenceVectors_data();
    void totpMatchesTheReferenceVectors();
    void base32RoundTrip();
    void demoAccountsHaveFreshPasswordsEachStart_data();
    void demoAccountsHaveFreshPasswordsEachStart();
    void hooksAnswerOnlyOnLoopback();
    void logoutNeedsTheToken();
    void stepUpByEmailCode();
};

void TestAccounts::passwordsAreSaltedDigests() {
    ServerState st;
    const QString password = QStringLiteral("correct horse battery");
    Account& a = st.createAccount("a@kelvo.test", password, "A");
    Account& b = st.createAccount("b@kelvo.test", password, "B");
    QVERIFY(a.password.salt.size() >= 16);
    // The same password in both accounts must give different salts and different digests. Account
    // a is read after b was created, so its reference has to stay valid when another account is
    // added.
    QVERIFY(a.password.salt != b.password.salt);
    QVERIFY(a.password.digest != b.password.digest);
    QVERIFY(!a.password.digest.contains(password.toUtf8()));
    QVERIFY(checkPassword(a.password, password));
    QVERIFY(!checkPassword(a.password, password + "!"));
    QVERIFY(!checkPassword(a.password, QString()));
    // A hash that was never filled in must refuse the password instead of matching it.
    QVERIFY(!checkPassword(PasswordHash{}, password));
}

void TestAccounts::totpMatchesTheReferenceVectors_data() {
    // The SHA-1 vectors of the TOTP reference, cut to six digits.
    QTest::addColumn<qint64>("time");
    QTest::addColumn<QString>("code");
    QTest::newRow("59") << qint64(59) << "287082";
    // This code and the next start with zeros, so they fail if codes are not padded to six digits.
    QTest::newRow("1111111109") << qint64(1111111109) << "081804";
    QTest::newRow("1234567890") << qint64(1234567890) << "005924";
    // This time does not fit in 32 bits, so the row fails if the seconds are cut short on the way.
    QTest::newRow("20000000000") << qint64(20000000000) << "353130";
}

void TestAccounts::totpMatchesTheReferenceVectors() {
    QFETCH(qint64, time);
    QFETCH(QString, code);
    const QByteArray key("12345678901234567890");
    QCOMPARE(totpCode(key, time), code);
    QVERIFY(checkTotp(key, code, time + 30));  // one step of drift
    // With 30-second steps, time 59 is in step 1: 89 is in step 2 and still accepted, while 149 is
    // in step 4, three steps away, and refused.
    QVERIFY(!checkTotp(key, code, time + 90));
    QVERIFY(!checkTotp(QByteArray(), code, time));
}

void TestAccounts::base32RoundTrip() {
    const QByteArray key("12345678901234567890");
    // Twenty bytes are 160 bits, exactly 32 characters of 5 bits each, so no padding arises.
    QCOMPARE(base32Encode(key), QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"));
    // Decoding takes lower case too. The spaces and the exclamation mark in the next check are
    // outside the alphabet and must give no value, not a partial key.
    QCOMPARE(base32Decode(QStringLiteral("gezdgnbvgy3tqojqgezdgnbvgy3tqojq")), key);
    QVERIFY(!base32Decode(QStringLiteral("not base32!")));
}

void TestAccounts::demoAccountsHaveFreshPasswordsEachStart_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("emails");
    QTest::newRow("one") << QStringList{"--demo"} << QStringList{"demo@kelvo.test"};
    // A session between two windows on one machine signs each in as its own demo account.
    QTest::newRow("two") << QStringList{"--demo-accounts", "2"}
                         << QStringList{"demo@kelvo.test", "demo2@kelvo.test"};
}

void TestAccounts::demoAccountsHaveFreshPasswordsEachStart() {
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, emails);
    // Kept across both starts, so a password is compared with those of the earlier start as well
    // as the same one; the two-account row collects four.
    QStringList passwords;
    for (int i = 0; i < 2; ++i) {
        TestServerProcess server(arguments);
        QVERIFY(server.start());
        QCOMPARE(server.extraLines().size(), emails.size());
        QSet<QString> users;
        for (int at = 0; at < emails.size(); ++at) {
            const QStringList parts = server.extraLines().at(at).split(QLatin1Char(' '));
            // A line is "demo:", the address and the password, parted by single spaces, so a
            // password containing a space would fail here.
            QCOMPARE(parts.size(), 3);
            QCOMPARE(parts[0], QStringLiteral("demo:"));
            QCOMPARE(parts[1], emails.at(at));
            QVERIFY(parts[2].size() >= 16);
            QVERIFY(!passwords.contains(parts[2]));
            passwords << parts[2];
            const auto login =
                callServer(server.baseUrl().toString(), "POST", "/api/auth/login",
                           Json{{"email", toStd(parts[1])}, {"password", toStd(parts[2])}});
            QCOMPARE(login.status, 200);
            QVERIFY(getString(login.body, "token"));
            const auto user = getString(login.body.value("user", Json::object()), "id");
            QVERIFY(user);
            users.insert(*user);
            QVERIFY(!server.errorOutput().contains(parts[2]));
        }
        // Each line is an account of its own.
        QCOMPARE(users.size(), emails.size());
    }
    // Without --demo there is no such line and no such account.
    TestServerProcess plain;
    QVERIFY(plain.start());
    QVERIFY(plain.extraLines().isEmpty());
}

void TestAccounts::hooksAnswerOnlyOnLoopback() {
    TestServer server({});
    const quint16 port = server.start(QHostAddress::LocalHost, 0);
    QVERIFY(port);
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    QCOMPARE(callServer(base, "GET", "/__test/protected-hits").status, 200);
    // As if it listened on a public address.
    server.state().loopbackOnly = false;
    // The running server has to follow the changed flag: the route that just answered 200 now
    // answers 404 without a restart.
    QCOMPARE(callServer(base, "GET", "/__test/protected-hits").status, 404);
    QCOMPARE(callServer(base, "POST", "/__test/accounts",
                        Json{{"email", "x@kelvo.test"}, {"password", "p"}})
                 .status,
             404);
}

void TestAccounts::logoutNeedsTheToken() {
    TestServer server({});
    const quint16 port = server.start(QHostAddress::LocalHost, 0);
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    server.state().createAccount("l@kelvo.test", "correct horse battery", "L");
    const auto login =
        callServer(base, "POST", "/api/auth/login",
                   Json{{"email", "l@kelvo.test"}, {"password", "correct horse battery"}});
    const QString token = getString(login.body, "token").value_or(QString());
    QVERIFY(server.state().sessions.contains(token));
    // No token goes with this call, so the logout must be refused and the session must still be
    // there afterwards.
    QCOMPARE(callServer(base, "POST", "/api/auth/logout").status, 401);
    QVERIFY(server.state().sessions.contains(token));
}

namespace {

HookAnswer callWithToken(const QString& base, const QByteArray& verb, const QString& path,
                         const QString& token, const std::optional<Json>& body = std::nullopt) {
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(base + path));
    req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    QByteArray data;
    if (body) {
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        data = toJsonBytes(*body);
    }
    // The reply is declared after the manager so that it is deleted first. The other way round,
    // the manager would delete the reply as its child and the pointer would delete it a second
    // time.
    std::unique_ptr<QNetworkReply> reply(nam.sendCustomRequest(req, verb, data));
    QSignalSpy done(reply.get(), &QNetworkReply::finished);
    // Waiting runs the event loop that the request needs. If no answer comes within five seconds,
    // the status below is 0, which fails the caller's comparison.
    done.wait(5000);
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
            parseJson(reply->readAll()).value_or(Json())};
}

}  // namespace

void TestAccounts::stepUpByEmailCode() {
    TestServer server({});
    const quint16 port = server.start(QHostAddress::LocalHost, 0);
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    server.state().createAccount("s@kelvo.test", "correct horse battery", "S");
    const auto login =
        callServer(base, "POST", "/api/auth/login",
                   Json{{"email", "s@kelvo.test"}, {"password", "correct horse battery"}});
    const QString token = getString(login.body, "token").value_or(QString());
    const auto refused = callWithToken(base, "GET", "/__test/protected/x", token);
    QCOMPARE(refused.status, 403);
    QCOMPARE(getString(refused.body, "code"), QStringLiteral("step_up_required"));

    const auto start = callWithToken(base, "POST", "/api/auth/step-up/start", token);
    QCOMPARE(start.status, 200);
    QCOMPARE(getString(start.body, "method"), QStringLiteral("email"));
    // The step-up endpoints never ask for a step-up themselves.
    QVERIFY(getString(start.body, "code") != QStringLiteral("step_up_required"));
    Json verify{{"code", "000000"},
                {"challengeId", start.body["challengeId"]},
                {"challengeSecret", start.body["challengeSecret"]}};
    const QString code =
        getString(callServer(base, "GET", "/__test/last-code?email=s@kelvo.test").body, "code")
            .value_or(QString());
    // The first attempt has to be wrong, so if the real code happens to be 000000 it sends 111111
    // instead.
    if (code == QLatin1String("000000"))
        verify["code"] = "111111";
    QCOMPARE(callWithToken(base, "POST", "/api/auth/step-up/verify", token, verify).status, 400);
    // The same challenge goes out again with the right code, so one wrong attempt must not use it
    // up.
    verify["code"] = toStd(code);
    QCOMPARE(callWithToken(base, "POST", "/api/auth/step-up/verify", token, verify).status, 200);
    // Verifying lifts the refusal for the token already held; there is no new login.
    QCOMPARE(callWithToken(base, "GET", "/__test/protected/x", token).status, 200);
}

QTEST_GUILESS_MAIN(TestAccounts)
#include "tst_accounts.moc"
