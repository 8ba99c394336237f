// Remote sessions against the real test server over real sockets, with the real media bridge in
// this process and the fake clock for every timer of the session.
#include <QtQml/qqmlextensionplugin.h>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QWebSocket>
#include <QtTest>

#include "app/session/session_approval.h"
#include "app/session/session_control.h"
#include "app/session/signalling_socket.h"
#include "tests/session/session_fixture.h"
#include "tests/support/raw_http_server.h"

// Drives pairs of host and viewer sessions through their whole life: starting, approval, frames
// from the server, lost sockets, timers, security checks and the end. A test builds its own
// sessions on one shared server, acts on them directly or through the server's /__test hooks, and
// then checks both what the sessions report and which frames the server recorded. The sessions'
// timers move when a test advances the shared fake clock, while network traffic takes real time
// and is waited for with eventually(). Frames are handled in order, so several tests push a second
// frame with a visible effect to show that the one before it was handled.
Q_IMPORT_QML_PLUGIN(Kelvo_SessionPlugin)
Q_DECLARE_METATYPE(kelvo::Json)

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// A host and a viewer with their own server clients.
struct Pair {
    // Members are destroyed in reverse order of declaration, so the logs go first, then the
    // sessions, and the clients the sessions were built on go last. Keep the clients above the
    // sessions.
    std::unique_ptr<Api> hostApi;
    std::unique_ptr<Api> viewerApi;
    std::unique_ptr<RemoteSession> host;
    std::unique_ptr<RemoteSession> viewer;
    // The logs are made right after the sessions and before any start path, so they hold the whole
    // sequence of later statuses. The initial "Preparing" is not part of the lists the tests
    // compare with.
    std::unique_ptr<StatusLog> hostLog;
    std::unique_ptr<StatusLog> viewerLog;

    // An empty token gives a signed-out side, as for a viewer who joins by code or a customer with
    // a support code. Both sessions run on the bed's one clock, so a single advance moves the
    // timers of both. Call it once for each Pair: a second call would replace the clients while
    // the old sessions built on them still exist.
    void make(SessionBed& bed, const QString& hostToken, const QString& viewerToken,
              RemoteSession::Options options = {}) {
        hostApi = bed.api(hostToken);
        viewerApi = bed.api(viewerToken);
        host = std::make_unique<RemoteSession>(*hostApi, true, options, bed.clock);
        viewer = std::make_unique<RemoteSession>(*viewerApi, false, options, bed.clock);
        hostLog = std::make_unique<StatusLog>(*host);
        viewerLog = std::make_unique<StatusLog>(*viewer);
    }
    // The body runs before any member is destroyed, so the events drained here still find the
    // sessions and their clients alive. It also runs when a failed check returns early from a
    // test. The null checks cover a Pair on which make() was not called.
    ~Pair() {
        if (host)
            host->dispose();
        if (viewer)
            viewer->dispose();
        drainEvents();
    }
};

}  // namespace

// QtTest runs the private slots in the order they are declared and calls a test once for each row
// its _data function adds. The bed and the two accounts are made once in initTestCase() and
// shared, while cleanup() runs after each row, whether it passed or failed.
class TestRemoteSession : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void startPathsReachApproved_data();
    void startPathsReachApproved();
    void consentDeclinedDeniesBothSides();
    void startPathFailuresReachTheCaller_data();
    void startPathFailuresReachTheCaller();
    void configAndRelayServers();
    void disposedBeforeStartMakesNoServerCall();
    void framesOfEveryShape_data();
    void framesOfEveryShape();
    void endedOvertakesQueuedFrames();
    void setupWaiter_data();
    void setupWaiter();
    void closeCodes_data();
    void closeCodes();
    void pingsAndTheAnswerTimer();
    void previewEndsAfterItsLength();
    void idleCheck_data();
    void idleCheck();
    void blockPeerKinds_data();
    void blockPeerKinds();
    void reportAndNote();
    void approveOptions_data();
    void approveOptions();
    void helperChangedEndsTheSession();
    void withdrawalWhileEnableQueued_data();
    void withdrawalWhileEnableQueued();
    void endSendsOneOfEach();
    void qmlBindsToTheSession();
    void openLimit_data();
    void openLimit();
    void peerAwayBackAndTheGrace();
    void oversizedFrameClosesTheSocket();
    void codeMismatchEndsBothSides();
    void receivedMismatchAloneChangesNothing_data();
    void receivedMismatchAloneChangesNothing();
    void disposeTellsTheServerNotTheSocket();
    void sideArrivingAfterTheEndSeesEnded();

private:
    // A host sharing by code and a viewer who joined it, up to "Approval requested".
    void shareUntilRequested(Pair& p);

    // The server and the fake clock live as long as the test object, so time already passed and
    // records such as blocks and reports carry over from one test to the next. Tests therefore
    // compare with a count taken earlier or look at the last entries, not at absolute totals.
    SessionBed bed_;
    Person hana_;  // hosts and technicians
    Person vic_;   // viewers
};

// A failed check here keeps QtTest from running the other tests. The device ids are checked along
// with the tokens because hosting and starting support name an enrolled device of the account.
void TestRemoteSession::initTestCase() {
    QVERIFY2(bed_.start(), qPrintable(bed_.server.errorOutput()));
    hana_ = signUp(bed_.base, "Hana");
    vic_ = signUp(bed_.base, "Vic");
    QVERIFY(!hana_.token.isEmpty() && !hana_.deviceId.isEmpty());
    QVERIFY(!vic_.token.isEmpty() && !vic_.deviceId.isEmpty());
}

// Holding is switched off before the held requests are answered, so a request that follows from
// such an answer is not held in turn. Clearing the recorded calls lets the next test count from
// zero.
void TestRemoteSession::cleanup() {
    bed_.host->holdPermissions = false;
    bed_.host->answerHeld(false);
    bed_.host->calls.clear();
    // No session is named, so this sets the grace for the server as a whole.
    // peerAwayBackAndTheGrace() lowers it to 1 s; if that stayed, a later test that loses a socket
    // on purpose, such as oversizedFrameClosesTheSocket(), could see its session ended by the
    // server.
    bed_.hook("POST", "/__test/signalling/options", Json{{"graceSeconds", 120}});
    drainEvents();
}

// The viewer has no account here, so the host sees the name typed into join() and an unverified
// requester. On return the viewer holds its resume token, which means its "ready" has been
// handled, and the host has an open request that a test can approve, replace or leave alone.
void TestRemoteSession::shareUntilRequested(Pair& p) {
    p.make(bed_, hana_.token, {});
    QCOMPARE(run(p.host->startHost(hana_.deviceId)), QString());
    QCOMPARE(p.host->status(), QString("Waiting for a request"));
    // Types the code the way a person may, with a space after the third character: 123456 would
    // become "123 456". The comparison of joinCode() below shows that join() removes the space
    // again.
    const QString spaced = p.host->code().left(3) + " " + p.host->code().mid(3);
    QCOMPARE(run(p.viewer->join(spaced, p.host->passcode(), "Vera")), QString());
    QCOMPARE(p.viewer->joinCode(), p.host->code());
    QVERIFY(eventually([&] { return p.viewer->resumeToken().has_value(); }));
    QVERIFY(eventually([&] { return p.host->status() == "Approval requested"; }));
    QCOMPARE(p.host->requesterName(), std::optional<QString>("Vera"));
    QVERIFY(!p.host->requesterVerified());
}

// Each list is the complete sequence of statuses for that side, so an extra, missing or repeated
// status fails the row.
void TestRemoteSession::startPathsReachApproved_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("hostStatuses");
    QTest::addColumn<QStringList>("viewerStatuses");
    QTest::newRow("share by code and passcode")
        << "share"
        << QStringList{"Waiting for a request", "Approval requested", "Choose a screen to share"}
        << QStringList{"Waiting for approval", "Waiting for the host to share"};
    QTest::newRow("support code with consent")
        << "support"
        << QStringList{"Waiting for your answer", "Connecting", "Choose a screen to share"}
        << QStringList{"Waiting for the customer", "Waiting for their answer",
                       "Waiting for the host to share"};
    QTest::newRow("accepted share ask")
        << "ask" << QStringList{"Connecting", "Choose a screen to share"}
        << QStringList{"Waiting for the host to share"};
    // With anytime access neither side passes through a choice of screen or a wait for sharing:
    // both stay at "Connecting" even once approved.
    QTest::newRow("anytime access")
        << "unattended" << QStringList{"Connecting"} << QStringList{"Connecting"};
}

