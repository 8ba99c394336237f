/*
 * Takes one sign-in through three main windows built one after another in the same process,
 * against a real test server. The first window signs in, the second must come up signed in with
 * the same token and then signs out, and the third must come up signed out. The windows share only
 * stored state: the server address in the settings, written before any window starts, and the
 * token in the vault.
 */
#include <QSettings>
#include <QtTest>

#include "app/app_plugins.h"
#include "app/core/api/api.h"
#include "app/core/kelvo_app_state.h"
#include "app/core/native/host_secure_vault.h"
#include "app/core/state/workspace.h"
#include "native/host/main_window.h"
#include "tests/core/native/run_task.h"
#include "tests/support/test_server_process.h"

KELVO_IMPORT_APP_QML()

using namespace kelvo;
using namespace kelvo::test;

class TestSignInRestore : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void signedInStateSurvivesARestart();

private:
    // Returns the workspace even when the 10 s run out, so each caller checks initialized()
    // itself. qWait keeps the event loop turning, which the start-up needs to make progress.
    static app::Workspace& startAndWait(native::MainWindow& window) {
        window.start();
        app::Workspace& ws = *window.appState()->workspace();
        QDeadlineTimer deadline(10000);
        while (!ws.initialized() && !deadline.hasExpired()) QTest::qWait(20);
        return ws;
    }
};

void TestSignInRestore::initTestCase() {
    // The app's own settings file, under the private configuration folder of the test run.
    QCoreApplication::setOrganizationName("halvar");
    QCoreApplication::setApplicationName("kelvo-remote-restore-test");
    // A default-built QSettings finds its file through the two names above, so they have to be set
    // first.
    QSettings().clear();
}

void TestSignInRestore::signedInStateSurvivesARestart() {
    TestServerProcess server({QStringLiteral("--demo")});
    QVERIFY(server.start());
    QCOMPARE(server.extraLines().size(), 1);
    const QStringList demo = server.extraLines().first().split(' ');
    QCOMPARE(demo.size(), 3);
    const QString base = server.baseUrl().toString();
    QSettings().setValue("server", base);
    QSettings().sync();
    const QString tokenKey = app::Workspace::tokenKey(base);

    QString token;
    {
        // The block's end destroys this window before the next is built, which stands for the
        // restart.
        native::MainWindow first;
        app::Workspace& ws = startAndWait(first);
        QVERIFY(ws.initialized());
        QVERIFY(!ws.signedIn());
        runTask(ws.signIn({demo[1], demo[2], std::nullopt, std::nullopt}), 10000);
        QVERIFY(ws.signedIn());
        QVERIFY(ws.api().token());
        token = *ws.api().token();
        // The token went to the Secret Service through the host channel, not to the settings.
        QCOMPARE(runTask(app::HostSecureVault(first.appMessenger()).read(tokenKey)), std::optional<QString>(token));
        QVERIFY(!QSettings().allKeys().join(' ').contains(token));
    }

    {
        native::MainWindow second;
        app::Workspace& ws = startAndWait(second);
        QVERIFY(ws.initialized());
        QVERIFY(ws.signedIn());
        QCOMPARE(ws.api().token(), std::optional<QString>(token));
        QVERIFY(ws.user());
        QCOMPARE(getString(*ws.user(), "email"), std::optional<QString>(demo[1]));
        runTask(ws.signOut(), 10000);
        QVERIFY(!ws.signedIn());
        // An empty optional: signing out removed the stored entry as well.
        QCOMPARE(runTask(app::HostSecureVault(second.appMessenger()).read(tokenKey)), std::optional<QString>());
    }

    native::MainWindow third;
    app::Workspace& ws = startAndWait(third);
    QVERIFY(ws.initialized());
    QVERIFY(!ws.signedIn());
}

QTEST_MAIN(TestSignInRestore)
#include "tst_sign_in_restore.moc"
