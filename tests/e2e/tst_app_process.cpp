#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "tests/support/fake_login1_service.h"
#include "tests/support/xvfb_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// Drives the real kelvo-remote executable the way a window manager and a person would: find its
// window, ask it to close; launch it a second time while it runs.
namespace {

// Other suites open and close windows on the same display; a window that vanishes between the
// tree query and a property read must not end this process through Xlib's default handler.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

QString windowName(Display* d, Window w) {
    const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    QString name;
    if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
        name = QString::fromUtf8(reinterpret_cast<char*>(data), int(count));
        XFree(data);
    }
    return name;
}

Window findWindow(Display* d, Window root, const QString& title, qint64 pid) {
    Window parent = 0, rootOut = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, root, &rootOut, &parent, &children, &n)) return 0;
    Window found = 0;
    const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
    for (unsigned int i = 0; i < n && !found; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        qint64 windowPid = -1;
        if (XGetWindowProperty(d, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success && data) {
            if (count == 1) windowPid = qint64(*reinterpret_cast<unsigned long*>(data));
            XFree(data);
        }
        XWindowAttributes attrs;
        if (windowPid == pid && windowName(d, children[i]) == title && XGetWindowAttributes(d, children[i], &attrs) &&
            attrs.map_state == IsViewable)
            found = children[i];
        else
            found = findWindow(d, children[i], title, pid);
    }
    if (children) XFree(children);
    return found;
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

void stopProcess(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(5000);
}

}  // namespace

class TestAppProcess : public QObject {
    Q_OBJECT
private slots:
    void showsWindowAndQuitsOnClose();
    void secondLaunchBringsTheFirstForward();
};

void TestAppProcess::showsWindowAndQuitsOnClose() {
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "the suite runs under an X display (scripts/test starts Xvfb)");
    Display* display = XOpenDisplay(nullptr);
    QVERIFY(display);
    XSetErrorHandler(ignoreXErrors);
    auto closeDisplay = qScopeGuard([&] { XCloseDisplay(display); });

    QTemporaryDir config;
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", config.path());  // never the user's own settings
    env.insert("QT_QPA_PLATFORM", "xcb");
    app.setProcessEnvironment(env);
    app.setProgram(QStringLiteral(KELVO_REMOTE_PATH));
    app.start();
    QVERIFY(app.waitForStarted(10000));
    auto stop = qScopeGuard([&] {
        if (app.state() != QProcess::NotRunning) {
            app.kill();
            app.waitForFinished(5000);
        }
    });

    Window window = 0;
    QTRY_VERIFY_WITH_TIMEOUT((window = findWindow(display, DefaultRootWindow(display), "Kelvo Remote",
                                                   app.processId())) != 0, 30000);
    XWindowAttributes attrs;
    QVERIFY(XGetWindowAttributes(display, window, &attrs));
    QVERIFY(attrs.width >= 480 && attrs.height >= 400);

    // What a window manager sends when the user clicks the close button.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &ev);
    XFlush(display);

    QVERIFY2(app.waitForFinished(20000), "the application did not quit when its window closed");
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);
}

// A second launch in the same session, on a screen and session bus of the test's own: it asks the
// running one to bring its window forward, says so on its error output and ends with 0, while the
// first keeps running.
void TestAppProcess::secondLaunchBringsTheFirstForward() {
    kelvo::test::XvfbDisplay xvfb;
    QVERIFY2(xvfb.start(QSize(1280, 960)), qPrintable(xvfb.error()));
    Display* display = XOpenDisplay(xvfb.displayName().constData());
    QVERIFY(display);
    XSetErrorHandler(ignoreXErrors);
    auto closeDisplay = qScopeGuard([&] { XCloseDisplay(display); });

    kelvo::test::PrivateBus bus;
    QVERIFY(bus.start());
    QTemporaryDir config;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", config.path());  // never the user's own settings
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", QString::fromLatin1(xvfb.displayName()));
    env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());

    QProcess first;
    first.setProcessEnvironment(env);
    first.setProcessChannelMode(QProcess::ForwardedChannels);
    first.setProgram(QStringLiteral(KELVO_REMOTE_PATH));
    first.start();
    QVERIFY(first.waitForStarted(10000));
    auto stopFirst = qScopeGuard([&] { stopProcess(first); });
    Window window = 0;
    QTRY_VERIFY_WITH_TIMEOUT((window = findWindow(display, DefaultRootWindow(display),
                                                  "Kelvo Remote", first.processId())) != 0,
                             30000);

    // Another window goes on top of it and takes the whole screen.
    const Window cover =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1280, 960, 0, 0, 0);
    XMapRaised(display, cover);
    XSync(display, False);
    QVERIFY(stackingIndex(display, window) < stackingIndex(display, cover));

    QProcess second;
    second.setProcessEnvironment(env);
    second.setProgram(QStringLiteral(KELVO_REMOTE_PATH));
    second.start();
    QVERIFY(second.waitForStarted(10000));
    auto stopSecond = qScopeGuard([&] { stopProcess(second); });
    QVERIFY2(second.waitForFinished(30000), "the second launch did not end");
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    const QString said = QString::fromUtf8(second.readAllStandardError());
    QVERIFY2(said.contains(
                 QLatin1String("Kelvo Remote is already running; its window was brought forward.")),
             qPrintable(said));

    // The first came forward over the cover and is still the one running.
    QTRY_VERIFY_WITH_TIMEOUT(stackingIndex(display, window) > stackingIndex(display, cover), 10000);
    XWindowAttributes attrs;
    QVERIFY(XGetWindowAttributes(display, window, &attrs));
    QCOMPARE(attrs.map_state, IsViewable);
    QCOMPARE(first.state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(TestAppProcess)
#include "tst_app_process.moc"
