/*
 * Runs a MainWindow on a fake clock through start, close, reopen and destruction. Calls made from
 * the app's end of the messenger show that the host and media bridges answer while the window
 * lives, and that a destroyed host fails its callers with an error instead of leaving them
 * waiting. The closing tests set the "resident" flag on the window's shell, which decides whether
 * a close puts the window away or ends the application. AppDelegate is created without a reference
 * to the window, yet its answers follow that shell's state, so no test keeps two windows at once.
 */
#include <QApplication>
#include <QQuickItem>
#include <QtTest>

#include "app/app_plugins.h"
#include "native/host/app_delegate.h"
#include "native/host/kelvo_host.h"
#include "native/host/kelvo_shell.h"
#include "native/host/main_window.h"
#include "tests/support/await.h"
#include "toolkit/fake_clock.h"
#include "toolkit/method_channel.h"

KELVO_IMPORT_APP_QML()

using namespace kelvo;
using namespace kelvo::native;

namespace {

// Closed while resident, the window is out of the way: hidden behind the status item, or
// minimised where no tray host could show the item (as under the offscreen platform).
bool putAway(const QWindow& window) {
    return !window.isVisible() || (window.windowStates() & Qt::WindowMinimized);
}

// The exact opposite of putAway(). A minimised window still counts as visible in Qt, so
// isVisible() alone is not enough.
bool shown(const QWindow& window) {
    return window.isVisible() && !(window.windowStates() & Qt::WindowMinimized);
}

}  // namespace

class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void init();
    void startKeepsFrameAndLoadsApp();
    void hostChannelAnswersUntilTornDown();
    void residentCloseHidesAndNotifiesOncePerPeriod();
    void reopenShowsTheHiddenWindow();
    void closeQuitsWhenNotResident();
};

// Runs before each test function and sends the standard paths to Qt's test locations, away from
// the user's own settings and data.
void TestMainWindow::init() {
    QStandardPaths::setTestModeEnabled(true);
}

void TestMainWindow::startKeepsFrameAndLoadsApp() {
    FakeClock clock;
    MainWindow window(&clock);
    window.setGeometry(40, 50, 800, 500);
    window.start();
    // The geometry set before start() must survive it, so start() may not apply a size or position
    // of its own.
    QCOMPARE(window.geometry(), QRect(40, 50, 800, 500));
    QVERIFY(window.rootObject());
    QVERIFY(window.plugin("VelmoWebRTCPlugin"));
    QVERIFY(KelvoShell::shared() == window.host()->shell());
}

void TestMainWindow::hostChannelAnswersUntilTornDown() {
    FakeClock clock;
    auto window = std::make_unique<MainWindow>(&clock);
    window->start();
    MethodChannel host(window->appMessenger(), QString::fromLatin1(kHostChannel));
    Future<QVariant> beforeTearDown = host.call("permissions");
    QVERIFY(test::waitUntilReady(beforeTearDown));
    // The window's bridge answers: the permission map carries the input and screen answers.
    const QVariantMap permissions = beforeTearDown.get().toMap();
    // Only the type is compared, not the answer itself. A missing entry would have an invalid type
    // and fail here.
    QCOMPARE(permissions.value("input").typeId(), QMetaType::Bool);
    QCOMPARE(permissions.value("screen").typeId(), QMetaType::Bool);

    // The media bridge answers on its own channel.
    Future<QVariant> media = MethodChannel(window->appMessenger(), "VelmoWebRTC.Method")
                                 .call("initialize", QVariantMap{});
    QVERIFY(test::waitUntilReady(media));
    QCOMPARE(media.get().toString(), QString());
    // An invalid QVariant also converts to an empty string, so the type check is what proves that
    // a string came back.
    QCOMPARE(media.get().typeId(), QMetaType::QString);

    // Destroying the window must also clear the shared shell pointer, or later users of it would
    // reach a deleted object.
    window.reset();
    QVERIFY(KelvoShell::shared() == nullptr);

    // Once the bridge is gone, calls fail with "CLOSED" instead of reaching freed state.
    MessengerLink link;
    auto bridge = std::make_unique<KelvoHost>(link.nativeEnd(), nullptr);
    MethodChannel channel(link.appEnd(), QString::fromLatin1(kHostChannel));
    // This call is sent while the bridge exists, and no events are processed before the bridge
    // goes. The other two are made after it is gone, and the three must fail alike.
    Future<QVariant> inFlight = channel.call("release");
    bridge.reset();
    for (Future<QVariant> f :
         {inFlight, channel.call("permissions"), channel.call("vault.read", QVariantMap{})}) {
        QVERIFY(test::waitUntilReady(f));
        try {
            // get() is expected to throw the error carried by the future; reaching the next line
            // means that a call was answered normally.
            f.get();
            QFAIL("expected CLOSED");
        } catch (const PlatformError& e) {
            QCOMPARE(e.code(), QString("CLOSED"));
            QCOMPARE(e.message(), QString("Host closed"));
        }
    }
}

