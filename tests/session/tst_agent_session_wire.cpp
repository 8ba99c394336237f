// An AI agent's attended session end to end: the stand-in bridge (a kelvo-session-peer viewer in
// a network namespace of its own, on the real WebRTC engine) signs in with an agent token and
// asks for a session with the host's computer; the host's person approves full control; the
// bridge does the viewer's half of the security check, observes, clicks and types into a real
// application on the host's own X server through the real host channel (XTest), and after the
// server revokes the lease its next action is refused.
#include <QDir>
#include <QProcess>
#include <QtTest>

#include "app/session_services/agent_protocol.h"
#include "tests/native/host/focus_fields.h"
#include "tests/session/session_fixture.h"
#include "tests/support/network_namespace.h"
#include "tests/support/server_hooks.h"
#include "tests/support/session_peer_process.h"
#include "tests/support/stream_pipe.h"
#include "tests/support/xvfb_display.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

std::string framesNow(SessionPeerProcess& bridge) {
    Json frames;
    const QString error = bridge.call({{"cmd", "agentFrames"}}, 5000, &frames);
    return error.toStdString() + " " + dumpJson(frames) + (bridge.started() ? " running" : " gone");
}

bool isTrue(const Json& s, const char* key) {
    return getBool(s, key) == true;
}

QList<std::pair<QByteArray, QByteArray>> bearer(const QString& token) {
    return {{"Authorization", ("Bearer " + token).toUtf8()}};
}

}  // namespace

class TestAgentSessionWire : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void anAgentActsInFullControlUntilItsLeaseIsRevoked();

private:
    void run();
    // The frames the bridge kept, once one more than `seen` of this type arrived.
    Json nextFrame(SessionPeerProcess& bridge, const char* type, int seen);

    std::unique_ptr<NetworkNamespace> a_, b_;
    TestServerProcess server_;
    QString base_;
    std::unique_ptr<UnixToTcpRelay> relay_;
    XvfbDisplay x_;
    Person hana_;
};

void TestAgentSessionWire::initTestCase() {
    QString why;
    if (!NetworkNamespace::available(&why))
        QSKIP(qPrintable(why));
    QVERIFY2(x_.start(QSize(1280, 720)), qPrintable(x_.error()));
    QString error;
    a_ = NetworkNamespace::createLinkedPair(&b_, &error);
    QVERIFY2(a_ && b_, qPrintable(error));
    QVERIFY(server_.start());
    base_ = server_.baseUrl().toString();
    relay_ = std::make_unique<UnixToTcpRelay>(
        QDir::temp().filePath(
            QStringLiteral("kelvo-agent-relay-%1.sock").arg(QCoreApplication::applicationPid())),
        server_.port());
    QVERIFY(relay_->listening());
    hana_ = signUp(base_, "Hana");
    QVERIFY(!hana_.deviceId.isEmpty());
}

void TestAgentSessionWire::cleanupTestCase() {
    if (relay_)
        QFile::remove(relay_->path());
}

Json TestAgentSessionWire::nextFrame(SessionPeerProcess& bridge, const char* type, int seen) {
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        Json frames;
        if (bridge.call({{"cmd", "agentFrames"}}, 5000, &frames).isEmpty() && frames.is_array()) {
            int n = 0;
            for (const Json& f : frames)
                if (getString(f, "type") == QString::fromLatin1(type) && ++n > seen)
                    return f;
        }
        QTest::qWait(100);
    }
    return Json();
}

void TestAgentSessionWire::anAgentActsInFullControlUntilItsLeaseIsRevoked() {
    try {
        run();
    } catch (const std::exception& e) {
        QFAIL(e.what());
    }
}