// The branches differ in who opens the session and how approval comes about; the checks after them
// are common to the four paths. Anytime access is left out of the last block because it has no
// security check.
void TestRemoteSession::startPathsReachApproved() {
    QFETCH(QString, path);
    QFETCH(QStringList, hostStatuses);
    QFETCH(QStringList, viewerStatuses);
    Pair p;
    if (path == "share") {
        shareUntilRequested(p);
        QCOMPARE(run(p.host->approve(true)), QString());
        QCOMPARE(p.host->requesterName(), std::nullopt);  // the request is answered
    } else if (path == "support") {
        // The roles are turned round on this path: the viewer is the signed-in technician who
        // creates the code, and the host is the customer, without an account, who claims it.
        p.make(bed_, {}, vic_.token);
        QCOMPARE(run(p.viewer->startSupport(vic_.deviceId)), QString());
        QVERIFY(p.viewer->codeExpires().has_value());
        // The expiry is compared with the fake clock, which does not run on its own, so a slow
        // test machine cannot use up the 60 s margin.
        QVERIFY(*p.viewer->codeExpires() > bed_.clock.now().addSecs(60));
        QCOMPARE(run(p.host->claimSupport(p.viewer->code(), "Cora")), QString());
        QVERIFY(p.host->consentPending());
        QCOMPARE(p.host->technicianName(), std::optional<QString>("Vic"));
        QCOMPARE(p.host->peerName(), QString("Vic"));
        QCOMPARE(p.host->technicianEmailDomain(), QString("example.test"));
        QVERIFY(p.host->peerSignal().is_object());
        QVERIFY(!p.host->canAddNote());  // the customer's side keeps no notes
        // The answer is given only after the technician's side has shown this status. Answering
        // sooner could let the approval overtake it and leave the expected list incomplete.
        QVERIFY(eventually([&] { return p.viewer->status() == "Waiting for their answer"; }));
        QCOMPARE(p.viewer->peerName(), QString("Cora"));
        // The answer is not awaited, and the next line finds the approval already in place: the
        // host records its own consent at once, without waiting for the server.
        p.host->respondConsent(true);
        QVERIFY(p.host->localApproval());
    } else if (path == "ask") {
        p.make(bed_, hana_.token, vic_.token);
        // The hook stands for an ask that was already accepted and returns one grant for each
        // role. That is why the host has its local approval as soon as it is attached, with no
        // request to answer.
        const Json grants =
            bed_.hook("POST", "/__test/share-ask", Json{{"peer", "Vic"}, {"workspace", "Team"}})
                .body;
        QCOMPARE(run(p.host->attachAsk(grants["host"], hana_.deviceId)), QString());
        QCOMPARE(p.host->requesterName(), std::optional<QString>("Vic"));
        QCOMPARE(p.host->requesterWorkspace(), QString("Team"));
        QVERIFY(p.host->localApproval());
        QCOMPARE(run(p.viewer->attachAsk(grants["viewer"])), QString());
    } else {
        p.make(bed_, {}, vic_.token);
        // The control flag given here travels in the host's grant and comes back as
        // unattendedControl() once the host is attached.
        const Json grants = bed_.hook("POST", "/__test/unattended", Json{{"control", true}}).body;
        QCOMPARE(run(p.host->attachUnattended(grants["host"])), QString());
        QVERIFY(p.host->unattendedControl());
        QVERIFY(p.host->locksOnEnd());
        QVERIFY(!p.host->agentCapable());
        QVERIFY(!p.host->verification());  // anytime access has no security check
        // The second argument makes the call wait for the server's "ready" and not just for the
        // open socket; setupWaiter() tests both ways.
        QCOMPARE(run(p.viewer->attachUnattended(grants["viewer"], true)), QString());
    }
    QVERIFY(eventually([&] { return p.host->approved() && p.viewer->approved(); }));
    QVERIFY(eventually([&] {
        return p.hostLog->statuses == hostStatuses && p.viewerLog->statuses == viewerStatuses;
    }));
    QCOMPARE(p.hostLog->statuses, hostStatuses);
    QCOMPARE(p.viewerLog->statuses, viewerStatuses);
    QVERIFY(!p.host->terminal() && !p.viewer->terminal());
    QVERIFY(p.host->resumeToken() && p.viewer->resumeToken());
    if (path != "unattended") {
        QVERIFY(p.host->verification() && p.viewer->verification());
        // The first frame of a host reports its build and whether it can take an agent.
        const QList<Json> auth = bed_.sent(p.host->sessionId(), "host", "auth");
        QCOMPARE(auth.size(), 1);
        QCOMPARE(dumpJson(auth[0]["client"]),
                 std::string(R"({"build":"0.2.4+25","agent":["kelvo-agent/1"]})"));
        QVERIFY(!bed_.sent(p.host->sessionId(), "viewer", "auth")[0].contains("client"));
        // A second "approved" changes no status.
        bed_.push(p.host->sessionId(), "host", Json{{"type", "approved"}});
        // This frame follows the repeated "approved" as a marker. Once the relay list has taken
        // effect, the frame before it has been handled too, and the log can be compared.
        bed_.push(p.host->sessionId(), "host",
                  Json{{"type", "relay"}, {"iceServers", Json::array()}});
        QVERIFY(eventually([&] { return p.host->iceServers() == Json::array(); }));
        drainEvents(20);
        QCOMPARE(p.hostLog->statuses, hostStatuses);
    }
}

// Declining takes effect on the customer's side at once, so the host's state is checked without
// waiting. The two sides finish differently: the host is terminal but not ended, while the viewer,
// which hears of it through the server, is both.
void TestRemoteSession::consentDeclinedDeniesBothSides() {
    Pair p;
    p.make(bed_, {}, vic_.token);
    QCOMPARE(run(p.viewer->startSupport(vic_.deviceId)), QString());
    QCOMPARE(run(p.host->claimSupport(p.viewer->code(), "Cora")), QString());
    p.host->respondConsent(false);
    QCOMPARE(p.host->status(), QString("Denied"));
    QVERIFY(p.host->terminal());
    QVERIFY(!p.host->ended());  // released, but not marked ended
    QVERIFY(!p.host->consentPending());
    QVERIFY(eventually([&] { return p.viewer->status() == "Denied"; }));
    QVERIFY(p.viewer->ended());
    // A second answer sends nothing: the consent is no longer pending.
    p.host->respondConsent(true);
    drainEvents(20);
    const QList<Json> consent = bed_.sent(p.viewer->sessionId(), "host", "consent");
    // Two answers were given and one frame was recorded, the refusal. The later "yes" neither
    // reached the server nor changed the status.
    QCOMPARE(consent.size(), 1);
    QCOMPARE(consent[0]["allow"], Json(false));
    QCOMPARE(p.host->status(), QString("Denied"));
}

// Some rows provoke a real refusal by the server, others put a malformed answer in place of a good
// one. The malformed ones all give the same general text, so a caller is not shown parsing
// details.
void TestRemoteSession::startPathFailuresReachTheCaller_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("answerPath");  // an answer put in place of the server's own
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("failure");
    QTest::newRow("wrong passcode")
        << "join"
        << ""
        << ""
        << "This invitation is unavailable or expired. Ask the host for a new code.";
    QTest::newRow("unknown support code")
        << "claim-unknown"
        << ""
        << ""
        << "This code is not valid or has expired. Ask your technician for a new one.";
    QTest::newRow("claim without technician") << "claim"
                                              << "/api/support/claim"
                                              << R"({"sessionId":"rs1","ticket":"t"})"
                                              << "The server returned an unexpected response.";
    // The answer has every expected field, but the session id is a number and not a text. It must
    // be refused like a missing field and not converted.
    QTest::newRow("session id of the wrong kind")
        << "claim"
        << "/api/support/claim"
        << R"({"sessionId":5,"ticket":"t","technician":{}})"
        << "The server returned an unexpected response.";
    QTest::newRow("someone else's device") << "host-foreign"
                                           << ""
                                           << ""
                                           << "Start sharing from your own enrolled device.";
    QTest::newRow("config of the wrong kind") << "host"
                                              << "/api/config"
                                              << R"({"iceServers":"stun:x"})"
                                              << "The server returned an unexpected response.";
    QTest::newRow("ice refused keeps the server's text")
        << "ask-bad-ticket"
        << ""
        << ""
        << "Invalid or unauthorized session message.";
    // The grant used for this row has a "hostTicket" but no "ticket", so the viewer has nothing to
    // present and the call fails with the client's own text for a malformed answer.
    QTest::newRow("grant without a ticket") << "unattended-no-ticket"
                                            << ""
                                            << ""
                                            << "The server returned an unexpected response.";
}

// run() gives an empty text on success and the failure's message otherwise, so a call that
// succeeds by mistake shows up as an empty text against the expected one.
void TestRemoteSession::startPathFailuresReachTheCaller() {
    QFETCH(QString, path);
    QFETCH(QString, answerPath);
    QFETCH(QString, answer);
    QFETCH(QString, failure);
    Pair p;
    p.make(bed_, hana_.token, {});
    if (!answerPath.isEmpty())
        bed_.hook("POST", "/__test/session-answer",
                  Json{{"path", toStd(answerPath)}, {"answer", *parseJson(answer.toUtf8())}});
    QString got;
    if (path == "join") {
        QCOMPARE(run(p.host->startHost(hana_.deviceId)), QString());
        got = run(p.viewer->join(p.host->code(), "000000x", "Vera"));
    } else if (path == "claim-unknown") {
        got = run(p.host->claimSupport("123 456 789", "Cora"));
    } else if (path == "claim") {
        // A third session, on the viewer's client now signed in as Vic, creates a genuine support
        // code. The claim then fails because of the replaced answer and not because the code is
        // unknown.
        auto tech = std::make_unique<RemoteSession>(*p.viewerApi, false, RemoteSession::Options{},
                                                    bed_.clock);
        p.viewerApi->setToken(vic_.token);
        QCOMPARE(run(tech->startSupport(vic_.deviceId)), QString());
        got = run(p.host->claimSupport(tech->code(), "Cora"));
        // A claim that failed on its answer must leave no data about the peer behind.
        QVERIFY(!p.host->peerSignal().is_object());
        // This session is not part of the Pair, whose destructor would dispose it, so it is
        // disposed here.
        tech->dispose();
    } else if (path == "host-foreign") {
        got = run(p.host->startHost(vic_.deviceId));
    } else if (path == "host") {
        got = run(p.host->startHost(hana_.deviceId));
    } else if (path == "ask-bad-ticket") {
        got = run(p.viewer->attachAsk(Json{{"sessionId", "rs0"}, {"ticket", "forged"}}));
    } else {
        got =
            run(p.viewer->attachUnattended(Json{{"sessionId", "rs0"}, {"hostTicket", "x"}}, true));
    }
    QCOMPARE(got, failure);
}

