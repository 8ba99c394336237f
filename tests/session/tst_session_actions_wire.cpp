// Session actions end to end: a viewer in one process and a host in another, each in its own
// network namespace, through the test server and the real engine. The host runs the real host
// channel (XTest) on an X server of this test's own, where a plain X client window records what
// lands. A modifier the viewer asks the host to hold reaches the host's click, and the host lets
// it go by itself once the viewer's keep-alives stop.
#include <signal.h>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

#include "tests/session/session_fixture.h"
#include "tests/support/network_namespace.h"
#include "tests/support/server_hooks.h"
#include "tests/support/session_peer_process.h"
#include "tests/support/stream_pipe.h"
#include "tests/support/xvfb_display.h"
// Xlib last: its macros clash with Qt's names.
#include "tests/native/host/x_test_window.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

bool isTrue(const Json& s, const char* key) {
    return getBool(s, key) == true;
}

// A stopped process goes on again whichever way the test leaves.
class Stopped {
public:
    explicit Stopped(qint64 pid) : pid_(pid) { ::kill(pid_t(pid_), SIGSTOP); }
    ~Stopped() { resume(); }
    void resume() {
        if (pid_ > 0)
            ::kill(pid_t(pid_), SIGCONT);
        pid_ = 0;
    }

private:
    qint64 pid_;
};

constexpr unsigned kShiftLeftKeysym = 0xffe1;  // XK_Shift_L

}  // namespace

class TestSessionActionsWire : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void heldShiftReachesTheClickAndEndsWithTheKeepAlives();

private:
    std::unique_ptr<NetworkNamespace> a_, b_;
    TestServerProcess server_;
    QString base_;
    std::unique_ptr<UnixToTcpRelay> relay_;
    XvfbDisplay x_;
    Person hana_;
};

void TestSessionActionsWire::initTestCase() {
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
            QStringLiteral("kelvo-actions-relay-%1.sock").arg(QCoreApplication::applicationPid())),
        server_.port());
    QVERIFY(relay_->listening());
    hana_ = signUp(base_, "Hana");
    QVERIFY(!hana_.deviceId.isEmpty());
}

void TestSessionActionsWire::cleanupTestCase() {
    if (relay_)
        QFile::remove(relay_->path());
}

