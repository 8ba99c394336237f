/*
 * Drives the account models behind the root view and takes a picture at each stage. One test
 * server lives for the whole run, while every test and data row gets a new window in init() and
 * loses it in cleanup(). A step starts a model's task, awaits it on the fixture's fake clock,
 * settles until the expected state is there, and only then takes its picture. The dialog models
 * are reached through AccountScreens, which returns null while the dialog in question is closed.
 */
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

#include "app/account/account_screens.h"
#include "app/account/onboarding_model.h"
#include "app/app_main.h"
#include "app/app_plugins.h"
#include "app/core/api/api.h"
#include "app/core/kelvo_app_state.h"
#include "app/core/system_appearance.h"
#include "tests/account/app_window_fixture.h"

KELVO_IMPORT_APP_QML()

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

// The sign-in screens in the application's real window: every screen in English and Arabic,
// saved under the screens folder, and a new user's whole way in.
class TstAccountScreens : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void screens_data();
    void screens();
    void newUserRegistersAndLandsOnTheShell();

private:
    void shot(const QString& name);
    bool settle(const std::function<bool()>& done, int timeoutMs = 8000);
    Workspace& ws() { return *win_.workspace; }

    // Declared before the window, so it is destroyed after it and outlives the requests of an open
    // view.
    TestServerProcess server_;
    AccountServer accounts_;
    AppWindowFixture win_;
    // Borrowed from the view's object tree. Closing the window destroys it, so init() looks it up
    // again for each test.
    AccountScreens* screens_ = nullptr;
    QList<QUrl> opened_;
};

void TstAccountScreens::initTestCase() {
    QVERIFY2(server_.start(), qPrintable(server_.errorOutput()));
    accounts_.base = server_.baseUrl().toString();
    // The opener is set on the class and not on one object, so a single call before the first
    // window covers them all. Addresses are collected here instead of starting a browser.
    AccountScreens::setUrlOpener([this](const QUrl& url) {
        opened_.append(url);
        return true;
    });
}

void TstAccountScreens::init() {
    QVERIFY(win_.open(accounts_.base, QSize(960, 720)));
    screens_ = win_.view->rootObject()->findChild<AccountScreens*>();
    QVERIFY(screens_);
    // The state must hand its sign-in requests to the same object the tests watch; otherwise a
    // demand for a step-up would open a dialog that screens_ never shows.
    QCOMPARE(win_.state->signInDialogs(), static_cast<SignInDialogs*>(screens_));
}

void TstAccountScreens::cleanup() {
    win_.close();
}

bool TstAccountScreens::settle(const std::function<bool()>& done, int timeoutMs) {
    return win_.settle(done, timeoutMs, 120);
}

// A failed QVERIFY here returns from this helper only: the test is marked as failed, but its
// remaining steps still run.
void TstAccountScreens::shot(const QString& name) {
    QVERIFY(win_.shot(QStringLiteral("account-"), name));
}

void TstAccountScreens::screens_data() {
    QTest::addColumn<bool>("arabic");
    QTest::newRow("English") << false;
    QTest::newRow("Arabic") << true;
}

