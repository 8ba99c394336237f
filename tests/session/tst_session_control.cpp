// Control end to end: a viewer in one process controls a window on the host's X display in
// another, each process in its own network namespace. The host runs the real host channel
// (XTest) on an X server of this test's own; a plain X client window there records what lands.
#include <QProcess>
#include <QtTest>

#include "tests/session/session_fixture.h"
#include "tests/support/server_hooks.h"
#include "tests/support/xvfb_display.h"
// Xlib last: its macros clash with Qt's names.
#include "tests/native/host/x_test_window.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

bool isTrue(const Json& s, const char* key) {
    return getBool(s, key) == true;
}

}  // namespace

class TestSessionControl : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void viewerControlsTheHostsWindowUntilWithdrawn();

private:
    TwoMachines m_;
    XvfbDisplay x_;
};

void TestSessionControl::initTestCase() {
    QString why;
    if (!NetworkNamespace::available(&why))
        QSKIP(qPrintable(why));
    QVERIFY2(x_.start(QSize(1280, 720)), qPrintable(x_.error()));
    QString error;
    QVERIFY2(m_.start("control", &error), qPrintable(error));
}

void TestSessionControl::viewerControlsTheHostsWindowUntilWithdrawn() {
    // The host process sees only the test's own X server.
    const std::unique_ptr<SessionPeerProcess> hostProcess = m_.hostOnDisplay(x_.displayName());
    SessionPeerProcess& host = *hostProcess;
    SessionPeerProcess viewer(m_.viewerSide(), m_.relayPath());
    QVERIFY(host.started() && viewer.started());

    XTestWindow window(QRect(0, 0, 1280, 720), x_.displayName());
    QVERIFY(window.ok());

    Json screens;
    m_.meetSharingFirstScreen(host, viewer, &screens);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(host.waitFor([](const Json& s) { return isTrue(s, "ready"); }, 20000));
    // Before the host grants control, the viewer's input goes nowhere.
    QVERIFY(!isTrue(viewer.state(), "canSendInput"));
    QVERIFY(viewer.call({{"cmd", "pointer"}, {"x", 0.5}, {"y", 0.5}, {"phase", "down"}}) !=
            QString());

    // The viewer asks; the host's person compares the code and allows.
    QCOMPARE(viewer.call({{"cmd", "requestControl"}}), QString());
    QVERIFY(host.waitFor([](const Json& s) { return isTrue(s, "controlRequested"); }));
    QCOMPARE(host.call({{"cmd", "answerControl"}, {"allow", true}}, 20000), QString());
    QVERIFY(host.waitFor([](const Json& s) { return isTrue(s, "control"); }));
    QVERIFY(viewer.waitFor([](const Json& s) { return isTrue(s, "canSendInput"); }));
    QCOMPARE(getString(viewer.state(), "peerPlatform").value_or(QString()), QString("linux"));
    window.take(0, 100);

    // A click in the middle of the shared display lands in the middle of the host's screen.
    QCOMPARE(viewer.call({{"cmd", "pointer"}, {"x", 0.25}, {"y", 0.5}, {"phase", "move"}}),
             QString());
    QCOMPARE(viewer.call({{"cmd", "pointer"}, {"x", 0.25}, {"y", 0.5}, {"phase", "down"}}),
             QString());
    QCOMPARE(viewer.call({{"cmd", "pointer"}, {"x", 0.25}, {"y", 0.5}, {"phase", "up"}}),
             QString());
    const QList<XTestWindow::Event> clicks = window.take(2, 8000);
    QCOMPARE(clicks.size(), 2);
    QCOMPARE(clicks[0].type, ButtonPress);
    QCOMPARE(clicks[1].type, ButtonRelease);
    QCOMPARE(clicks[0].button, 1u);
    QCOMPARE(clicks[0].root, QPoint(320, 360));

    // Typed text, with a Latin letter beyond ASCII and Arabic letters.
    const QString typedText =
        QString::fromUtf8("Hi \xC3\xA9 \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7");
    QCOMPARE(viewer.call({{"cmd", "text"}, {"text", toStd(typedText)}}), QString());
    QList<char32_t> typed;
    QDeadlineTimer deadline(8000);
    while (typed.size() < typedText.toUcs4().size() && !deadline.hasExpired())
        for (const auto& e : window.take(1, 200))
            if (e.type == KeyPress && !(e.keysym >= 0xfe00 && e.keysym < 0x01000000))
                typed.append(keysymCharacter(e.keysym));
    QList<char32_t> expected;
    for (char32_t c : typedText.toUcs4())
        expected.append(c);
    QCOMPARE(typed, expected);
    window.take(0, 300);

    // The host withdraws control: the viewer learns it, and nothing more lands.
    QCOMPARE(host.call({{"cmd", "setControl"}, {"enabled", false}}), QString());
    QVERIFY(viewer.waitFor([](const Json& s) { return !isTrue(s, "control"); }));
    QVERIFY(!isTrue(viewer.state(), "canSendInput"));
    QVERIFY(viewer.call({{"cmd", "pointer"}, {"x", 0.5}, {"y", 0.5}, {"phase", "down"}}) !=
            QString());
    QVERIFY(window.take(1, 1500).isEmpty());

    QCOMPARE(host.call({{"cmd", "end"}}), QString());
    QVERIFY(
        viewer.waitFor([](const Json& s) { return getString(s, "status") == QString("Ended"); }));
}

QTEST_GUILESS_MAIN(TestSessionControl)
#include "tst_session_control.moc"