void TestSessionActionsWire::heldShiftReachesTheClickAndEndsWithTheKeepAlives() {
    // The host process sees only the test's own X server.
    const QByteArray display = qgetenv("DISPLAY");
    qputenv("DISPLAY", x_.displayName());
    SessionPeerProcess host(a_->name(), relay_->path(), {QStringLiteral("--x-host")});
    qputenv("DISPLAY", display);
    SessionPeerProcess viewer(b_->name(), relay_->path());
    QVERIFY(host.started() && viewer.started());

    XTestWindow window(QRect(0, 0, 1280, 720), x_.displayName());
    QVERIFY(window.ok());

    QCOMPARE(host.call({{"cmd", "configure"}, {"role", "host"}, {"token", toStd(hana_.token)}}),
             QString());
    QCOMPARE(viewer.call({{"cmd", "configure"}, {"role", "viewer"}}), QString());
    QCOMPARE(host.call({{"cmd", "startHost"}, {"deviceId", toStd(hana_.deviceId)}}), QString());
    QCOMPARE(viewer.call({{"cmd", "join"},
                          {"code", host.state()["code"]},
                          {"passcode", host.state()["passcode"]},
                          {"name", "Vera"}}),
             QString());
    QVERIFY(host.waitFor(
        [](const Json& s) { return getString(s, "status") == QString("Approval requested"); }));
    QCOMPARE(host.call({{"cmd", "approve"}, {"allow", true}}), QString());
    Json screens;
    QCOMPARE(host.call({{"cmd", "screens"}}, 15000, &screens), QString());
    QVERIFY2(screens.is_array() && !screens.empty(), dumpJson(screens).c_str());
    QCOMPARE(host.call({{"cmd", "share"}, {"source", screens[0]}}), QString());
    QVERIFY(host.waitFor([](const Json& s) { return isTrue(s, "ready"); }, 20000));
    QVERIFY(viewer.waitFor([](const Json& s) { return isTrue(s, "ready"); }, 20000));
    auto hasCode = [](const Json& s) { return getString(s, "securityCode").has_value(); };
    QVERIFY(host.waitFor(hasCode, 20000));
    QVERIFY(viewer.waitFor(hasCode, 20000));
    QCOMPARE(viewer.call({{"cmd", "requestControl"}}), QString());
    QVERIFY(host.waitFor([](const Json& s) { return isTrue(s, "controlRequested"); }));
    QCOMPARE(host.call({{"cmd", "answerControl"}, {"allow", true}}, 20000), QString());
    QVERIFY(host.waitFor([](const Json& s) { return isTrue(s, "control"); }));
    QVERIFY(viewer.waitFor([](const Json& s) { return isTrue(s, "canSendInput"); }));

    // The host offers holds once its epoch and capabilities arrived.
    Json actions;
    QDeadlineTimer offered(20000);
    do {
        QCOMPARE(viewer.call({{"cmd", "actionsState"}}, 15000, &actions), QString());
        if (isTrue(actions, "canHold"))
            break;
        QTest::qWait(100);
    } while (!offered.hasExpired());
    QVERIFY2(isTrue(actions, "canHold"), dumpJson(actions).c_str());
    window.take(0, 100);

    // Shift goes down on the host, and the click that follows carries it.
    Json holding;
    QCOMPARE(viewer.call({{"cmd", "toggleModifier"}, {"code", "ShiftLeft"}}, 15000, &holding),
             QString());
    QVERIFY(holding.is_boolean() && holding.get<bool>());
    QList<XTestWindow::Event> events = window.take(1, 10000);
    QCOMPARE(events.size(), 1);
    QCOMPARE(events[0].type, KeyPress);
    QCOMPARE(events[0].keysym, kShiftLeftKeysym);
    QCOMPARE(viewer.call({{"cmd", "pointer"}, {"x", 0.5}, {"y", 0.5}, {"phase", "move"}}),
             QString());
    QCOMPARE(viewer.call({{"cmd", "pointer"}, {"x", 0.5}, {"y", 0.5}, {"phase", "down"}}),
             QString());
    QCOMPARE(viewer.call({{"cmd", "pointer"}, {"x", 0.5}, {"y", 0.5}, {"phase", "up"}}),
             QString());
    events = window.take(2, 10000);
    QCOMPARE(events.size(), 2);
    QCOMPARE(events[0].type, ButtonPress);
    QCOMPARE(events[0].button, 1u);
    QVERIFY2(events[0].state & ShiftMask, qPrintable(QString::number(events[0].state, 16)));
    QCOMPARE(events[1].type, ButtonRelease);

    // Keep-alives keep it down well past the host's deadline.
    QVERIFY(window.take(1, 4500).isEmpty());
    QCOMPARE(host.call({{"cmd", "actionsState"}}, 15000, &actions), QString());
    QCOMPARE(actions["held"], Json::array({"ShiftLeft"}));

    // The viewer stops (no keep-alive, no release): the host lets Shift go by itself, long before
    // the connection would be given up.
    QElapsedTimer since;
    since.start();
    {
        Stopped frozen(viewer.pid());
        events = window.take(1, 15000);
        frozen.resume();
    }
    QCOMPARE(events.size(), 1);
    QCOMPARE(events[0].type, KeyRelease);
    QCOMPARE(events[0].keysym, kShiftLeftKeysym);
    qInfo("the host released the held Shift %lld ms after the viewer stopped", since.elapsed());
    QCOMPARE(host.call({{"cmd", "actionsState"}}, 15000, &actions), QString());
    QCOMPARE(actions["held"], Json::array());
    QCOMPARE(getInt(actions, "liveTicket"), 0);

    QCOMPARE(host.call({{"cmd", "end"}}), QString());
    QVERIFY(
        viewer.waitFor([](const Json& s) { return getString(s, "status") == QString("Ended"); }));
}

QTEST_GUILESS_MAIN(TestSessionActionsWire)
#include "tst_session_actions_wire.moc"
