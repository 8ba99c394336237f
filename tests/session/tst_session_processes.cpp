// Two sessions in two processes, each in its own network namespace on its own end of a link, meet
// through the test server as two machines would: by code and passcode, by support code with
// consent, and by an accepted anytime-access request.
#include <QDir>
#include <QtTest>

#include "tests/session/session_fixture.h"
#include "tests/support/network_namespace.h"
#include "tests/support/session_peer_process.h"
#include "tests/support/stream_pipe.h"

using namespace kelvo;
using namespace kelvo::test;

// The namespaces, the server, the relay and the two accounts are set up once and shared by the
// rows. The two peer processes are started anew for each row, so no session state passes from one
// row to the next.
class TestSessionProcesses : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void twoMachinesReachApproved_data();
    void twoMachinesReachApproved();

private:
    // Members are destroyed in reverse order, so the relay goes before the server it forwards to,
    // and the namespaces outlive both.
    std::unique_ptr<NetworkNamespace> a_, b_;
    TestServerProcess server_;
    QString base_;
    std::unique_ptr<UnixToTcpRelay> relay_;
    Person hana_, vic_;
};

// A skip or a failure here keeps the rows from running, though Qt still calls cleanupTestCase()
// afterwards.
void TestSessionProcesses::initTestCase() {
    QString why;
    if (!NetworkNamespace::available(&why))
        QSKIP(qPrintable(why));
    QString error;
    // One end is returned and the other is written through the pointer, so both must be checked
    // before their names are used.
    a_ = NetworkNamespace::createLinkedPair(&b_, &error);
    QVERIFY2(a_ && b_, qPrintable(error));
    QVERIFY(server_.start());
    base_ = server_.baseUrl().toString();
    // A process in its own network namespace has its own loopback and cannot reach the server's
    // port there. A Unix socket with a file path is not bound to the network namespace, so it
    // serves as the way in. The process id in the name keeps parallel runs apart.
    relay_ = std::make_unique<UnixToTcpRelay>(
        QDir::temp().filePath(
            QStringLiteral("kelvo-relay-%1.sock").arg(QCoreApplication::applicationPid())),
        server_.port());
    QVERIFY(relay_->listening());
    hana_ = signUp(base_, "Hana");
    vic_ = signUp(base_, "Vic");
    QVERIFY(!hana_.deviceId.isEmpty() && !vic_.deviceId.isEmpty());
}

void TestSessionProcesses::cleanupTestCase() {
    // The relay is null when setup was skipped or stopped early, so it is tested before its path
    // is asked for.
    if (relay_)
        QFile::remove(relay_->path());
}

// The lists are the complete histories of status texts, in order, not just texts that must occur
// somewhere. A new or renamed status in the session has to be entered here.
void TestSessionProcesses::twoMachinesReachApproved_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("hostStatuses");
    QTest::addColumn<QStringList>("viewerStatuses");
    QTest::newRow("code and passcode")
        << "share"
        << QStringList{"Waiting for a request", "Approval requested", "Choose a screen to share"}
        << QStringList{"Waiting for approval", "Waiting for the host to share"};
    QTest::newRow("support code with consent")
        << "support"
        << QStringList{"Waiting for your answer", "Connecting", "Choose a screen to share"}
        << QStringList{"Waiting for the customer", "Waiting for their answer",
                       "Waiting for the host to share"};
    QTest::newRow("accepted anytime-access request")
        << "unattended" << QStringList{"Connecting"} << QStringList{"Connecting"};
}

