#include <QSystemTrayIcon>
#include <QWindow>
#include <QtTest>

#include "native/host/host_context.h"
#include "native/host/kelvo_shell.h"
#include "tests/native/host/host_harness.h"
#include "tests/support/fake_notification_service.h"

// Xlib last: its macros clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace kelvo;
using namespace kelvo::test;

namespace {

// Another X client, as a second program on the desktop would be.
class OtherClient {
public:
    OtherClient() : dpy_(XOpenDisplay(nullptr)) {}
    ~OtherClient() {
        if (dpy_)
            XCloseDisplay(dpy_);
    }
    Display* dpy() const { return dpy_; }
    unsigned keycode() const { return XKeysymToKeycode(dpy_, XK_x); }
    void grab() {
        XGrabKey(dpy_, int(keycode()), ControlMask | Mod1Mask | ShiftMask, DefaultRootWindow(dpy_),
                 True, GrabModeAsync, GrabModeAsync);
        XSync(dpy_, False);
    }
    void ungrab() {
        XUngrabKey(dpy_, int(keycode()), ControlMask | Mod1Mask | ShiftMask,
                   DefaultRootWindow(dpy_));
        XSync(dpy_, False);
    }
    // Ctrl+Alt+Shift+X pressed and let go through XTest, as a user's keyboard would.
    void pressHotKey() {
        const unsigned keys[] = {unsigned(XKeysymToKeycode(dpy_, XK_Control_L)),
                                 unsigned(XKeysymToKeycode(dpy_, XK_Alt_L)),
                                 unsigned(XKeysymToKeycode(dpy_, XK_Shift_L)), keycode()};
        for (unsigned k : keys)
            XTestFakeKeyEvent(dpy_, k, True, CurrentTime);
        for (int i = 3; i >= 0; --i)
            XTestFakeKeyEvent(dpy_, keys[i], False, CurrentTime);
        XSync(dpy_, False);
    }

private:
    Display* dpy_;
};

}  // namespace

// The shell on the suite's X display and session bus: the emergency key grabbed on the root
// window and pressed through XTest, and notifications posted to a notification service.
class TestX11Shell : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void hotKeyPanicsAfterHeldInputIsReleased();
    void hotKeyHeldByAnotherClient();
    void residentCloseNotifiesOnce();
    void notifyReachesTheService();
};

void TestX11Shell::initTestCase() {
    QVERIFY2(!qgetenv("DISPLAY").isEmpty(), "these tests need the X display of scripts/test");
}

void TestX11Shell::hotKeyPanicsAfterHeldInputIsReleased() {
    FakeClock clock;
    HostHarness h(platform::createSystemPlatform(clock));
    QStringList calls;
    bool releasedFirst = false;
    h.channel.setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
        calls.append(call.method);
        releasedFirst = h.host->control().buttons.isEmpty() && !h.host->control().armed;
        result.success();
    });
    QVERIFY(h.call("authorize", QVariantMap{{"enabled", true}}).isValue());
    QCOMPARE(h.call("shell.update", QVariantMap{{"visible", true}, {"active", true}})
                 .response.value.toMap()
                 .value("hotkey"),
             QVariant(true));
    QVERIFY(h.call("input",
                   QVariantMap{{"action", "pointer"}, {"x", 0.9}, {"y", 0.9}, {"phase", "down"}})
                .isValue());
    QCOMPARE(h.host->control().buttons.size(), 1);

    OtherClient keyboard;
    QVERIFY(keyboard.dpy());
    keyboard.pressHotKey();
    QTRY_COMPARE(calls, QStringList{"shell.panic"});
    QVERIFY(releasedFirst);

    // Not sharing: the key is let go and pressing it does nothing.
    QCOMPARE(h.call("shell.update", QVariantMap{{"visible", true}})
                 .response.value.toMap()
                 .value("hotkey"),
             QVariant(true));
    keyboard.pressHotKey();
    QTest::qWait(300);
    QCOMPARE(calls.size(), 1);
}

void TestX11Shell::hotKeyHeldByAnotherClient() {
    OtherClient other;
    QVERIFY(other.dpy());
    other.grab();
    FakeClock clock;
    HostHarness h(platform::createSystemPlatform(clock));
    const QVariantMap active{{"visible", true}, {"active", true}};
    QCOMPARE(h.call("shell.update", active).response.value.toMap().value("hotkey"),
             QVariant(false));
    other.ungrab();
    // Tried again on the next update while sharing.
    QCOMPARE(h.call("shell.update", active).response.value.toMap().value("hotkey"), QVariant(true));
    // Ours now: the other client cannot take it.
    OtherClient third;
    // Its grab fails with BadAccess, which this client expects and ignores.
    const XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    third.grab();
    XSetErrorHandler(previous);
    QStringList calls;
    h.channel.setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
        calls.append(call.method);
        result.success();
    });
    third.pressHotKey();
    QTRY_COMPARE(calls, QStringList{"shell.panic"});
}

void TestX11Shell::residentCloseNotifiesOnce() {
    FakeNotificationService service;
    QVERIFY(service.start());
    QWindow window;
    FakeClock clock;
    HostHarness h(platform::createSystemPlatform(clock), &window);
    window.show();
    native::KelvoShell* shell = h.host->shell();
    h.call("shell.update",
           QVariantMap{{"resident", true},
                       {"hiddenTitle", "Kelvo Remote is still running"},
                       {"hiddenBody", "Someone is still connected. Stop from the status icon."}});
    QVERIFY(!shell->windowShouldClose());
    // The suite's display has no tray host, so the window is minimised rather than hidden
    // behind a status item nothing could show.
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    QVERIFY(window.isVisible());
    QVERIFY(window.windowStates() & Qt::WindowMinimized);
    shell->showWindow();
    QVERIFY(!(window.windowStates() & Qt::WindowMinimized));
    QVERIFY(!shell->windowShouldClose());
    QTRY_COMPARE(service.posted.size(), 1);
    QTest::qWait(300);
    QCOMPARE(service.posted.size(), 1);
    QCOMPARE(service.posted[0].summary, QString("Kelvo Remote is still running"));
    QCOMPARE(service.posted[0].body,
             QString("Someone is still connected. Stop from the status icon."));
    QCOMPARE(service.posted[0].app, QString("Kelvo Remote"));
}

void TestX11Shell::notifyReachesTheService() {
    FakeNotificationService service;
    QVERIFY(service.start());
    FakeClock clock;
    HostHarness h(platform::createSystemPlatform(clock));
    QVERIFY(h.call("shell.notify", QVariantMap{{"title", "Ana is connected"},
                                               {"body", "They can see your screen."}})
                .isValue());
    QTRY_COMPARE(service.posted.size(), 1);
    QCOMPARE(service.posted[0].summary, QString("Ana is connected"));
}

QTEST_MAIN(TestX11Shell)
#include "tst_x11_shell.moc"