void TestAgentSessionWire::run() {
    // Hana connects an agent and gives it a one-day token.
    const HookAnswer made =
        callServer(base_, "POST", "/api/agents", Json{{"name", "Helper"}}, bearer(hana_.token));
    const QString agentId =
        getString(made.body.value("agent", Json::object()), "id").value_or(QString());
    QVERIFY2(!agentId.isEmpty(), dumpJson(made.body).c_str());
    const HookAnswer minted = callServer(
        base_, "POST", QStringLiteral("/api/agents/%1/tokens").arg(agentId),
        Json{{"name", "MCP"}, {"scopes", {"agent:devices", "agent:sessions"}}, {"days", 1}},
        bearer(hana_.token));
    const QString agentToken = getString(minted.body, "token").value_or(QString());
    QVERIFY2(!agentToken.isEmpty(), dumpJson(minted.body).c_str());

    // The host process sees only the test's own X server, where the three-field application runs.
    const QByteArray display = qgetenv("DISPLAY");
    qputenv("DISPLAY", x_.displayName());
    SessionPeerProcess host(a_->name(), relay_->path(), {QStringLiteral("--x-host")});
    qputenv("DISPLAY", display);
    SessionPeerProcess bridge(b_->name(), relay_->path());
    QVERIFY(host.started() && bridge.started());
    FocusFields fields;
    QVERIFY(fields.start(x_.displayName()));
    QVERIFY(fields.command(QStringLiteral("move 0 0")) != QLatin1String("<failed>"));

    QCOMPARE(host.call({{"cmd", "configure"}, {"role", "host"}, {"token", toStd(hana_.token)}}),
             QString());
    QCOMPARE(bridge.call({{"cmd", "configure"}, {"role", "viewer"}}), QString());
    QCOMPARE(host.call({{"cmd", "startHost"}, {"deviceId", toStd(hana_.deviceId)}}), QString());
    QVERIFY(host.waitFor([](const Json& s) { return getString(s, "code").has_value(); }));

    // The bridge signs in with its token and asks for the computer; the host's person approves
    // full control for 5 minutes.
    Json asked;
    QString refused;
    QDeadlineTimer waiting(15000);
    do {  // the host's socket may still be connecting
        refused = bridge.call({{"cmd", "agentRequest"},
                               {"token", toStd(agentToken)},
                               {"deviceId", toStd(hana_.deviceId)},
                               {"mode", "full"}},
                              15000, &asked);
        if (!refused.isEmpty())
            QTest::qWait(200);
    } while (!refused.isEmpty() && !waiting.hasExpired());
    QVERIFY2(refused.isEmpty(), qPrintable(refused));
    // The token lists the workspace's computers; the host's is there, now taken.
    const HookAnswer listed = callServer(base_, "GET", "/api/agent/v1/devices", std::nullopt,
                                         bearer(agentToken));
    QCOMPARE(listed.status, 200);
    bool listedHost = false;
    for (const Json& d : listed.body.value("devices", Json::array()))
        listedHost = listedHost || getString(d, "id") == hana_.deviceId;
    QVERIFY2(listedHost, dumpJson(listed.body).c_str());
    QCOMPARE(callServer(base_, "GET", "/api/agent/v1/devices", std::nullopt, bearer(hana_.token))
                 .status,
             401);
    const QString sessionId = getString(asked, "sessionId").value_or(QString());
    QVERIFY(app::validUuid(Json(toStd(sessionId))));
    QVERIFY(host.waitFor(
        [](const Json& s) { return getString(s, "status") == QString("Approval requested"); }));
    QCOMPARE(host.call({{"cmd", "approveAgent"}, {"allow", true}, {"mode", "full"},
                        {"fullMinutes", 5}}),
             QString());
    Json screens;
    QCOMPARE(host.call({{"cmd", "screens"}}, 15000, &screens), QString());
    QVERIFY2(screens.is_array() && !screens.empty(), dumpJson(screens).c_str());
    QCOMPARE(host.call({{"cmd", "share"}, {"source", screens[0]}}), QString());
    QVERIFY(host.waitFor([](const Json& s) { return isTrue(s, "ready"); }, 20000));
    QVERIFY(bridge.waitFor([](const Json& s) { return isTrue(s, "ready"); }, 20000));

    // The security check: the bridge did the viewer's half; the host's person confirms.
    auto hasCode = [](const Json& s) { return getString(s, "securityCode").has_value(); };
    QVERIFY(host.waitFor(hasCode, 20000));
    QVERIFY(bridge.waitFor(hasCode, 20000));
    QCOMPARE(getString(host.state(), "securityCode"), getString(bridge.state(), "securityCode"));
    QCOMPARE(host.call({{"cmd", "confirmCode"}}, 20000), QString());
    QCOMPARE(host.call({{"cmd", "setControl"}, {"enabled", true}}, 20000), QString());
    QVERIFY(host.waitFor([](const Json& s) {
        return isTrue(s, "control") && isTrue(s, "agentFullControl") && isTrue(s, "agentLeaseLive");
    }));

    const HookAnswer leaseNow =
        callServer(base_, "GET", QStringLiteral("/__test/agent/session?sessionId=") + sessionId);
    const std::string leaseId = leaseNow.body.value("leaseId", std::string());
    const qint64 epoch = leaseNow.body.value("epoch", qint64(0));
    QVERIFY(!leaseId.empty() && epoch >= 1);

    // Observe, then act on that observation.
    QCOMPARE(bridge.call({{"cmd", "send"}, {"message", {{"type", "agent.observe"}, {"request", 1}}}}),
             QString());
    const Json observation = nextFrame(bridge, "agent.observation", 0);
    QVERIFY2(observation.contains("observationId"), dumpJson(observation).c_str());
    // The display capture's track reports no size in its settings, so the rectangle is 0 by 0.
    QCOMPARE(observation["captureRect"]["x"], Json(0));
    QVERIFY(observation["captureRect"].contains("width"));
    int receipts = 0;
    auto act = [&](const Json& action, const std::string& id) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const Json envelope{{"protocol", "kelvo-agent/1.1"},
                            {"sessionId", toStd(sessionId)},
                            {"deviceId", toStd(hana_.deviceId)},
                            {"leaseToken", leaseId},
                            {"leaseEpoch", epoch},
                            {"policyVersion", 1},
                            {"observation",
                             {{"observationId", observation["observationId"]},
                              {"displayIndex", observation["displayIndex"]},
                              {"layoutRevision", observation["layoutRevision"]},
                              {"frameDigest", std::string(64, '0')}}},
                            {"issuedAt", toStd(app::agentInstant(now))},
                            {"deadlineAt", toStd(app::agentInstant(now + 20'000))},
                            {"actionId", id},
                            {"idempotencyKey", "k-" + id},
                            {"action", action}};
        if (!bridge.call({{"cmd", "send"},
                          {"message", {{"type", "agent.action"}, {"envelope", envelope}}}})
                 .isEmpty())
            return Json();
        const Json r = nextFrame(bridge, "agent.receipt", receipts);
        ++receipts;
        return r.is_object() ? r.value("receipt", Json()) : Json();
    };

    QVERIFY(fields.command(QStringLiteral("focus editable")) != QLatin1String("<failed>"));
    fields.command(QStringLiteral("clear"));
    // A click beside the application's window, then text typed into the focused field.
    const Json clicked =
        act(Json{{"type", "click"}, {"at", {{"x", 0.9}, {"y", 0.9}}}}, "click-1");
    QVERIFY2(clicked.is_object() && clicked["executionStatus"] == Json("applied"),
             dumpJson(clicked).c_str());
    QCOMPARE(clicked["principal"], asked["participant"]["agentId"]);
    const Json typed = act(Json{{"type", "type_text"}, {"text", "agent42"}}, "type-1");
    QVERIFY2(typed.is_object() && typed["executionStatus"] == Json("applied"),
             (dumpJson(typed) + " frames: " + framesNow(bridge)).c_str());
    QString text;
    QDeadlineTimer typing(8000);
    while ((text = fields.command(QStringLiteral("text"))) != QLatin1String("agent42") &&
           !typing.hasExpired())
        QTest::qWait(100);
    QCOMPARE(text, QStringLiteral("agent42"));

    // The server revokes the lease: the next action is refused before anything is applied.
    QCOMPARE(callServer(base_, "POST", "/__test/agent/revoke", Json{{"sessionId", toStd(sessionId)}})
                 .status,
             200);
    QVERIFY(host.waitFor([](const Json& s) { return !isTrue(s, "agentLeaseLive"); }));
    const Json refusedAction = act(Json{{"type", "type_text"}, {"text", "more"}}, "type-2");
    QCOMPARE(refusedAction["executionStatus"], Json("rejected"));
    QCOMPARE(refusedAction["nativeErrorCode"], Json("LEASE_EXPIRED"));
    QTest::qWait(300);
    QCOMPARE(fields.command(QStringLiteral("text")), QStringLiteral("agent42"));

    QCOMPARE(host.call({{"cmd", "end"}}), QString());
}

QTEST_GUILESS_MAIN(TestAgentSessionWire)
#include "tst_agent_session_wire.moc"