void TstAccountScreens::screens() {
    QFETCH(bool, arabic);
    ws().setArabic(arabic);
    QVERIFY(settle([&]() { return ws().initialized(); }));
    QVERIFY(win_.view->rootObject()->findChild<QQuickItem*>("shellSignIn")->isVisible());
    shot("signed-out");

    // Login.
    screens_->openAuthDialog(false);
    QVERIFY(settle([&]() { return screens_->authDialogModel() != nullptr; }));
    AuthDialogModel* d = screens_->authDialogModel();
    shot("login");

    // Sign-up with a field that fails, then the e-mailed code with its countdown.
    d->showSignUp();
    d->setName(QStringLiteral("Nour"));
    // The address and the password are both unacceptable, so the form stays open with its errors.
    // The name is kept, which is why the second submit sets only the other two fields.
    d->setEmail(QStringLiteral("not an address"));
    d->setPassword(QStringLiteral("short"));
    QVERIFY(win_.fx->await(d->submitTask()).isReady());
    // There is no state to wait for, so the condition is simply true: the call flushes the clock
    // and lets frames render before the picture.
    QVERIFY(settle([]() { return true; }));
    shot("signup-errors");
    const QString email = accounts_.newEmail("shot");
    d->setEmail(email);
    d->setPassword(QStringLiteral("twelve chars"));
    QVERIFY(win_.fx->await(d->submitTask()).isReady());
    QCOMPARE(d->step(), int(AuthDialogModel::Verify));
    // Moves the fake clock 13 seconds on, so the countdown is seen part of the way down without a
    // real wait.
    win_.fx->clock.advance(13'000);
    QVERIFY(settle([]() { return true; }));
    shot("verify-countdown");
    d->backToSignIn();

    // The provider's browser step.
    d->startProvider(QStringLiteral("local"));
    QVERIFY(settle([&]() { return d->step() == AuthDialogModel::Browser && !d->busy(); }));
    shot("browser");
    d->cancel();
    // The dialog's model goes with the dialog, so d must not be used after this point.
    QVERIFY(settle([&]() { return screens_->authDialogModel() == nullptr; }));

    // Signed in: two-step set-up, its codes, then a confirmation of identity.
    const QString account = accounts_.account("shots");
    QVERIFY(win_.fx->await(ws().signIn({account, kListsPassword, std::nullopt, std::nullopt}))
                .isReady());
    QVERIFY(ws().signedIn());
    // The request stays pending while the step-up dialog is open, so it is started but not
    // awaited; awaiting it here would wait for an answer that only the lines below give.
    auto call = startTask(ws().api().request(QStringLiteral("POST"), "/__test/protected/shot"));
    QVERIFY(settle([&]() { return screens_->stepUp() && screens_->stepUp()->ready(); }));
    screens_->stepUp()->setCode(QStringLiteral("12"));
    QVERIFY(settle([]() { return true; }));
    shot("step-up");
    screens_->stepUp()->cancel();
    // Cancelling must let the held request finish. Only its end is checked, not its result.
    QVERIFY(waitUntilReady(call));

    screens_->openTwoStepSetup();
    QVERIFY(settle([&]() { return screens_->twoStep() && screens_->twoStep()->loaded(); }));
    shot("two-step-off");
    // The same submitTask() moves each stage on: from off to set-up, from set-up with a code to
    // the recovery codes, and from there to the end.
    QVERIFY(win_.fx->await(screens_->twoStep()->submitTask()).isReady());
    QVERIFY(settle([&]() { return screens_->twoStep()->state() == QLatin1String("setup"); }));
    shot("two-step-setup");
    // The code is computed from the key on the page just before it is sent, since such codes are
    // valid only for a short time.
    screens_->twoStep()->setCode(totpNow(screens_->twoStep()->setupKey()));
    QVERIFY(win_.fx->await(screens_->twoStep()->submitTask()).isReady());
    QVERIFY(settle([&]() { return screens_->twoStep()->state() == QLatin1String("codes"); }));
    shot("two-step-codes");
    QVERIFY(win_.fx->await(screens_->twoStep()->submitTask()).isReady());
    // Turned on: the server ended the sign-ins, so the app signs out.
    QVERIFY(settle([&]() { return !ws().signedIn(); }));
}

void TstAccountScreens::newUserRegistersAndLandsOnTheShell() {
    QVERIFY(settle([&]() { return ws().initialized(); }));
    screens_->openAuthDialog(false);
    QVERIFY(settle([&]() { return screens_->authDialogModel() != nullptr; }));
    AuthDialogModel* d = screens_->authDialogModel();
    d->showSignUp();  // "New here? Create an account"
    const QString email = accounts_.newEmail("newuser");
    d->setName(QStringLiteral("Samir"));
    d->setEmail(email);
    d->setPassword(QStringLiteral("a long enough password"));
    QVERIFY(win_.fx->await(d->submitTask()).isReady());
    QCOMPARE(d->step(), int(AuthDialogModel::Verify));
    // The server keeps the code it would have mailed, so the test can read it back by address.
    d->setCode(accounts_.lastCode(email));
    QVERIFY(win_.fx->await(d->submitTask()).isReady());
    QVERIFY(settle([&]() { return screens_->authDialogModel() == nullptr; }));
    QVERIFY(ws().signedIn());
    QVERIFY(ws().needsOnboarding());
    // The onboarding form exists only once the view has reacted to needsOnboarding(), so its model
    // is awaited before it is looked up.
    QVERIFY(settle(
        [&]() { return win_.view->rootObject()->findChild<OnboardingModel*>() != nullptr; }));
    shot("onboarding");
    OnboardingModel* form = win_.view->rootObject()->findChild<OnboardingModel*>();
    // The name typed at sign-up is already filled in, so the form can be sent without touching it.
    QCOMPARE(form->name(), QStringLiteral("Samir"));
    QVERIFY(win_.fx->await(form->startTask()).isReady());
    QVERIFY(settle([&]() { return !ws().needsOnboarding(); }));
    QVERIFY(win_.view->rootObject()->findChild<QQuickItem*>("shellHome")->isVisible());
    QVERIFY(!win_.view->rootObject()->findChild<QQuickItem*>("shellSignIn")->isVisible());
    QVERIFY(ws().api().token().has_value());
    shot("signed-in-shell");
}

QTEST_MAIN(TstAccountScreens)
#include "tst_account_screens.moc"
