// A new user's whole way in, in Kelvo Remote's own window against the test server: "New here?
// Create an account", the e-mailed code, onboarding, the shell page signed in, and the token kept
// in the Secret Service of the test session.
#include <QQuickItem>
#include <QSettings>
#include <QtTest>

#include "app/account/account_screens.h"
#include "app/account/auth_dialog_model.h"
#include "app/account/onboarding_model.h"
#include "app/app_plugins.h"
#include "app/core/api/api.h"
#include "app/core/kelvo_app_state.h"
#include "app/core/native/host_secure_vault.h"
#include "app/core/state/workspace.h"
#include "native/host/main_window.h"
#include "tests/core/native/run_task.h"
#include "tests/support/server_hooks.h"
#include "tests/support/test_server_process.h"

// Drives sign-up through the models behind the window's QML rather than through clicks and keys.
// The settings are emptied first and then given the test server's address, so the window starts
// signed out against that server. The dialog model carries the account details and then the code,
// the onboarding model finishes the profile, and the workspace's flags show how far the user has
// come. Each stage needs the one before it, and the token is checked last.
KELVO_IMPORT_APP_QML()

using namespace kelvo;
using namespace kelvo::test;

class TestNewUserWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void newUserRegistersAndLandsOnTheShell();
};

void TestNewUserWindow::initTestCase() {
    // Both names select the store that a plain QSettings() opens, so they are set before the first
    // one is built; clear() then empties this test's own store.
    QCoreApplication::setOrganizationName("halvar");
    QCoreApplication::setApplicationName("kelvo-remote-new-user-test");
    QSettings().clear();
}

void TestNewUserWindow::newUserRegistersAndLandsOnTheShell() {
    TestServerProcess server;
    QVERIFY2(server.start(), qPrintable(server.errorOutput()));
    const QString base = server.baseUrl().toString();
    // Written and synced before the window exists, since the window is to find this server when it
    // starts.
    QSettings().setValue("server", base);
    QSettings().sync();

    native::MainWindow window;
    window.start();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    app::Workspace& ws = *window.appState()->workspace();
    QTRY_VERIFY_WITH_TIMEOUT(ws.initialized(), 10000);
    QVERIFY(!ws.signedIn());

    QQuickItem* root = window.rootObject();
    QVERIFY(root);
    auto* screens = root->findChild<app::AccountScreens*>();
    QVERIFY(screens);
    screens->openAuthDialog(false);
    QTRY_VERIFY(screens->authDialogModel() != nullptr);
    app::AuthDialogModel* dialog = screens->authDialogModel();
    dialog->showSignUp();
    const QString email =
        QStringLiteral("window-%1@kelvo.test").arg(QCoreApplication::applicationPid());
    dialog->setName(QStringLiteral("Samir"));
    dialog->setEmail(email);
    dialog->setPassword(QStringLiteral("a long enough password"));
    runTask(dialog->submitTask(), 10000);
    QCOMPARE(dialog->step(), int(app::AuthDialogModel::Verify));

    // The address is percent-encoded for the query, so its @ travels as %40.
    const HookAnswer code =
        callServer(base, "GET", "/__test/last-code?email=" + QUrl::toPercentEncoding(email));
    QCOMPARE(code.status, 200);
    dialog->setCode(getString(code.body, "code").value_or(QString()));
    runTask(dialog->submitTask(), 10000);
    // The dialog model goes away once the code is accepted, so the dialog pointer must not be used
    // from here on.
    QTRY_VERIFY(screens->authDialogModel() == nullptr);
    QVERIFY(ws.signedIn());
    QVERIFY(ws.needsOnboarding());

    QTRY_VERIFY(root->findChild<app::OnboardingModel*>() != nullptr);
    app::OnboardingModel* form = root->findChild<app::OnboardingModel*>();
    QCOMPARE(form->name(), QStringLiteral("Samir"));
    runTask(form->startTask(), 10000);
    QTRY_VERIFY(!ws.needsOnboarding());
    auto* home = root->findChild<QQuickItem*>(QStringLiteral("shellHome"));
    QVERIFY(home);
    QTRY_VERIFY(home->isVisible());

    // The token went to the Secret Service through the host channel, never into the settings.
    const std::optional<QString> token = ws.api().token();
    // Checked before the comparison below, where two empty optionals would count as equal.
    QVERIFY(token.has_value());
    const QString key = app::Workspace::tokenKey(base);
    QCOMPARE(runTask(app::HostSecureVault(window.appMessenger()).read(key)), token);
    QVERIFY(!QSettings().allKeys().join(' ').contains(*token));
    QSettings().clear();
}

QTEST_MAIN(TestNewUserWindow)
#include "tst_new_user_window.moc"