void TestMainWindow::residentCloseHidesAndNotifiesOncePerPeriod() {
    FakeClock clock;
    MainWindow window(&clock);
    window.start();
    window.show();
    KelvoShell* shell = window.host()->shell();
    QSignalSpy notices(shell, &KelvoShell::hiddenWindowNotice);
    QSignalSpy quits(qApp, &QCoreApplication::aboutToQuit);
    AppDelegate delegate;
    const QVariantMap resident{{"resident", true},
                               {"hiddenTitle", QStringLiteral("Kelvo Remote is still running")}};
    shell->update(resident);
    QVERIFY(!delegate.applicationShouldTerminateAfterLastWindowClosed());

    // close() returns false because the window refuses the close event, even though it is put away
    // as a result.
    QVERIFY(!window.close());
    QVERIFY(putAway(window));
    QCOMPARE(notices.count(), 1);
    window.show();
    window.close();
    QCOMPARE(notices.count(), 1);  // once per resident period

    // Ending the resident period resets the notice, so the count goes 1 for the first close, still
    // 1 for the second and 2 in the new period.
    shell->update({{"resident", false}});
    shell->update(resident);  // a new period
    window.show();
    window.close();
    QCOMPARE(notices.count(), 2);
    // Lets events posted by the closes run before the quits are counted.
    QCoreApplication::processEvents();
    QCOMPARE(quits.count(), 0);
}

void TestMainWindow::reopenShowsTheHiddenWindow() {
    FakeClock clock;
    MainWindow window(&clock);
    window.start();
    window.show();
    window.host()->shell()->update({{"resident", true}});
    window.close();
    QVERIFY(putAway(window));
    AppDelegate delegate;
    // The argument says whether the application has visible windows. The call returns true in both
    // cases, but only false brings the window back.
    QVERIFY(delegate.applicationShouldHandleReopen(true));
    QVERIFY(putAway(window));  // visible windows: nothing changes
    QVERIFY(delegate.applicationShouldHandleReopen(false));
    QVERIFY(shown(window));
    // The tray's Open reopens the same way.
    window.close();
    QVERIFY(putAway(window));
    window.host()->shell()->openChosen();
    QVERIFY(shown(window));
    // Reopening also clears the mark that a close hid the window, not just its visibility.
    QVERIFY(!window.host()->shell()->hiddenByClose());
}

void TestMainWindow::closeQuitsWhenNotResident() {
    FakeClock clock;
    MainWindow window(&clock);
    window.start();
    window.show();
    AppDelegate delegate;
    QVERIFY(delegate.applicationShouldTerminateAfterLastWindowClosed());
    // Qt reports the last window closing only from inside the event loop, as in the real run.
    QTimer::singleShot(0, &window, [&] { QVERIFY(window.close()); });
    // If the close does not end the event loop, this ends it after ten seconds with a code that
    // fails the comparison, so the test cannot hang.
    QTimer::singleShot(10000, qApp, [] { QCoreApplication::exit(99); });
    QCOMPARE(QCoreApplication::exec(), 0);
}

QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