void TestSessionProcesses::twoMachinesReachApproved() {
    QFETCH(QString, path);
    QFETCH(QStringList, hostStatuses);
    QFETCH(QStringList, viewerStatuses);
    // The two peers differ in their namespace but share the relay's path, so both talk to the same
    // server.
    SessionPeerProcess host(a_->name(), relay_->path());
    SessionPeerProcess viewer(b_->name(), relay_->path());
    QVERIFY(host.started() && viewer.started());
    // The field may be missing from the state. An empty optional does not equal true, so the wait
    // simply goes on.
    auto approved = [](const Json& s) { return getBool(s, "approved") == true; };
    if (path == "share") {
        // Just the host is signed in on this path; the viewer joins with the code and passcode
        // read from the host's state after startHost has returned.
        QCOMPARE(host.call({{"cmd", "configure"}, {"role", "host"}, {"token", toStd(hana_.token)}}),
                 QString());
        QCOMPARE(viewer.call({{"cmd", "configure"}, {"role", "viewer"}}), QString());
        QCOMPARE(host.call({{"cmd", "startHost"}, {"deviceId", toStd(hana_.deviceId)}}), QString());
        QCOMPARE(viewer.call({{"cmd", "join"},
                              {"code", host.state()["code"]},
                              {"passcode", host.state()["passcode"]},
                              {"name", "Vera"}}),
                 QString());
        // The request reaches the host through the server, on its own time, so the approval must
        // wait until the host shows it.
        QVERIFY(host.waitFor(
            [](const Json& s) { return getString(s, "status") == QString("Approval requested"); }));
        QCOMPARE(host.state()["requesterName"], Json("Vera"));
        QCOMPARE(host.call({{"cmd", "approve"}, {"allow", true}}), QString());
    } else if (path == "support") {
        // Here the account is on the viewer's side: Vic opens the support session, and the host
        // claims its code without a token.
        QCOMPARE(
            viewer.call({{"cmd", "configure"}, {"role", "viewer"}, {"token", toStd(vic_.token)}}),
            QString());
        QCOMPARE(host.call({{"cmd", "configure"}, {"role", "host"}}), QString());
        QCOMPARE(viewer.call({{"cmd", "startSupport"}, {"deviceId", toStd(vic_.deviceId)}}),
                 QString());
        QCOMPARE(host.call(
                     {{"cmd", "claimSupport"}, {"code", viewer.state()["code"]}, {"name", "Cora"}}),
                 QString());
        // Both sides must have arrived at the consent step before it is answered, since the
        // expected histories contain that step for each of them.
        QVERIFY(host.waitFor([](const Json& s) { return getBool(s, "consentPending") == true; }));
        QVERIFY(viewer.waitFor([](const Json& s) {
            return getString(s, "status") == QString("Waiting for their answer");
        }));
        QCOMPARE(viewer.state()["peerName"], Json("Cora"));
        QCOMPARE(host.call({{"cmd", "respondConsent"}, {"allow", true}}), QString());
    } else {
        // The test server hands out both halves of an accepted request at once. Each side attaches
        // with the reply made for its role, so no request or approval is played through here.
        const Json grants =
            callServer(base_, "POST", "/__test/unattended", Json{{"control", true}}).body;
        QCOMPARE(host.call({{"cmd", "configure"}, {"role", "host"}}), QString());
        QCOMPARE(
            viewer.call({{"cmd", "configure"}, {"role", "viewer"}, {"token", toStd(vic_.token)}}),
            QString());
        QCOMPARE(host.call({{"cmd", "attachUnattended"}, {"reply", grants["host"]}}), QString());
        QCOMPARE(viewer.call({{"cmd", "attachUnattended"},
                              {"reply", grants["viewer"]},
                              {"waitForViewerReady", true}}),
                 QString());
    }
    QVERIFY(host.waitFor(approved));
    QVERIFY(viewer.waitFor(approved));
    // Being approved does not mean that the last status has been recorded, so the histories are
    // polled for up to five seconds. The lambda reads statuses() anew at each poll and leaves the
    // passed state unused.
    QVERIFY(host.waitFor([&](const Json&) { return host.statuses() == hostStatuses; }, 5000));
    QVERIFY(viewer.waitFor([&](const Json&) { return viewer.statuses() == viewerStatuses; }, 5000));
    QCOMPARE(host.statuses(), hostStatuses);
    QCOMPARE(viewer.statuses(), viewerStatuses);
    // Either side's end reaches the other.
    QCOMPARE(host.call({{"cmd", "end"}}), QString());
    // The end command runs in the host's process, and the viewer learns of it over the link, so
    // its status needs a wait.
    QVERIFY(
        viewer.waitFor([](const Json& s) { return getString(s, "status") == QString("Ended"); }));
    QCOMPARE(host.status(), QString("Ended"));
}

QTEST_GUILESS_MAIN(TestSessionProcesses)
#include "tst_session_processes.moc"
