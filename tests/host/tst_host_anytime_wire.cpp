// Anytime access between two machines: the host and the viewer are two processes in two network
// namespaces with their own media bridges, against the test server. The host runs the real
// native host on the X display (its device key in the session's secret store) under the agent
// and the shell; the viewer asks with connectUnattended. The shell's notice travels over the
// session bus to a notification service this test holds.
#include <QDir>
#include <QtTest>

#include "app/core/l10n/l10n.h"
#include "tests/host/host_fixture.h"
#include "tests/support/fake_notification_service.h"
#include "tests/support/network_namespace.h"
#include "tests/support/session_peer_process.h"
#include "tests/support/stream_pipe.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

Json query(SessionPeerProcess& p, const char* cmd, QString* error = nullptr) {
    Json result;
    const QString failure = p.call({{"cmd", cmd}}, 15000, &result);
    if (error)
        *error = failure;
    return failure.isEmpty() ? result : Json::object();
}

Json serverState(const QString& base, const QString& deviceId) {
    return callServer(base, "GET", "/__test/unattended/state?deviceId=" + deviceId).body;
}

}  // namespace

class TestHostAnytimeWire : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void viewerReachesTheHostAcrossTheWire();

private:
    std::unique_ptr<NetworkNamespace> a_, b_;
    TestServerProcess server_;
    QString base_;
    std::unique_ptr<UnixToTcpRelay> relay_;
};

void TestHostAnytimeWire::initTestCase() {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("The host needs an X display to share (scripts/test starts one).");
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        QSKIP("The device key and the notice need a session bus (scripts/test starts one).");
    QString why;
    if (!NetworkNamespace::available(&why))
        QSKIP(qPrintable(why));
    QString error;
    a_ = NetworkNamespace::createLinkedPair(&b_, &error);
    QVERIFY2(a_ && b_, qPrintable(error));
    QVERIFY(server_.start());
    base_ = server_.baseUrl().toString();
    relay_ = std::make_unique<UnixToTcpRelay>(
        QDir::temp().filePath(
            QStringLiteral("kelvo-anytime-relay-%1.sock").arg(QCoreApplication::applicationPid())),
        server_.port());
    QVERIFY(relay_->listening());
}

void TestHostAnytimeWire::cleanupTestCase() {
    if (relay_)
        QFile::remove(relay_->path());
}

// The viewer's request is accepted by the host's agent through signed calls the server verified;
// the viewer shows the host's screen, the grant arms control on both sides and in the native
// host, and the desktop's notification service is told who is connected.
void TestHostAnytimeWire::viewerReachesTheHostAcrossTheWire() {
    FakeNotificationService notifications;
    QVERIFY2(notifications.start(), "another notification service holds the name");
    const HostPerson owner = signUpPerson(base_, QStringLiteral("Hana"));
    QVERIFY(!owner.deviceId.isEmpty());

    SessionPeerProcess host(a_->name(), relay_->path());
    SessionPeerProcess viewer(b_->name(), relay_->path());
    QVERIFY(host.started() && viewer.started());

    const Json who{{"token", toStd(owner.token)}, {"deviceId", toStd(owner.deviceId)}};
    Json enabled;
    Json enable = who;
    enable["cmd"] = "agentEnable";
    QCOMPARE(host.call(enable, 30000, &enabled), QString());
    QVERIFY2(enabled.value("lastError", Json()).is_null(), dumpJson(enabled).c_str());
    QVERIFY(getBool(query(host, "agentState"), "enabled") == true);

    Json connect = who;
    connect["cmd"] = "connectUnattended";
    QCOMPARE(viewer.call(connect), QString());
    Json asked;
    const bool queued = until(
        [&] {
            const Json st = serverState(base_, owner.deviceId);
            const Json* list = getArray(st, "requests");
            asked = query(viewer, "viewerState");
            return (list && !list->empty()) || !asked.value("error", Json()).is_null();
        },
        20000);
    QVERIFY2(queued && asked.value("error", Json()).is_null(),
             (dumpJson(asked) + dumpJson(serverState(base_, owner.deviceId))).c_str());
    // The agent's next poll takes the request (its own timer would, a few seconds later).
    Json polled;
    QCOMPARE(host.call({{"cmd", "agentPoll"}}, 60000, &polled), QString());
    QVERIFY2(getBool(polled, "session") == true, dumpJson(polled).c_str());

    Json seen;
    const bool shown = until(
        [&] {
            seen = query(viewer, "viewerState");
            return !getBool(seen, "pending").value_or(true) && seen.value("videoWidth", 0) > 0 &&
                   getBool(seen, "rendererReady") == true;
        },
        60000);
    QVERIFY2(shown, dumpJson(seen).c_str());
    QVERIFY(seen.value("error", Json()).is_null());
    QVERIFY(getBool(seen, "connected") == true);

    // Every signed call went through the server's verification, the accept among them once.
    const Json st = serverState(base_, owner.deviceId);
    const Json* calls = getArray(st, "agentCalls");
    QVERIFY(calls && !calls->empty());
    int accepts = 0;
    for (const Json& c : *calls) {
        QVERIFY2(getBool(c, "ok") == true, dumpJson(c).c_str());
        if (getString(c, "purpose") == QStringLiteral("accept"))
            ++accepts;
    }
    QCOMPARE(accepts, 1);

    // The grant armed control once the viewer connected: both sessions and the native host.
    Json hostSeen;
    QVERIFY2(until(
                 [&] {
                     hostSeen = query(host, "agentState");
                     return getBool(hostSeen, "connected") == true &&
                            getBool(hostSeen, "control") == true &&
                            getBool(hostSeen, "armed") == true;
                 },
                 20000),
             dumpJson(hostSeen).c_str());
    QVERIFY(until([&] { return getBool(query(viewer, "viewerState"), "control") == true; }, 20000));

    // An anytime session names nobody: the notice says "The other person".
    const QString title = app::l10nFor(false).hostIsConnected(app::l10nFor(false).theOtherPerson());
    auto posted = [&] {
        for (const auto& n : notifications.posted)
            if (n.summary == title)
                return true;
        return false;
    };
    QVERIFY(until(posted, 15000));

    QCOMPARE(viewer.call({{"cmd", "hostEnd"}}, 20000), QString());
    QCOMPARE(host.call({{"cmd", "hostEnd"}}, 20000), QString());
}

QTEST_GUILESS_MAIN(TestHostAnytimeWire)
#include "tst_host_anytime_wire.moc"
