/*
 * Runs the app's own calls against a started main window and checks what comes back from the
 * window's bridge. The static NativeHost calls take no window, so each test starts one before it
 * makes any, while the vault is given the window's messenger. Refusals cross the channel as error
 * codes and reach the caller as a PlatformError, which the tests catch to compare the code.
 */
#include <QtTest>

#include "app/app_plugins.h"
#include "app/core/native/host_secure_vault.h"
#include "app/core/native/native_helpers.h"
#include "app/core/native/native_host.h"
#include "native/host/host_displays.h"
#include "native/host/main_window.h"
#include "tests/core/native/run_task.h"
#include "toolkit/errors.h"
#include "toolkit/fake_clock.h"
#include "toolkit/secure_random.h"

KELVO_IMPORT_APP_QML()

using namespace kelvo;
using namespace kelvo::test;

// App's end of the host channel, as App is started inside the real main window: its calls reach
// the window's bridge on the X display and the Secret Service of the test session.
class TestAppEndBridge : public QObject {
    Q_OBJECT
private slots:
    void init() { QStandardPaths::setTestModeEnabled(true); }
    void callsReachTheBridge();
    void vaultRoundTripThroughTheBridge();
};

void TestAppEndBridge::callsReachTheBridge() {
    // Declared before the window, which keeps a pointer to it and so has to be destroyed first.
    FakeClock clock;
    native::MainWindow window(&clock);
    window.start();
    const QVariantMap permissions = runTask(app::NativeHost::permissions());
    QCOMPARE(permissions.value("reason").toString(),
             QString::fromLatin1(native::kPermissionReason));
    QCOMPARE(permissions.value("input"), QVariant(true));

    const std::optional<QString> primary = runTask(app::NativeHost::primaryDisplay());
    QVERIFY(primary && !primary->isEmpty());
    const std::optional<QString> identity = runTask(app::NativeHost::displayIdentity(*primary));
    QVERIFY(identity);
    // 36 characters stand before the first colon, and the display's rectangle follows it.
    QCOMPARE(identity->indexOf(':'), 36);
    QVERIFY(identity->endsWith(":(0.0, 0.0, 1920.0, 1080.0)"));
    QVERIFY(runTask(app::NativeHost::configureCapture(*primary)));
    // Without a display the answer is false and not an error.
    QVERIFY(!runTask(app::NativeHost::configureCapture(std::nullopt)));

    // Control is off until authorized; a malformed event is refused by the bridge.
    try {
        runTask(app::NativeHost::input({{"action", "key"}, {"key", "KeyA"}, {"down", true}}));
        QFAIL("expected CONTROL_DISABLED");
    } catch (const PlatformError& e) {
        QCOMPARE(e.code(), QString("CONTROL_DISABLED"));
    }
    // With control on, the next event gets past that gate, so its refusal has to come from the key
    // itself.
    runTask(app::NativeHost::authorize(true));
    try {
        runTask(app::NativeHost::input({{"action", "key"}, {"key", "CapsLock"}, {"down", true}}));
        QFAIL("expected INPUT_REJECTED");
    } catch (const PlatformError& e) {
        QCOMPARE(e.code(), QString("INPUT_REJECTED"));
    }
    runTask(app::NativeHost::release());
    QCOMPARE(runTask(app::NativeHost::foregroundTarget()).windowId, qint64(0));

    runTask(app::setAppFullscreen(true));
    QVERIFY(window.windowStates() & Qt::WindowFullScreen);
    runTask(app::setAppFullscreen(false));
    QVERIFY(!(window.windowStates() & Qt::WindowFullScreen));
}

void TestAppEndBridge::vaultRoundTripThroughTheBridge() {
    FakeClock clock;
    native::MainWindow window(&clock);
    window.start();
    app::HostSecureVault vault(window.appMessenger());
    // A random key keeps the test apart from entries that other runs left in the same Secret
    // Service.
    const QString key = "kelvo.token.test." + randomUuid();
    // A key that was never written reads as no value, not as an error, and the same holds after
    // the removal below.
    QCOMPARE(runTask(vault.read(key)), std::optional<QString>());
    // Text outside ASCII shows that the encoding survives both directions.
    runTask(vault.write(key, QString::fromUtf8("токен-é")));
    QCOMPARE(runTask(vault.read(key)), std::optional<QString>(QString::fromUtf8("токен-é")));
    runTask(vault.remove(key));
    QCOMPARE(runTask(vault.read(key)), std::optional<QString>());
    try {
        // A key of 513 characters is refused with an error, unlike a key that is merely absent.
        runTask(vault.read(QString(513, 'k')));
        QFAIL("expected INVALID_KEY");
    } catch (const PlatformError& e) {
        QCOMPARE(e.code(), QString("INVALID_KEY"));
    }
}

QTEST_MAIN(TestAppEndBridge)
#include "tst_app_end_bridge.moc"
