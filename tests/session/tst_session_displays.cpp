// Display switching end to end: the host's X server has two outputs of different sizes (the
// dummy driver's RandR outputs); the host allows switching, the viewer in another process and
// network namespace switches to the other display, and both its picture and its input move
// there, with control restored after the switch.
#include <QtTest>

#include "tests/session/session_fixture.h"
#include "tests/support/server_hooks.h"
#include "tests/support/xorg_dummy_display.h"
// Xlib last: its macros clash with Qt's names.
#include "tests/native/host/x_test_window.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

bool isTrue(const Json& s, const char* key) {
    return getBool(s, key) == true;
}

int videoWidth(const Json& s) {
    return s.value("videoWidth", 0);
}

}  // namespace

class TestSessionDisplays : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void switchMovesPictureAndInput();

private:
    TwoMachines m_;
    XorgDummyDisplay x_;
};

void TestSessionDisplays::initTestCase() {
    QString why;
    if (!NetworkNamespace::available(&why))
        QSKIP(qPrintable(why));
    QVERIFY2(x_.start(), qPrintable(x_.error()));
    QVERIFY2(x_.useTwoOutputs(), qPrintable(x_.error()));
    QString error;
    QVERIFY2(m_.start("displays", &error), qPrintable(error));
}

void TestSessionDisplays::switchMovesPictureAndInput() {
    const std::unique_ptr<SessionPeerProcess> hostProcess = m_.hostOnDisplay(x_.displayName());
    SessionPeerProcess& host = *hostProcess;
    SessionPeerProcess viewer(m_.viewerSide(), m_.relayPath());
    QVERIFY(host.started() && viewer.started());
    // An ordinary client window over both outputs records where the clicks land.
    XTestWindow window(QRect(0, 0, 1920 + 1024, 1080), x_.displayName());
    QVERIFY(window.ok());

    Json screens;
    m_.meetSharingFirstScreen(host, viewer, &screens);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(screens.size() == 2, dumpJson(screens).c_str());
    // The code is confirmed once the host's security check finished, as its person would.
    QVERIFY(host.waitFor([](const Json& s) { return getBool(s, "ready") == true; }, 20000));
    QCOMPARE(host.call({{"cmd", "confirmCode"}}), QString());
    QVERIFY(viewer.waitFor([](const Json& s) { return videoWidth(s) > 0; }, 20000));
    const int firstWidth = videoWidth(viewer.state());

    QCOMPARE(viewer.call({{"cmd", "requestControl"}}), QString());
    QVERIFY(host.waitFor([](const Json& s) { return isTrue(s, "controlRequested"); }));
    QCOMPARE(host.call({{"cmd", "answerControl"}, {"allow", true}}, 20000), QString());
    QVERIFY(viewer.waitFor([](const Json& s) { return isTrue(s, "canSendInput"); }));

    // The host allows switching between its two displays; the viewer learns their names and
    // which one is shared.
    QCOMPARE(host.call({{"cmd", "allowDisplays"}, {"allow", true}}, 15000), QString());
    QCOMPARE(host.state().value("approvedDisplays", 0), 2);
    QVERIFY(viewer.waitFor([](const Json& s) { return s["displayNames"].size() == 2; }));
    QCOMPARE(viewer.state()["selectedDisplay"], Json(0));

    QCOMPARE(viewer.call({{"cmd", "switchDisplay"}, {"index", 1}}), QString());
    QVERIFY(isTrue(viewer.state(), "displaySwitchPending") ||
            viewer.state()["selectedDisplay"] == Json(1));
    QVERIFY(viewer.waitFor(
        [](const Json& s) {
            return !isTrue(s, "displaySwitchPending") && s["selectedDisplay"] == Json(1);
        },
        20000));
    QCOMPARE(viewer.state()["viewerNotice"], Json());
    QCOMPARE(getString(host.state(), "sharedSourceId").value_or(QString()),
             toQString(screens[1].get<std::string>()));
    // The picture is the other display's, and control came back on after the switch.
    QVERIFY(viewer.waitFor([&](const Json& s) { return videoWidth(s) != firstWidth; }, 20000));
    QVERIFY(viewer.waitFor([](const Json& s) { return isTrue(s, "canSendInput"); }));
    const bool small = videoWidth(viewer.state()) < firstWidth;
    const QRect other = small ? QRect(1920, 0, 1024, 768) : QRect(0, 0, 1920, 1080);
    window.take(0, 100);

    QCOMPARE(viewer.call({{"cmd", "pointer"}, {"x", 0.5}, {"y", 0.5}, {"phase", "down"}}),
             QString());
    QCOMPARE(viewer.call({{"cmd", "pointer"}, {"x", 0.5}, {"y", 0.5}, {"phase", "up"}}), QString());
    const QList<XTestWindow::Event> clicks = window.take(2, 8000);
    QCOMPARE(clicks.size(), 2);
    QCOMPARE(clicks[0].type, ButtonPress);
    QCOMPARE(clicks[0].root, other.topLeft() + QPoint(other.width() / 2, other.height() / 2));

    // Switching to the display already shown sends nothing.
    QCOMPARE(viewer.call({{"cmd", "switchDisplay"}, {"index", 1}}), QString());
    QVERIFY(!isTrue(viewer.state(), "displaySwitchPending"));

    // Back to the first display, then the second one is unplugged: the next switch to it finds
    // the approved layout gone, cancels the approval and shares nothing new.
    QCOMPARE(viewer.call({{"cmd", "switchDisplay"}, {"index", 0}}), QString());
    QVERIFY(viewer.waitFor(
        [](const Json& s) {
            return !isTrue(s, "displaySwitchPending") && s["selectedDisplay"] == Json(0);
        },
        20000));
    QVERIFY2(x_.xrandr({"--output", "DUMMY1", "--off"}), qPrintable(x_.error()));
    QCOMPARE(viewer.call({{"cmd", "switchDisplay"}, {"index", 1}}), QString());
    QVERIFY(
        viewer.waitFor([](const Json& s) { return !isTrue(s, "displaySwitchPending"); }, 20000));
    QCOMPARE(viewer.state()["viewerNotice"], Json("The host could not change displays."));
    QVERIFY(viewer.waitFor([](const Json& s) { return s["displayNames"].empty(); }));
    QVERIFY(host.waitFor([](const Json& s) {
        return getString(s, "error") ==
               QString("The display layout changed. Allow display switching again to continue.");
    }));
    QCOMPARE(host.state().value("approvedDisplays", -1), 0);
    QCOMPARE(getString(host.state(), "sharedSourceId").value_or(QString()),
             toQString(screens[0].get<std::string>()));
    QVERIFY2(x_.xrandr({"--output", "DUMMY1", "--mode", "1024x768", "--right-of", "DUMMY0"}),
             qPrintable(x_.error()));

    QCOMPARE(host.call({{"cmd", "end"}}), QString());
}

QTEST_GUILESS_MAIN(TestSessionDisplays)
#include "tst_session_displays.moc"
