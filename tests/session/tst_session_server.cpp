// The test server's remote-session endpoints as the session engine relies on them: who may end a
// session and how often, codes used once, decisions only by the host.
#include <QtTest>

#include "tests/session/session_fixture.h"

using namespace kelvo;
using namespace kelvo::test;

// Sends plain HTTP requests to a test server process and checks the status codes and error texts
// that come back. initTestCase() starts the server once and signs up two people, and the tests
// then act as one, the other or nobody by the token they pass to post(). The server keeps its
// state between tests, so each test creates the sessions it works on. Where an answer alone does
// not prove the effect, the server's signalling test hook is asked for the session's state.
class TestSessionServer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void endIsAuthorisedByItsCredentialAndIdempotent_data();
    void endIsAuthorisedByItsCredentialAndIdempotent();
    void codesAreUsedOnce();
    void onlyTheHostDecides();

private:
    // An empty token sends no Authorization header at all, which is how a test acts as someone not
    // signed in.
    HookAnswer post(const QString& path, const Json& body, const QString& token = {}) {
        QList<std::pair<QByteArray, QByteArray>> headers;
        if (!token.isEmpty())
            headers.append({"Authorization", ("Bearer " + token).toUtf8()});
        return callServer(base_, "POST", path, body, headers);
    }
    TestServerProcess server_;
    QString base_;
    Person hana_, vic_;
};

// base_ must be set before signUp(), and the tokens and device ids obtained here serve all the
// tests.
void TestSessionServer::initTestCase() {
    QVERIFY(server_.start());
    base_ = server_.baseUrl().toString();
    hana_ = signUp(base_, "Hana");
    vic_ = signUp(base_, "Vic");
}

// Two kinds of credential are tried: a ticket in the request body and a bearer token in the
// header.
void TestSessionServer::endIsAuthorisedByItsCredentialAndIdempotent_data() {
    QTest::addColumn<QString>("credential");
    QTest::addColumn<int>("status");
    QTest::newRow("host ticket") << "ticket" << 200;
    QTest::newRow("forged ticket") << "forged" << 403;
    QTest::newRow("nothing") << "none" << 403;
    QTest::newRow("the host's bearer") << "bearer" << 200;
    QTest::newRow("someone else's bearer") << "other" << 403;
}

void TestSessionServer::endIsAuthorisedByItsCredentialAndIdempotent() {
    QFETCH(QString, credential);
    QFETCH(int, status);
    const HookAnswer started =
        post("/api/sessions", Json{{"deviceId", toStd(hana_.deviceId)}}, hana_.token);
    QCOMPARE(started.status, 200);
    const QString id = toQString(started.body["session"]["id"].get<std::string>());
    const QString path = "/api/sessions/" + id + "/end";
    // "none" matches no branch below, so it goes out with an empty body and no token.
    Json body = Json::object();
    QString token;
    if (credential == "ticket")
        body["ticket"] = started.body["ticket"];
    else if (credential == "forged")
        body["ticket"] = "th-forged";
    else if (credential == "bearer")
        token = hana_.token;
    else if (credential == "other")
        token = vic_.token;
    QCOMPARE(post(path, body, token).status, status);
    // The same credential must still be accepted once the session is over. The hook then shows
    // that the session really ended, which a status of 200 alone would not.
    if (status == 200) {
        QCOMPARE(post(path, body, token).status, 200);  // twice is not an error
        QCOMPARE(callServer(base_, "GET", "/__test/signalling?sessionId=" + id).body["status"],
                 Json("ended"));
    }
}

void TestSessionServer::codesAreUsedOnce() {
    const HookAnswer support =
        post("/api/support/sessions", Json{{"deviceId", toStd(vic_.deviceId)}}, vic_.token);
    const Json code = support.body["session"]["code"];
    // No token is passed: whoever claims a support session needs no account, just the code.
    QCOMPARE(post("/api/support/claim", Json{{"code", code}, {"name", "Cora"}}).status, 200);
    // Another name with the same code: the first claim used it up, so it now counts as not valid.
    const HookAnswer again = post("/api/support/claim", Json{{"code", code}, {"name", "Eve"}});
    QCOMPARE(again.status, 404);
    QCOMPARE(again.body["error"],
             Json("This code is not valid or has expired. Ask your technician for a new one."));
    // Sharing only from one's own computer.
    QCOMPARE(
        post("/api/sessions", Json{{"deviceId", toStd(vic_.deviceId)}}, hana_.token).body["error"],
        Json("Start sharing from your own enrolled device."));
    const HookAnswer share =
        post("/api/sessions", Json{{"deviceId", toStd(hana_.deviceId)}}, hana_.token);
    const Json join{{"code", share.body["session"]["code"]},
                    {"passcode", share.body["passcode"]},
                    {"name", "V"}};
    // The identical request is sent twice, so the 404 comes from the used code and not from a
    // wrong passcode.
    QCOMPARE(post("/api/sessions/join", join).status, 200);
    QCOMPARE(post("/api/sessions/join", join).status, 404);
}

void TestSessionServer::onlyTheHostDecides() {
    const HookAnswer share =
        post("/api/sessions", Json{{"deviceId", toStd(hana_.deviceId)}}, hana_.token);
    const QString id = toQString(share.body["session"]["id"].get<std::string>());
    const QString decision = "/api/sessions/" + id + "/decision";
    // Nobody asked yet.
    QCOMPARE(post(decision, Json{{"approve", true}}, hana_.token).status, 409);
    // From here on a request is waiting, so the refusals below depend on who decides and no longer
    // on the 409 above.
    post("/api/sessions/join", Json{{"code", share.body["session"]["code"]},
                                    {"passcode", share.body["passcode"]},
                                    {"name", "V"}});
    // A signed-in stranger gets 404 and a caller without a token 401. Both come before the host's
    // approval, while the decision is still open.
    QCOMPARE(post(decision, Json{{"approve", true}}, vic_.token).status, 404);
    QCOMPARE(post(decision, Json{{"approve", true}}).status, 401);
    QCOMPARE(post(decision, Json{{"approve", true}}, hana_.token).status, 200);
    // Reads the approval back from the server's own record of the session.
    QCOMPARE(callServer(base_, "GET", "/__test/signalling?sessionId=" + id).body["approved"],
             Json(true));
}

QTEST_GUILESS_MAIN(TestSessionServer)
#include "tst_session_server.moc"
