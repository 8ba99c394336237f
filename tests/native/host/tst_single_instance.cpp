/*
 * Starts the program twice in the same environment and checks that the second start ends cleanly
 * while the first keeps running and comes to the top. Both processes get one private session bus
 * address and one temporary config directory, so they can find each other but not an instance on
 * the user's own bus. The test watches from outside through its own X connection: it finds the
 * first process's window by pid, covers it with a larger window, and compares positions in the
 * root's stacking order before and after the second start.
 */
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "tests/support/fake_login1_service.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

// Two launches of the real kelvo-remote on the suite's X display, with a session bus of the
// test's own: the second asks the first to show its window and ends.
namespace {

// Xlib's default handler ends the process on an error. Windows of other clients can vanish between
// XQueryTree and the calls made on them, so such errors have to be survivable here.
int ignoreXErrors(Display*, XErrorEvent*) {
    return 0;
}

qint64 windowPid(Display* d, Window w) {
    const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    qint64 pid = -1;
    // Asks for one 32-bit item of type CARDINAL. A property of another type comes back with a
    // count of 0, so the pid stays -1.
    if (XGetWindowProperty(d, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        // Xlib hands over format 32 data as an array of longs, even where a long has 64 bits,
        // hence the cast to unsigned long.
        if (count == 1)
            pid = qint64(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return pid;
}

// The root's children bottom to top; -1 when `w` is none of them.
int stackingIndex(Display* d, Window w) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n))
        return -1;
    int at = -1;
    for (unsigned int i = 0; i < n; ++i)
        if (children[i] == w)
            at = int(i);
    if (children)
        XFree(children);
    return at;
}

// The mapped top-level window of the process.
Window topLevelOf(Display* d, qint64 pid) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n))
        return 0;
    Window found = 0;
    // Looks only at direct children of the root, and the search stops at the lowest match. The
    // width limit passes over small helper windows of the same process.
    for (unsigned int i = 0; i < n && !found; ++i) {
        XWindowAttributes attrs;
        if (windowPid(d, children[i]) == pid && XGetWindowAttributes(d, children[i], &attrs) &&
            attrs.map_state == IsViewable && attrs.width >= 480)
            found = children[i];
    }
    if (children)
        XFree(children);
    return found;
}

}  // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT
private slots:
    void secondLaunchShowsTheFirstsWindow();
};

void TestSingleInstance::secondLaunchShowsTheFirstsWindow() {
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "the suite runs under an X display");
    Display* display = XOpenDisplay(nullptr);
    QVERIFY(display);
    XSetErrorHandler(ignoreXErrors);
    auto closeDisplay = qScopeGuard([&] { XCloseDisplay(display); });

    kelvo::test::PrivateBus bus;
    QVERIFY(bus.start());
    QTemporaryDir config;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", config.path());  // never the user's own settings
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
    QProcess first;
    first.setProcessEnvironment(env);
    first.setProcessChannelMode(QProcess::ForwardedChannels);
    first.start(QStringLiteral(KELVO_REMOTE_PATH), {});
    QVERIFY(first.waitForStarted(10000));
    // Guards run in reverse order on every return, including a failed check: the cover goes first,
    // then this process, and the display connection they need closes last.
    auto stop = qScopeGuard([&] {
        if (first.state() != QProcess::NotRunning) {
            first.kill();
            first.waitForFinished(5000);
        }
    });
    Window window = 0;
    QTRY_VERIFY_WITH_TIMEOUT((window = topLevelOf(display, first.processId())) != 0, 30000);

    // Another window goes on top of it.
    const Window cover =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1200, 900, 0, 0, 0);
    XMapRaised(display, cover);
    XSync(display, False);
    auto destroyCover = qScopeGuard([&] {
        XDestroyWindow(display, cover);
        XSync(display, False);
    });
    // The starting order has to be proven, or the last comparison could hold without the second
    // launch having done anything.
    QVERIFY(stackingIndex(display, window) < stackingIndex(display, cover));

    QProcess second;
    second.setProcessEnvironment(env);
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    second.start(QStringLiteral(KELVO_REMOTE_PATH), {});
    QVERIFY(second.waitForStarted(10000));
    QVERIFY2(second.waitForFinished(20000), "the second launch did not end");
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);

    // The first came forward and is still the one running.
    QTRY_VERIFY_WITH_TIMEOUT(stackingIndex(display, window) > stackingIndex(display, cover), 10000);
    QCOMPARE(first.state(), QProcess::Running);
}

// No GUI application is needed in the test process, since it talks to X directly.
QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