// Follows the relay list through its sources in order: the configuration, then the answer of the
// relay request, then a "relay" frame during the session. The STUN and TURN entries differ, so the
// list found at each step shows where it came from.
void TestRemoteSession::configAndRelayServers() {
    const Json stun = Json::array({Json{{"urls", Json::array({"stun:127.0.0.1:3478"})}}});
    const Json turn = Json::array({Json{
        {"urls", Json::array({"turn:127.0.0.1:3478"})}, {"username", "u"}, {"credential", "c"}}});
    Pair p;
    p.make(bed_, hana_.token, {});
    // The configuration's list stays when the relay answer has none.
    bed_.hook("POST", "/__test/session-answer",
              Json{{"path", "/api/config"},
                   {"answer", Json{{"iceServers", stun}, {"maxFileBytes", 5000}}}});
    bed_.hook("POST", "/__test/session-answer",
              Json{{"path", "/api/ice"}, {"answer", Json::object()}});
    QCOMPARE(run(p.host->startHost(hana_.deviceId)), QString());
    QCOMPARE(p.host->iceServers(), stun);
    QCOMPARE(p.host->maxFileBytes(), qint64(5000));
    // "relay" replaces them.
    bed_.push(p.host->sessionId(), "host", Json{{"type", "relay"}, {"iceServers", turn}});
    QVERIFY(eventually([&] { return p.host->iceServers() == turn; }));
    // A configuration without a list gives an empty one.
    Pair q;
    q.make(bed_, hana_.token, {});
    bed_.hook("POST", "/__test/session-answer",
              Json{{"path", "/api/config"}, {"answer", Json::object()}});
    QCOMPARE(run(q.host->startHost(hana_.deviceId)), QString());
    QCOMPARE(q.host->iceServers(), Json::array());
    // Without a limit in the configuration the session falls back to 10 × 1024³ = 10,737,418,240
    // bytes.
    QCOMPARE(q.host->maxFileBytes(), qint64(10'737'418'240));
}

// A disposed session must refuse to start with a message of its own. The plain server counts
// connections, so zero shows that not even a socket was opened, which is stronger than finding no
// request.
void TestRemoteSession::disposedBeforeStartMakesNoServerCall() {
    RawHttpServer raw;
    QVERIFY(raw.listen());
    raw.answer(RawHttpServer::json(200, "{}"));
    Api api(bed_.clock, raw.baseUrl());
    api.setToken(hana_.token);
    RemoteSession s(api, true, {}, bed_.clock);
    bool notified = false;
    // Connected before dispose() so that a notification sent by the disposal itself, or by the
    // refused calls after it, would be caught.
    connect(&s, &Observable::changed, this, [&] { notified = true; });
    s.dispose();
    QCOMPARE(run(s.startHost(hana_.deviceId)), QString("This session has ended."));
    QCOMPARE(run(s.join("1", "2", "n")), QString("This session has ended."));
    drainEvents(20);
    QCOMPARE(raw.connections(), 0);
    QVERIFY(!notified);
    QVERIFY(!s.mediaStarted());
}

// The rows fall into three groups: text that cannot be parsed leaves an error but keeps the
// session, well-formed frames with unusable content are ignored or taken in part, and "ended"
// finishes the session. An error written between asterisks needs only to be contained in the
// session's error; any other text must match exactly.
void TestRemoteSession::framesOfEveryShape_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");  // the session error afterwards ("-" none)
    QTest::addColumn<QString>("status");
    QTest::newRow("not JSON") << "{\"type\":"
                              << "*parse error*"
                              << "Waiting for a request";
    // Deep nesting with a key after it: refused while parsing, before a value that deep exists.
    QTest::newRow("nested 200,000 deep")
        << QStringLiteral("{\"type\":\"request\",\"a\":") + QString(200000, '[') +
               QString(200000, ']') + QStringLiteral(",\"name\":\"x\"}")
        << "*nested too deeply*"
        << "Waiting for a request";
    // A double reaches about 1.8e308, so 1e400 cannot be represented. It counts as a parse failure
    // of the whole frame and not as an infinite grace.
    QTest::newRow("a number beyond a double") << R"({"type":"ready","graceSeconds":1e400})"
                                              << "*number overflow*"
                                              << "Waiting for a request";
    // The "ended" inside the array must not count: a frame is an object with its type at the top
    // level.
    QTest::newRow("a JSON array") << R"([{"type":"ended"}])"
                                  << "-"
                                  << "Waiting for a request";
    QTest::newRow("a JSON text") << R"("ended")"
                                 << "-"
                                 << "Waiting for a request";
    QTest::newRow("no type") << R"({"reason":"denied"})"
                             << "-"
                             << "Waiting for a request";
    QTest::newRow("type of the wrong kind") << R"({"type":["ended"]})"
                                            << "-"
                                            << "Waiting for a request";
    QTest::newRow("unknown type") << R"({"type":"wormhole","enabled":true})"
                                  << "-"
                                  << "Waiting for a request";
    QTest::newRow("error with a text") << R"({"type":"error","error":"Slow down."})"
                                       << "Slow down."
                                       << "Waiting for a request";
    QTest::newRow("error without a text") << R"({"type":"error","error":7})"
                                          << "Session request failed."
                                          << "Waiting for a request";
    // This code is handled apart from other error frames: its text is not shown as the session's
    // error.
    QTest::newRow("media ticket rate")
        << R"({"type":"error","code":"media_ticket_rate","error":"x"})"
        << "-"
        << "Waiting for a request";
    // The frame's type alone makes it a request. Fields of the wrong kind are passed over, and the
    // status still moves to "Approval requested".
    QTest::newRow("request with fields of the wrong kind")
        << R"({"type":"request","name":5,"verified":"yes","workspace":[],"participant":"agent"})"
        << "-"
        << "Approval requested";
    QTest::newRow("ready with a bad grace")
        << R"({"type":"ready","graceSeconds":"long","resume":3})"
        << "-"
        << "Waiting for a request";
    // A viewer takes control from such a frame, a host does not; the check on control() in the
    // test holds for this row in particular.
    QTest::newRow("control enabled on a host") << R"({"type":"control","enabled":true})"
                                               << "-"
                                               << "Waiting for a request";
    QTest::newRow("ended denied") << R"({"type":"ended","reason":"denied"})"
                                  << "-"
                                  << "Denied";
    QTest::newRow("ended expired") << R"({"type":"ended","reason":"expired"})"
                                   << "-"
                                   << "Expired";
    QTest::newRow("ended interrupted") << R"({"type":"ended","reason":"interrupted"})"
                                       << "-"
                                       << "Interrupted";
    // Only a known reason text picks a special status. Anything else, here an object, falls back
    // to plain "Ended".
    QTest::newRow("ended other") << R"({"type":"ended","reason":{"x":1}})"
                                 << "-"
                                 << "Ended";
}

// One odd frame is sent to a host in its normal waiting state, followed by a harmless one that
// needs an answer. For rows that keep the session the answer proves it still reads frames; for the
// others the session must be terminal and ended.
void TestRemoteSession::framesOfEveryShape() {
    QFETCH(QString, text);
    QFETCH(QString, error);
    QFETCH(QString, status);
    Pair p;
    p.make(bed_, hana_.token, {});
    QCOMPARE(run(p.host->startHost(hana_.deviceId)), QString());
    // The resume token arrives with "ready", so waiting for it keeps the odd frame from landing in
    // the middle of the setup.
    QVERIFY(eventually([&] { return p.host->resumeToken().has_value(); }));
    // Sent as raw text because several rows are not valid JSON and could not be built as a Json
    // value.
    bed_.pushText(p.host->sessionId(), "host", text);
    // A valid frame afterwards is still handled: the peer's privacy request is answered.
    bed_.push(p.host->sessionId(), "host", Json{{"type", "privacy.request"}});
    if (status == "Waiting for a request" || status == "Approval requested") {
        QVERIFY(eventually(
            [&] { return !bed_.sent(p.host->sessionId(), "host", "privacy.state").isEmpty(); }));
        QCOMPARE(dumpJson(bed_.sent(p.host->sessionId(), "host", "privacy.state")[0]),
                 std::string(R"({"type":"privacy.state","on":false,"supported":false})"));
    } else {
        QVERIFY(eventually([&] { return p.host->terminal(); }));
        QVERIFY(p.host->ended());
    }
    QCOMPARE(p.host->status(), status);
    if (error == "-")
        QCOMPARE(p.host->error(), std::nullopt);
    else if (error.startsWith('*'))
        QVERIFY2(p.host->errorText().contains(error.mid(1).chopped(1)),
                 qPrintable(p.host->errorText()));
    else
        QCOMPARE(p.host->errorText(), error);
    QVERIFY(!p.host->control());
    if (text.contains("wrong kind"))
        QCOMPARE(p.host->requesterName(), std::nullopt);
}

// An "ended" has to take effect even while an earlier frame is still being worked on, and nothing
// queued or half done may change the session afterwards. The test blocks the first frame's handler
// to create exactly that situation.
void TestRemoteSession::endedOvertakesQueuedFrames() {
    Pair p;
    p.make(bed_, hana_.token, {});
    QCOMPARE(run(p.host->startHost(hana_.deviceId)), QString());
    QVERIFY(eventually([&] { return p.host->resumeToken().has_value(); }));
    // The first message's handling waits (as a negotiation step would) until the test lets it go.
    SignallingSocket& socket = *p.host->context().signalling;
    // Resolving this promise is what lets the blocked handler go on. Until then its coroutine
    // stays suspended and the frames behind it cannot be handled.
    Promise<void> release;
    // The original handler is copied before the member is overwritten, and the lambda captures the
    // copy by value, so the wrapper calls the real handler and not itself.
    auto inner = socket.handler;
    int handled = 0;
    socket.handler = [&, inner, gate = release.future()](Json m) -> QCoro::Task<> {
        // Counted on entry, before the wait, so the number tells how many frames left the queue
        // and not how many were finished.
        ++handled;
        Future<void> wait = gate;
        co_await wait;
        co_await inner(std::move(m));
    };
    bed_.push(p.host->sessionId(), "host", Json{{"type", "request"}, {"name", "Mallory"}});
    bed_.push(p.host->sessionId(), "host", Json{{"type", "request"}, {"name", "Eve"}});
    bed_.push(p.host->sessionId(), "host", Json{{"type", "ended"}, {"reason", "expired"}});
    // The session becomes terminal while the first request is still blocked, which shows that
    // "ended" does not wait its turn behind other frames.
    QVERIFY(eventually([&] { return p.host->terminal(); }));
    QCOMPARE(p.host->status(), QString("Expired"));
    QCOMPARE(handled, 1);  // the second request still waited in the queue
    // The first request now reaches the real handler on a session that is already over. It must
    // set neither the requester's name nor the status, and the count staying at 1 shows that the
    // second request was dropped from the queue and not merely delayed.
    release.resolve();
    drainEvents(20);
    QCOMPARE(p.host->status(), QString("Expired"));
    QCOMPARE(p.host->requesterName(), std::nullopt);
    QCOMPARE(handled, 1);
}

// "wait" is passed on as the second argument of attachUnattended(). Where it is true, the call may
// finish only by "ready", by a failure or by the 10 s limit; where it is false, the open socket is
// enough and silence does no harm.
void TestRemoteSession::setupWaiter_data() {
    QTest::addColumn<bool>("wait");
    QTest::addColumn<QString>("event");  // what happens while the viewer waits for "ready"
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("status");
    const QString lost = "Connection lost while setting up the remote session.";
    QTest::newRow("no ready within 10 s") << true << "silence" << lost << "Interrupted";
    QTest::newRow("an error frame") << true << "error" << lost << "Interrupted";
    QTest::newRow("the socket closes") << true << "close" << lost << "Interrupted";
    QTest::newRow("ready at 9.9 s") << true << "late ready"
                                    << ""
                                    << "Connecting";
    QTest::newRow("not waiting: done once open") << false << "silence"
                                                 << ""
                                                 << "Connecting";
}

void TestRemoteSession::setupWaiter() {
    QFETCH(bool, wait);
    QFETCH(QString, event);
    QFETCH(QString, failure);
    QFETCH(QString, status);
    Pair p;
    p.make(bed_, {}, vic_.token);
    const Json grants = bed_.hook("POST", "/__test/unattended", Json{{"control", false}}).body;
    const QString id = toQString(grants["viewer"]["sessionId"].get<std::string>());
    // Set before the viewer attaches, because otherwise the server would send its own "ready" and
    // there would be nothing left to wait for.
    bed_.hook("POST", "/__test/signalling/options",
              Json{{"sessionId", toStd(id)}, {"role", "viewer"}, {"sendReady", false}});
    // Started without waiting for its result: the event of the row has to happen while the call is
    // still pending.
    Future<void> attach = startTask(p.viewer->attachUnattended(grants["viewer"], wait));
    // The clock may move only after the socket is connected. A timer started after the jump would
    // still have its full time to run, and the limits below would not be met.
    QVERIFY(eventually([&] { return getBool(bed_.signalling(id), "viewerConnected") == true; }));
    drainEvents(10);
    if (event == "silence") {
        bed_.clock.advance(9'999);
        drainEvents(10);
        // At 9,999 ms the waiting call must still be pending, and the next millisecond completes
        // the 10,000. In the row that does not wait, the call is finished already, hence the
        // comparison with !wait.
        QCOMPARE(attach.isReady(), !wait);
        bed_.clock.advance(1);
    } else if (event == "error") {
        bed_.push(id, "viewer", Json{{"type", "error"}, {"error", "No host."}});
    } else if (event == "close") {
        bed_.hook("POST", "/__test/signalling/close",
                  Json{{"sessionId", toStd(id)}, {"role", "viewer"}, {"code", 4000}});
    } else {
        // Comes 100 ms before the limit, so the frame has to be accepted however close the end is.
        // The grant was made without control, so the control checked below can come only from this
        // frame.
        bed_.clock.advance(9'900);
        bed_.push(id, "viewer", Json{{"type", "ready"}, {"resume", "rt-x"}, {"control", true}});
    }
    QVERIFY(waitUntilReady(attach, 8000));
    const auto apiFailure = test::apiFailure(attach);
    if (failure.isEmpty()) {
        QVERIFY(!apiFailure);
    } else {
        QVERIFY(apiFailure);
        QCOMPARE(apiFailure->message(), failure);
        // Status 0 marks a failure that does not come from an HTTP answer of the server.
        QCOMPARE(apiFailure->status(), 0);
    }
    QCOMPARE(p.viewer->status(), status);
    QCOMPARE(p.viewer->ended(), status == "Interrupted");
    if (event == "late ready")
        QVERIFY(p.viewer->control());  // a viewer takes control from "ready"
    // Whether the wait was answered, failed or not asked for, no waiter may remain once the call
    // is done.
    QVERIFY(!p.viewer->context().signalling->hasSetupWaiter());
}

// The outcome depends on three things: the close code, for code 1000 also the reason, and whether
// the viewer holds a resume token. "lost" stands for a session that goes on without its socket and
// is not a status text.
void TestRemoteSession::closeCodes_data() {
    QTest::addColumn<int>("code");  // 0: dropped without a close frame
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("withToken");
    QTest::addColumn<QString>("status");  // "lost": signalling lost, may resume
    // The codes 4403, 1008 and 4001 are final: the session is interrupted although a resume token
    // is there.
    QTest::newRow("4403") << 4403 << "" << true << "Interrupted";
    QTest::newRow("1008") << 1008 << "" << true << "Interrupted";
    QTest::newRow("4001") << 4001 << "" << true << "Interrupted";
    QTest::newRow("1006 by a drop") << 0 << "" << true << "lost";
    QTest::newRow("1001") << 1001 << "" << true << "lost";
    QTest::newRow("4000") << 4000 << "" << true << "lost";
    // Code 1000 on its own does not finish the session. Only together with the reason "Session
    // ended" does it count as the regular end, as the next two rows show, with a token and
    // without.
    QTest::newRow("1000 other reason") << 1000 << "Bye" << true << "lost";
    QTest::newRow("1000 Session ended") << 1000 << "Session ended" << true << "Ended";
    QTest::newRow("1000 Session ended before ready") << 1000 << "Session ended" << false << "Ended";
    // The same code as in the row "4000" above, but with nothing to resume with, so the session is
    // over at once.
    QTest::newRow("4000 without a token") << 4000 << "" << false << "Interrupted";
}

void TestRemoteSession::closeCodes() {
    QFETCH(int, code);
    QFETCH(QString, reason);
    QFETCH(bool, withToken);
    QFETCH(QString, status);
    Pair p;
    p.make(bed_, {}, vic_.token);
    const Json grants = bed_.hook("POST", "/__test/share-ask", Json{{"peer", "Vic"}}).body;
    const QString id = toQString(grants["viewer"]["sessionId"].get<std::string>());
    // The token comes with "ready", so keeping the server from sending it gives a viewer without
    // one. This works with a share ask because attachAsk() does not wait for "ready".
    if (!withToken)
        bed_.hook("POST", "/__test/signalling/options",
                  Json{{"sessionId", toStd(id)}, {"role", "viewer"}, {"sendReady", false}});
    QCOMPARE(run(p.viewer->attachAsk(grants["viewer"])), QString());
    if (withToken)
        QVERIFY(eventually([&] { return p.viewer->resumeToken().has_value(); }));
    // Read before the close so that the check at the end can show that the count went up when the
    // session gave its socket up.
    const int generation = p.viewer->socketGeneration();
    if (code == 0)
        bed_.hook("POST", "/__test/signalling/drop",
                  Json{{"sessionId", toStd(id)}, {"role", "viewer"}});
    else
        bed_.hook("POST", "/__test/signalling/close",
                  Json{{"sessionId", toStd(id)},
                       {"role", "viewer"},
                       {"code", code},
                       {"reason", toStd(reason)}});
    if (status == "lost") {
        QVERIFY(eventually([&] { return p.viewer->signallingLost(); }));
        QVERIFY(!p.viewer->terminal());
        QVERIFY(!p.viewer->ended());
        QCOMPARE(p.viewer->error(), std::nullopt);  // with a token the close decides, not the error
    } else {
        QVERIFY(eventually([&] { return p.viewer->terminal(); }));
        QCOMPARE(p.viewer->status(), status);
        QVERIFY(p.viewer->ended());
        QVERIFY(!p.viewer->signallingLost());
        QVERIFY(p.viewer->socketGeneration() > generation);  // nothing of the old socket counts
    }
}

// Follows the pings on one clock: at 15 s the first goes out, by 60 s there are four, the fifth is
// sent at 75 s and the sixth at 90 s. Only the last is left unanswered with a token present, so
// the socket is given up at 120 s.
void TestRemoteSession::pingsAndTheAnswerTimer() {
    Pair p;
    p.make(bed_, {}, vic_.token);
    const Json grants = bed_.hook("POST", "/__test/share-ask", Json{{"peer", "Vic"}}).body;
    const QString id = toQString(grants["viewer"]["sessionId"].get<std::string>());
    // The server neither sends "ready" nor answers pings, so the token and the "pong" arrive
    // exactly when the test pushes them.
    bed_.hook("POST", "/__test/signalling/options",
              Json{{"sessionId", toStd(id)},
                   {"role", "viewer"},
                   {"sendReady", false},
                   {"answerPings", false}});
    QCOMPARE(run(p.viewer->attachAsk(grants["viewer"])), QString());
    // Before any resume token, pings go out but nothing is awaited.
    bed_.clock.advance(15'000);
    QVERIFY(eventually([&] { return bed_.sent(id, "viewer", "ping").size() == 1; }));
    QVERIFY(!p.viewer->context().signalling->answerAwaited());
    bed_.clock.advance(45'000);
    // 45 s hold three more intervals of 15 s, which makes four pings with the first. All went
    // unanswered for longer than 30 s would allow, yet without a token the socket is kept.
    QVERIFY(eventually([&] { return bed_.sent(id, "viewer", "ping").size() == 4; }));
    QVERIFY(!p.viewer->signallingLost());
    // With a token, a ping unanswered for 30 s gives the socket up.
    bed_.push(id, "viewer", Json{{"type", "ready"}, {"resume", "rt-1"}, {"graceSeconds", 30}});
    QVERIFY(eventually([&] { return p.viewer->resumeToken() == std::optional<QString>("rt-1"); }));
    QCOMPARE(p.viewer->graceSeconds(), 30);
    bed_.clock.advance(15'000);
    QVERIFY(eventually([&] { return bed_.sent(id, "viewer", "ping").size() == 5; }));
    QVERIFY(p.viewer->context().signalling->answerAwaited());
    // Any frame cancels the wait.
    bed_.push(id, "viewer", Json{{"type", "pong"}});
    QVERIFY(eventually([&] { return !p.viewer->context().signalling->answerAwaited(); }));
    bed_.clock.advance(15'000);
    QVERIFY(eventually([&] { return bed_.sent(id, "viewer", "ping").size() == 6; }));
    const int generation = p.viewer->socketGeneration();
    bed_.clock.advance(29'999);
    drainEvents(10);
    QVERIFY(!p.viewer->signallingLost());
    bed_.clock.advance(1);
    // Checked right after the advance and without waiting: the timer does its work while the clock
    // is being moved.
    QVERIFY(p.viewer->signallingLost());
    QVERIFY(p.viewer->socketGeneration() > generation);
    QVERIFY(!p.viewer->terminal());
}

// The length comes from the grant. The attach call waits for "ready" and the fake clock stands
// still meanwhile, so the preview must still run at 29,999 ms and end at 30,000 ms.
void TestRemoteSession::previewEndsAfterItsLength() {
    Pair p;
    p.make(bed_, {}, vic_.token);
    const Json grants =
        bed_.hook("POST", "/__test/unattended", Json{{"preview", true}, {"previewSeconds", 30}})
            .body;
    const QString id = toQString(grants["viewer"]["sessionId"].get<std::string>());
    QCOMPARE(run(p.viewer->attachUnattended(grants["viewer"], true)), QString());
    QVERIFY(p.viewer->preview());
    QCOMPARE(p.viewer->quality(), QString("Data saver"));
    QVERIFY(!p.viewer->verification());
    const QList<Json> auth = bed_.sent(id, "viewer", "auth");
    QCOMPARE(auth.size(), 1);
    // The viewer itself tells the server in its first frame that a preview is not to be resumed.
    QCOMPARE(auth[0]["resumable"], Json(false));
    QVERIFY(!p.viewer->resumeToken());  // the server gives a preview no way to resume
    bed_.clock.advance(29'999);
    drainEvents(10);
    QVERIFY(!p.viewer->terminal());
    bed_.clock.advance(1);
    QVERIFY(eventually([&] { return p.viewer->terminal(); }));
    QCOMPARE(p.viewer->status(), QString("Ended"));
    // The end frame and the end request race to the server; either ends the session there.
    QVERIFY(
        eventually([&] { return getString(bed_.signalling(id), "status") == QString("ended"); }));
}

// The check runs once a minute and ends the session after 15 minutes without input. At the 15th
// check, 900,000 ms after the start, input at 1,000 ms means 899,000 ms idle and the session
// stays; input at 0 means exactly 900,000 ms and it ends, so the limit itself counts.
void TestRemoteSession::idleCheck_data() {
    QTest::addColumn<qint64>("inputAfterMs");  // last input, after the start
    QTest::addColumn<qint64>("advanceMs");
    QTest::addColumn<bool>("ended");
    QTest::newRow("14:59 at the 15th check") << qint64(1000) << qint64(900'000) << false;
    QTest::newRow("15:00 at the 15th check") << qint64(0) << qint64(900'000) << true;
    // Idle for 14:59 at the 15th check, the session is let through, and the 16th finds 959,000 ms.
    // It therefore ends up to a minute after the limit is passed.
    QTest::newRow("14:59, then the next check") << qint64(1000) << qint64(960'000) << true;
    // The last input lies 1 s before the 15th check and 61 s before the 16th, so neither ends the
    // session. At the earlier checks the input time is still ahead of the clock, and such a
    // negative idle time must not count as idle.
    QTest::newRow("59 s after a late input") << qint64(899'000) << qint64(960'000) << false;
}

// Only the host is attached, since the idle check is the host's own and needs no viewer.
void TestRemoteSession::idleCheck() {
    QFETCH(qint64, inputAfterMs);
    QFETCH(qint64, advanceMs);
    QFETCH(bool, ended);
    Pair p;
    p.make(bed_, {}, vic_.token);
    const Json grants = bed_.hook("POST", "/__test/unattended", Json{{"control", true}}).body;
    QCOMPARE(run(p.host->attachUnattended(grants["host"])), QString());
    // Input applied on the host moves the idle clock (the input path writes it).
    p.host->context().lastInputAt = p.host->context().lastInputAt.addMSecs(inputAfterMs);
    // Minutes pass in one jump of the fake clock while the server answers pings in real time:
    // the socket may be given up for silence on the way, which must not end the session by the
    // reconnect grace before the idle check does.
    p.host->context().signalling->takeReady(Json{{"graceSeconds", 3600}});
    bed_.clock.advance(advanceMs);
    if (ended) {
        QVERIFY(eventually([&] { return p.host->terminal(); }));
        QCOMPARE(p.host->status(), QString("Ended"));
        const QString id = p.host->sessionId();
        // Beyond the local status, the server must have heard of the end, or the session would
        // stay open there.
        QVERIFY(eventually(
            [&] { return getString(bed_.signalling(id), "status") == QString("ended"); }));
        // A terminal session is never ended again by the check.
        bed_.clock.advance(600'000);
        drainEvents(20);
        QCOMPARE(p.host->status(), QString("Ended"));
    } else {
        drainEvents(20);
        QVERIFY(!p.host->terminal());
    }
}

// The kind depends on who blocks whom: someone viewing is blocked by a customer or a verified host
// as a technician, an unverified requester as a guest, and a viewer blocks the host's side as a
// technician. Only the customer names the support code; the others name the session.
void TestRemoteSession::blockPeerKinds_data() {
    QTest::addColumn<QString>("side");
    QTest::addColumn<QString>("expected");  // the block body without the session id or code
    QTest::newRow("customer of a support code") << "customer"
                                                << R"({"kind":"technician","code":"*"})";
    QTest::newRow("viewer") << "viewer"
                            << R"({"kind":"technician","sessionId":"*"})";
    QTest::newRow("host, unverified requester") << "host"
                                                << R"({"kind":"guest","sessionId":"*"})";
    QTest::newRow("host, verified requester") << "host-verified"
                                              << R"({"kind":"technician","sessionId":"*"})";
}

// The stored block is compared as text with the expected body, after "*" has been replaced by the
// code or the session id of this run, so an additional field would fail the row too.
void TestRemoteSession::blockPeerKinds() {
    QFETCH(QString, side);
    QFETCH(QString, expected);
    Pair p;
    RemoteSession* blocker = nullptr;
    QString value;
    if (side == "customer") {
        p.make(bed_, {}, vic_.token);
        QCOMPARE(run(p.viewer->startSupport(vic_.deviceId)), QString());
        QCOMPARE(run(p.host->claimSupport(p.viewer->code(), "Cora")), QString());
        blocker = p.host.get();
        value = p.viewer->code();
    } else {
        shareUntilRequested(p);
        // A second request for the same session replaces what the host knows of the requester, now
        // as verified. That is simpler than joining with an account.
        if (side == "host-verified")
            bed_.push(p.host->sessionId(), "host",
                      Json{{"type", "request"}, {"name", "Vera"}, {"verified", true}});
        QVERIFY(
            eventually([&] { return p.host->requesterVerified() == (side == "host-verified"); }));
        blocker = side == "viewer" ? p.viewer.get() : p.host.get();
        value = p.host->sessionId();
    }
    // The server keeps the blocks of earlier rows, so the test looks for one more than before and
    // reads the last one.
    const size_t before = bed_.hook("GET", "/__test/abuse").body["blocks"].size();
    QCOMPARE(run(blocker->blockPeer()), QString());
    const Json blocks = bed_.hook("GET", "/__test/abuse").body["blocks"];
    QCOMPARE(blocks.size(), before + 1);
    QString want = expected;
    want.replace("*", value);
    QCOMPARE(toQString(dumpJson(blocks.back())), want);
}

// Both sides report the same session, one after the other, so the host's report is the last but
// one in the server's list and the viewer's the last.
void TestRemoteSession::reportAndNote() {
    Pair p;
    shareUntilRequested(p);
    // The signed-in host names the session; the joiner without an account names the typed code.
    QCOMPARE(run(p.host->report("spam", "It asked for money.", "h@example.test")), QString());
    QCOMPARE(run(p.viewer->report("abuse", "", "")), QString());
    const Json reports = bed_.hook("GET", "/__test/abuse").body["reports"];
    // Guards the index below: size() is unsigned, and with fewer than two reports the subtraction
    // would wrap round to a huge index.
    QVERIFY(reports.size() >= 2);
    QCOMPARE(dumpJson(reports[reports.size() - 2]),
             dumpJson(Json{{"sessionId", toStd(p.host->sessionId())},
                           {"reason", "spam"},
                           {"details", "It asked for money."},
                           {"contact", "h@example.test"},
                           {"blockCode", false}}));
    QCOMPARE(reports.back()["code"], Json(toStd(p.host->code())));
    QVERIFY(p.host->canAddNote());
    QVERIFY(!p.viewer->canAddNote());  // signed out
    QCOMPARE(run(p.host->saveNote("Printer fixed.")), QString());
    QCOMPARE(bed_.signalling(p.host->sessionId())["note"], Json("Printer fixed."));
    // The server's refusal reaches the caller.
    QCOMPARE(run(p.viewer->saveNote("x")), QString("Please sign in again."));
}

// Minutes are brought into the range 1 to 60, so 0 is sent as 1 and 90 as 60. They are sent only
// in full mode, and without an agent in the request neither mode nor minutes leave the host,
// whatever was passed in.
void TestRemoteSession::approveOptions_data() {
    QTest::addColumn<bool>("agent");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("minutes");
    QTest::addColumn<QString>("body");
    QTest::newRow("full, 0 min") << true << "full" << 0
                                 << R"({"approve":true,"agentMode":"full","fullMinutes":1})";
    QTest::newRow("full, 90 min") << true << "full" << 90
                                  << R"({"approve":true,"agentMode":"full","fullMinutes":60})";
    QTest::newRow("supervised agent")
        << true << "supervised" << 15 << R"({"approve":true,"agentMode":"supervised"})";
    QTest::newRow("no agent") << false << "full" << 30 << R"({"approve":true})";
}

void TestRemoteSession::approveOptions() {
    QFETCH(bool, agent);
    QFETCH(QString, mode);
    QFETCH(int, minutes);
    QFETCH(QString, body);
    Pair p;
    shareUntilRequested(p);
    if (agent) {
        // Replaces Vera's request by one that carries an agent, which is what makes the mode and
        // the minutes matter.
        bed_.push(p.host->sessionId(), "host",
                  Json{{"type", "request"},
                       {"name", "Helper"},
                       {"participant",
                        {{"kind", "agent"}, {"agentId", "a-1"}, {"onBehalfOfId", "u-1"}}}});
        QVERIFY(eventually([&] { return p.host->participant().is_object(); }));
    }
    // Taken before the approval and compared exactly below. For the row with 90 minutes the end
    // must lie 60 × 60,000 = 3,600,000 ms after this value; in the rows without full mode for an
    // agent there must be no end time at all.
    const qint64 before = p.host->_uptimeMs();
    QCOMPARE(run(p.host->approve(true, mode, minutes)), QString());
    const Json decisions = bed_.signalling(p.host->sessionId())["decisions"];
    QCOMPARE(toQString(dumpJson(decisions.back())), body);
    const auto until = p.host->context().approval->localFullUntil();
    if (mode == "full" && agent)
        QCOMPARE(*until, before + qint64(std::clamp(minutes, 1, 60)) * 60'000);
    else
        QVERIFY(!until);
    QVERIFY(eventually([&] { return p.viewer->approved(); }));
}

// An approval is given to one particular helper. When a later "approved" names another agent, the
// host must not go on with it: it treats this as a failed check, reports the mismatch, and ends
// the session for both sides.
void TestRemoteSession::helperChangedEndsTheSession() {
    Pair p;
    shareUntilRequested(p);
    bed_.push(
        p.host->sessionId(), "host",
        Json{{"type", "request"},
             {"name", "Helper"},
             {"participant", {{"kind", "agent"}, {"agentId", "a-1"}, {"onBehalfOfId", "u-1"}}}});
    QVERIFY(eventually([&] { return p.host->participant().is_object(); }));
    QCOMPARE(run(p.host->approve(true)), QString());
    QVERIFY(eventually([&] { return p.host->approved(); }));
    // Only the agent id differs, a-2 in place of a-1, while the person behind it stays the same.
    // That alone has to be enough.
    bed_.push(
        p.host->sessionId(), "host",
        Json{{"type", "approved"},
             {"participant", {{"kind", "agent"}, {"agentId", "a-2"}, {"onBehalfOfId", "u-1"}}}});
    QVERIFY(eventually([&] { return p.host->terminal(); }));
    QCOMPARE(p.host->status(), QString("Ended"));
    QVERIFY(p.host->verificationFailed());
    QCOMPARE(p.host->errorText(), QString("The helper changed during the session."));
    QVERIFY(eventually([&] { return !bed_.sent(p.host->sessionId(), "host", "end").isEmpty(); }));
    const QList<Json> verify = bed_.sent(p.host->sessionId(), "host", "verify");
    QCOMPARE(verify.size(), 1);
    QCOMPARE(verify[0]["result"], Json("mismatch"));
    QVERIFY(eventually([&] { return p.viewer->terminal(); }));
    // And the check that has nothing to compare yet refuses before anything is sent.
    Pair q;
    shareUntilRequested(q);
    QCOMPARE(run(q.host->approve(true)), QString());
    // Approved, but with no screen shared yet, there are no codes to compare. The confirmation
    // must fail, since a "verify" sent now would vouch for a check that was not made.
    QCOMPARE(run(q.host->confirmSharePeer()), QString("The security check has not finished yet."));
    QVERIFY(bed_.sent(q.host->sessionId(), "host", "verify").isEmpty());
}

void TestRemoteSession::withdrawalWhileEnableQueued_data() {
    QTest::addColumn<bool>("withdraw");
    QTest::newRow("withdrawn while the enable waits") << true;
    QTest::newRow("not withdrawn") << false;
}

// Turning control on has to wait for a permission answer, and the server may withdraw control
// during that wait. The test holds the answer back, lets the withdrawal be handled, and only then
// grants the permission; the earlier wish to enable must not win.
void TestRemoteSession::withdrawalWhileEnableQueued() {
    QFETCH(bool, withdraw);
    Pair p;
    p.make(bed_, {}, vic_.token);
    const Json grants = bed_.hook("POST", "/__test/unattended", Json{{"control", true}}).body;
    const QString id = toQString(grants["host"]["sessionId"].get<std::string>());
    QCOMPARE(run(p.host->attachUnattended(grants["host"])), QString());
    QCOMPARE(run(p.viewer->attachUnattended(grants["viewer"], true)), QString());
    // The peer connection connected (its part stands in here by the context's flag).
    p.host->context().connected = true;
    // From here on permission requests are kept in "held" and stay unanswered until answerHeld(),
    // which fixes the order of the steps below.
    bed_.host->holdPermissions = true;
    Future<void> enable = startTask(p.host->setControl(true));
    QVERIFY(eventually([&] { return !bed_.host->held.empty(); }));
    if (withdraw)
        bed_.hook("POST", "/__test/signalling/withdraw-control", Json{{"sessionId", toStd(id)}});
    // Frames are handled in order: once the host answered this, it has handled the withdrawal.
    bed_.push(id, "host", Json{{"type", "privacy.request"}});
    QVERIFY(eventually([&] { return !bed_.sent(id, "host", "privacy.state").isEmpty(); }));
    bed_.host->answerHeld(true);
    QVERIFY(waitUntilReady(enable, 8000));
    // get() passes on a failure of the task, so an enable that ended with an exception is not
    // mistaken for a finished one.
    enable.get();
    QVERIFY(eventually([&] { return !bed_.host->argumentsOf("authorize").isEmpty(); }));
    drainEvents(20);
    const QList<QVariant> authorize = bed_.host->argumentsOf("authorize");
    // One call only: after a withdrawal the host is told "enabled" false straight away and is not
    // switched on for a moment and then off again. Extra events were drained just before, so a
    // second call would have shown up.
    QCOMPARE(authorize.size(), 1);
    QCOMPARE(authorize[0].toMap().value("enabled").toBool(), !withdraw);
    QCOMPARE(p.host->control(), !withdraw);
    QVERIFY(eventually([&] { return p.viewer->control() == !withdraw; }));
    // The host, the viewer and the server must agree in the end, whichever way the row went.
    QCOMPARE(getBool(bed_.signalling(id), "control"), std::optional<bool>(!withdraw));
}

// The second end() starts while the first is still under way. Both calls must finish, so no caller
// is left waiting, yet together they may send at most one "end" frame.
void TestRemoteSession::endSendsOneOfEach() {
    Pair p;
    shareUntilRequested(p);
    const QString id = p.host->sessionId();
    Future<void> first = startTask(p.host->end());
    Future<void> second = startTask(p.host->end());
    QVERIFY(waitUntilReady(first) && waitUntilReady(second));
    QCOMPARE(p.host->status(), QString("Ended"));
    QVERIFY(p.host->endedAt().has_value());
    QVERIFY(
        eventually([&] { return getString(bed_.signalling(id), "status") == QString("ended"); }));
    QVERIFY(eventually([&] { return p.viewer->status() == "Ended"; }));
    // When the server takes the ending call first it closes the host's socket, and an "end" frame
    // still on its way is lost with it; what must never arrive is a second one.
    drainEvents(20);
    const int ends = int(bed_.sent(id, "host", "end").size());
    QVERIFY2(ends <= 1, qPrintable(QString::number(ends)));
    // Nothing is sent once the session ended.
    p.host->signal(Json{{"type", "ping"}});
    drainEvents(20);
    QCOMPARE(bed_.sent(id, "host", "ping").size(), 0);
}

void TestRemoteSession::qmlBindsToTheSession() {
    QQmlEngine engine;
    QQmlComponent component(&engine);
    // The import is resolved by the plugin named at the top of the file. The string joins three
    // properties, so it is worked out again only if the session announces their changes.
    component.setData(R"(
        import QtQml
        import Kelvo.Session
        QtObject {
            required property RemoteSession session
            readonly property string shown: session.status + "|" + session.code + "|" + session.terminal
        })",
                      QUrl());
    Pair p;
    p.make(bed_, hana_.token, {});
    // The view is declared after the Pair and so is destroyed before it: the bindings are gone by
    // the time the session is disposed. The session must be given at creation because the property
    // is required.
    std::unique_ptr<QObject> view(
        component.createWithInitialProperties({{"session", QVariant::fromValue(p.host.get())}}));
    QVERIFY2(view, qPrintable(component.errorString()));
    QCOMPARE(view->property("shown").toString(), QString("Preparing||false"));
    QCOMPARE(run(p.host->startHost(hana_.deviceId)), QString());
    QCOMPARE(view->property("shown").toString(),
             "Waiting for a request|" + p.host->code() + "|false");
    QCOMPARE(run(p.host->end()), QString());
    // The code stays readable after the end, so a screen can still show it.
    QCOMPARE(view->property("shown").toString(), "Ended|" + p.host->code() + "|true");
}

// The same missing upgrade is reported differently. A call that does not wait for "ready" fails
// with the general text for an unreachable server and keeps its status, while one that waits ends
// the session as interrupted.
void TestRemoteSession::openLimit_data() {
    QTest::addColumn<bool>("waitForReady");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("status");
    QTest::newRow("share ask")
        << false
        << "Cannot reach your Kelvo server. Check the address and connection, then try again."
        << "Waiting for the host to share";
    QTest::newRow("anytime access waiting for ready")
        << true << "Connection lost while setting up the remote session."
        << "Interrupted";
}

void TestRemoteSession::openLimit() {
    QFETCH(bool, waitForReady);
    QFETCH(QString, failure);
    QFETCH(QString, status);
    // A server that answers the configuration and the relay request, then never the upgrade.
    RawHttpServer raw;
    QVERIFY(raw.listen());
    raw.silent();
    // These two answers serve the configuration and the relay request. Everything after them meets
    // the silent server, so the socket's upgrade request is accepted but stays without an answer.
    raw.queue({RawHttpServer::json(200, "{}"), RawHttpServer::json(200, R"({"iceServers":[]})")});
    Api api(bed_.clock, raw.baseUrl());
    RemoteSession s(api, false, {}, bed_.clock);
    const Json grant{{"sessionId", "rs9"}, {"ticket", "t9"}};
    Future<void> start =
        startTask(waitForReady ? s.attachUnattended(grant, true) : s.attachAsk(grant));
    // All three requests must have arrived before the clock moves; only then is the opening of the
    // socket, with its limit of 10,000 ms, what the call is waiting for.
    QVERIFY(eventually([&] { return raw.requests().size() == 3; }));
    QVERIFY(raw.requests().last().startsWith("GET /ws"));
    bed_.clock.advance(9'999);
    drainEvents(10);
    QVERIFY(!start.isReady());
    bed_.clock.advance(1);
    QVERIFY(waitUntilReady(start));
    const auto apiFailure = test::apiFailure(start);
    QVERIFY(apiFailure);
    QCOMPARE(apiFailure->message(), failure);
    QCOMPARE(apiFailure->status(), 0);
    QCOMPARE(s.status(), status);
    s.dispose();
}

// Runs through a host that disappears, returns with its token, and disappears for good. The
// returning host is played by a bare QWebSocket, so the server's answers to the resume frame can
// be read directly.
void TestRemoteSession::peerAwayBackAndTheGrace() {
    Pair p;
    p.make(bed_, hana_.token, vic_.token);
    const Json grants = bed_.hook("POST", "/__test/share-ask", Json{{"peer", "Vic"}}).body;
    const QString id = toQString(grants["viewer"]["sessionId"].get<std::string>());
    QCOMPARE(run(p.host->attachAsk(grants["host"], hana_.deviceId)), QString());
    QCOMPARE(run(p.viewer->attachAsk(grants["viewer"])), QString());
    QVERIFY(eventually([&] { return p.host->resumeToken() && p.viewer->approved(); }));
    // The host's socket breaks: the viewer hears the host is away.
    const Json resume = p.host->context().signalling->resumeFrame();
    QCOMPARE(
        toQString(dumpJson(resume)),
        QString(
            R"({"type":"auth","resume":"%1","sessionId":"%2","client":{"build":"0.2.4+25","agent":["kelvo-agent/1"]}})")
            .arg(*p.host->resumeToken(), id));
    bed_.hook("POST", "/__test/signalling/drop", Json{{"sessionId", toStd(id)}, {"role", "host"}});
    QVERIFY(eventually([&] { return p.viewer->peerAway(); }));
    QVERIFY(!p.viewer->terminal());
    // The host comes back with its resume token: "ready" says resumed, the viewer hears it back.
    QWebSocket back;
    QStringList frames;
    connect(&back, &QWebSocket::textMessageReceived, this,
            [&](const QString& t) { frames.append(t); });
    back.open(QUrl(QString(bed_.base).replace("http://", "ws://") + "/ws"));
    QVERIFY(eventually([&] { return back.state() == QAbstractSocket::ConnectedState; }));
    back.sendTextMessage(toQString(dumpJson(resume)));
    QVERIFY(eventually([&] { return !frames.isEmpty(); }));
    const Json ready = *parseJson(frames.first().toUtf8());
    QCOMPARE(ready["type"], Json("ready"));
    QCOMPARE(ready["resumed"], Json(true));
    QCOMPARE(ready["approved"], Json(true));
    QVERIFY(eventually([&] { return !p.viewer->peerAway(); }));
    // A forged token is refused with 1008.
    QWebSocket forged;
    forged.open(QUrl(QString(bed_.base).replace("http://", "ws://") + "/ws"));
    QVERIFY(eventually([&] { return forged.state() == QAbstractSocket::ConnectedState; }));
    // The session id is right and only the token is wrong, so the refusal can be put down to the
    // token.
    forged.sendTextMessage(R"({"type":"auth","resume":"rt-forged","sessionId":")" + id + R"("})");
    QVERIFY(eventually([&] { return forged.state() == QAbstractSocket::UnconnectedState; }));
    QCOMPARE(int(forged.closeCode()), 1008);
    // Gone for longer than the grace: the server ends the session "interrupted" for the other side.
    bed_.hook("POST", "/__test/signalling/options", Json{{"graceSeconds", 1}});
    // abort() drops the connection without a closing handshake, so to the server the host is gone
    // and has not said goodbye.
    back.abort();
    QVERIFY(eventually([&] { return p.viewer->peerAway(); }));
    QVERIFY(eventually([&] { return p.viewer->terminal(); }, 5000));
    QCOMPARE(p.viewer->status(), QString("Interrupted"));
}

// The bound lies between the two padded sizes, 1,000,000 and 3,000,000. After the smaller frame
// the host must still answer a request; after the larger one it has lost its socket, but the
// session itself stays alive and shows no error.
void TestRemoteSession::oversizedFrameClosesTheSocket() {
    Pair p;
    p.make(bed_, hana_.token, {});
    QCOMPARE(run(p.host->startHost(hana_.deviceId)), QString());
    QVERIFY(eventually([&] { return p.host->resumeToken().has_value(); }));
    // Just inside the bound, a frame is taken (and ignored: a "pong").
    bed_.hook(
        "POST", "/__test/signalling/send",
        Json{{"sessionId", toStd(p.host->sessionId())}, {"role", "host"}, {"padTo", 1'000'000}});
    bed_.push(p.host->sessionId(), "host", Json{{"type", "privacy.request"}});
    QVERIFY(eventually(
        [&] { return !bed_.sent(p.host->sessionId(), "host", "privacy.state").isEmpty(); }));
    QVERIFY(!p.host->signallingLost());
    // Beyond it, the socket is given up rather than the frame held: resumable, so only lost.
    bed_.hook(
        "POST", "/__test/signalling/send",
        Json{{"sessionId", toStd(p.host->sessionId())}, {"role", "host"}, {"padTo", 3'000'000}});
    QVERIFY(eventually([&] { return p.host->signallingLost(); }));
    QVERIFY(!p.host->terminal());
    QCOMPARE(p.host->error(), std::nullopt);
}

// The viewer reports the mismatch before any screen is shared: unlike a confirmation, this step is
// not refused for want of a finished check. The two sides then differ on purpose, with a failed
// check on the side that reported it and an ordinary end on the other.
void TestRemoteSession::codeMismatchEndsBothSides() {
    Pair p;
    shareUntilRequested(p);
    QCOMPARE(run(p.host->approve(true)), QString());
    QVERIFY(eventually([&] { return p.viewer->approved(); }));
    QCOMPARE(run(p.viewer->reportCodeMismatch()), QString());
    QCOMPARE(p.viewer->status(), QString("Ended"));
    QVERIFY(p.viewer->verificationFailed());
    QCOMPARE(p.viewer->errorText(), QString("The security codes did not match."));
    QVERIFY(eventually([&] { return p.host->terminal(); }));
    const QList<Json> verify = bed_.sent(p.host->sessionId(), "viewer", "verify");
    QCOMPARE(verify.size(), 1);
    QCOMPARE(verify[0]["result"], Json("mismatch"));
    QCOMPARE(bed_.sent(p.host->sessionId(), "viewer", "end").size(), 1);
    // The host ends by the "end" that followed, not by the viewer's word on the codes: it found
    // no failed check of its own, and answers neither with a "verify" nor an "end" of its own.
    QCOMPARE(p.host->status(), QString("Ended"));
    QVERIFY(!p.host->verificationFailed());
    QCOMPARE(p.host->error(), std::nullopt);
    QVERIFY(bed_.sent(p.host->sessionId(), "host", "verify").isEmpty());
    QVERIFY(bed_.sent(p.host->sessionId(), "host", "end").isEmpty());
    QVERIFY(eventually([&] {
        return getString(bed_.signalling(p.host->sessionId()), "status") == QString("ended");
    }));
}

void TestRemoteSession::receivedMismatchAloneChangesNothing_data() {
    QTest::addColumn<QString>("role");
    // A column of type Json works because the type is declared to Qt's meta type system at the top
    // of the file.
    QTest::addColumn<Json>("frame");
    const Json mismatch{{"type", "verify"}, {"result", "mismatch"}};
    QTest::newRow("host told mismatch") << "host" << mismatch;
    QTest::newRow("viewer told mismatch") << "viewer" << mismatch;
    QTest::newRow("confirmed to the viewer")
        << "viewer" << Json{{"type", "verify"}, {"result", "confirmed"}};
    QTest::newRow("mismatch with a nonce that is no text")
        << "host" << Json{{"type", "verify"}, {"result", "mismatch"}, {"nonce", 12}};
    // The result is a list that contains the word, which must be ignored like the plain text and
    // must not upset the reading of the frame.
    QTest::newRow("result that is no text")
        << "host" << Json{{"type", "verify"}, {"result", Json::array({"mismatch"})}};
}

// What the other device decided about the codes is not acted on: without the "end" that a failed
// check sends after it, the session goes on unchanged and sends nothing.
void TestRemoteSession::receivedMismatchAloneChangesNothing() {
    QFETCH(QString, role);
    QFETCH(Json, frame);
    Pair p;
    shareUntilRequested(p);
    QCOMPARE(run(p.host->approve(true)), QString());
    QVERIFY(eventually([&] { return p.viewer->approved(); }));
    const QString id = p.host->sessionId();
    const bool toHost = role == QLatin1String("host");
    RemoteSession& told = toHost ? *p.host : *p.viewer;
    // Remembered before the frame is sent, since host and viewer are at different statuses at this
    // point.
    const QString status = told.status();
    bed_.push(id, toHost ? "host" : "viewer", frame);
    // A later frame with an effect of its own shows the first one was handled.
    if (toHost) {
        bed_.push(id, "host", Json{{"type", "privacy.request"}});
        QVERIFY(eventually([&] { return !bed_.sent(id, "host", "privacy.state").isEmpty(); }));
    } else {
        bed_.push(id, "viewer", Json{{"type", "control"}, {"enabled", true}});
        QVERIFY(eventually([&] { return p.viewer->control(); }));
    }
    QVERIFY(!told.terminal());
    QVERIFY(!told.verificationFailed());
    QCOMPARE(told.status(), status);
    QCOMPARE(told.error(), std::nullopt);
    QVERIFY(bed_.sent(id, toHost ? "host" : "viewer", "verify").isEmpty());
    QVERIFY(bed_.sent(id, toHost ? "host" : "viewer", "end").isEmpty());
    QVERIFY(!p.host->terminal() && !p.viewer->terminal());
}

// Disposal is silent locally, as its owner is going away: no change notification and no frame on
// the socket. The server must still learn of it, or the viewer would go on waiting for a host that
// no longer exists.
void TestRemoteSession::disposeTellsTheServerNotTheSocket() {
    Pair p;
    shareUntilRequested(p);
    const QString id = p.host->sessionId();
    int notices = 0;
    connect(p.host.get(), &Observable::changed, this, [&] { ++notices; });
    p.host->dispose();
    QVERIFY(
        eventually([&] { return getString(bed_.signalling(id), "status") == QString("ended"); }));
    QVERIFY(p.host->ended());
    QCOMPARE(notices, 0);
    QVERIFY(bed_.sent(id, "host", "end").isEmpty());  // the server heard it by the end request
    QVERIFY(eventually([&] { return p.viewer->status() == "Ended"; }));
    // The renderer is released after dispose() has returned, so this has to be waited for.
    QVERIFY(eventually([&] { return !p.host->rendererReady(); }));
}

// The session is over on the server before the viewer connects. Attaching still succeeds, and the
// viewer learns of the end afterwards through the socket, so a caller must not take a successful
// attach as proof of a live session.
void TestRemoteSession::sideArrivingAfterTheEndSeesEnded() {
    Pair p;
    p.make(bed_, {}, vic_.token);
    const Json grants = bed_.hook("POST", "/__test/share-ask", Json{{"peer", "Vic"}}).body;
    const QString id = toQString(grants["viewer"]["sessionId"].get<std::string>());
    bed_.hook("POST", "/__test/signalling/end", Json{{"sessionId", toStd(id)}});
    QCOMPARE(run(p.viewer->attachAsk(grants["viewer"])), QString());
    QVERIFY(eventually([&] { return p.viewer->terminal(); }));
    QCOMPARE(p.viewer->status(), QString("Ended"));
}

// Creates a QCoreApplication and no graphical one, so the tests run without a display. The include
// after it brings in the generated meta-object code, which a Q_OBJECT class defined in a source
// file needs.
QTEST_GUILESS_MAIN(TestRemoteSession)
#include "tst_remote_session.moc"
