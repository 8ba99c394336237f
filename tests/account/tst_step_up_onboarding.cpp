/*
 * Runs the account screens and a real workspace against a test server process, covering the
 * identity confirmation dialog, the onboarding form, the app lock and the reopening sign-in
 * dialog. A protected request that the server refuses makes the API client call its onStepUp hook;
 * the screens open a StepUpModel, and its outcome decides whether the waiting requests are sent
 * again or fail. The server starts once for the whole class, while init builds a new workspace and
 * new screens for each test and cleanup takes them down again.
 */
#include <QtTest>

#include "app/account/account_screens.h"
#include "app/account/app_lock.h"
#include "app/account/onboarding_model.h"
#include "app/account/step_up_model.h"
#include "app/core/api/api.h"
#include "app/core/state/workspace.h"
#include "tests/account/account_fixture.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {
const QString kStepUpRefusal = QStringLiteral("Confirm it’s you to continue.");
}

class TstStepUpOnboarding : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void twoRefusalsShareOneDialog();
    void cancelFailsEachWithItsOwnMessage();
    void stepUpRequestsAreNotConfirmedThemselves();
    void authenticatorMethodTakesRecoveryLength();
    void onboarding_data();
    void onboarding();
    void onboardingRefusesBlankName();
    void appLockAnswersAtOnce();
    void pendingChallengeReopensTheDialog();

private:
    QString signedIn(const char* tag, Json extra = Json::object());
    Future<Json> protectedCall(const QString& name);
    int protectedHits() const;

    // One server process serves all the tests, so its accounts and its hit counter carry over from
    // one to the next. Tests therefore compare differences in the counter, never absolute values.
    TestServerProcess server_;
    AccountServer accounts_;
    std::unique_ptr<WorkspaceFixture> fx_;
    // Built on the workspace inside fx_, and declared after it so that it is also destroyed first.
    std::unique_ptr<AccountScreens> screens_;
    int dialogs_ = 0;
};

// When this check fails, Qt Test skips the test functions, so none of them has to cope with a
// server that did not start.
void TstStepUpOnboarding::initTestCase() {
    QVERIFY2(server_.start(), qPrintable(server_.errorOutput()));
    accounts_.base = server_.baseUrl().toString();
}

void TstStepUpOnboarding::init() {
    fx_ = std::make_unique<WorkspaceFixture>();
    fx_->make(accounts_.base);
    screens_ = std::make_unique<AccountScreens>(*fx_->ws);
    dialogs_ = 0;
    // As the root state wires it: the server client's identity prompt is the screens'.
    fx_->ws->api().onStepUp = [this]() { return screens_->confirmItIsYou(); };
    // The signal can arrive more than once for the same dialog, so only a model different from the
    // last one is counted. The static pointer outlives a single test; being a QPointer it turns
    // null when its model is destroyed, so a later model at the same address still counts as new.
    connect(screens_.get(), &AccountScreens::screensChanged, this, [this]() {
        static QPointer<StepUpModel> last;
        if (screens_->stepUp() && screens_->stepUp() != last) {
            last = screens_->stepUp();
            ++dialogs_;
        }
    });
}

// The order matters: the screens hold on to the workspace and go first, then the workspace is
// disposed of, and only then is the fixture that owns it dropped. The null checks cover an init
// that ended without a workspace.
void TstStepUpOnboarding::cleanup() {
    screens_.reset();
    if (fx_ && fx_->ws)
        fx_->ws->dispose();
    fx_.reset();
}

// Creates an account and signs the workspace in with it. Failure is reported as an empty address,
// since QVERIFY cannot be used in a function that returns a value; callers must check for it.
QString TstStepUpOnboarding::signedIn(const char* tag, Json extra) {
    const QString email = accounts_.account(tag, std::move(extra));
    if (email.isEmpty() || !fx_->signIn(email))
        return {};
    return email;
}

// Reads the server's count of protected requests, which includes the refused ones; an answer
// without the number counts as 0.
int TstStepUpOnboarding::protectedHits() const {
    return int(getInt(callServer(accounts_.base, "GET", "/__test/protected-hits").body, "hits")
                   .value_or(0));
}

Future<Json> TstStepUpOnboarding::protectedCall(const QString& name) {
    return startTask(fx_->ws->api().request(QStringLiteral("POST"), "/__test/protected/" + name));
}

void TstStepUpOnboarding::twoRefusalsShareOneDialog() {
    const QString email = signedIn("stepup");
    QVERIFY(!email.isEmpty());
    const int hitsBefore =
        int(getInt(callServer(accounts_.base, "GET", "/__test/protected-hits").body, "hits")
                .value_or(0));
    auto a = protectedCall("a");
    auto b = protectedCall("b");
    // The dialog exists before it can be used. ready() is awaited as well, because the code length
    // and the line of text are checked straight after.
    QVERIFY(
        spinUntil(fx_->clock, [&]() { return screens_->stepUp() && screens_->stepUp()->ready(); }));
    StepUpModel& dialog = *screens_->stepUp();
    QCOMPARE(dialogs_, 1);
    QCOMPARE(dialog.codeLimit(), 6);
    QCOMPARE(dialog.line(),
             QStringLiteral("This change needs extra proof. We sent a code to your email."));
    QVERIFY(!dialog.canConfirm());
    // Typed as Arabic-Indic digits with a space: sent as six ASCII digits.
    const QString code = accounts_.lastCode(email);
    QString typed;
    // Each digit moves to the Arabic-Indic block by its value, so 4 becomes U+0664. The space
    // inserted next makes seven characters in all.
    for (const QChar c : code)
        typed.append(QChar(0x0660 + c.digitValue()));
    typed.insert(3, QLatin1Char(' '));
    dialog.setCode(typed.left(6));
    // The seven characters are cut back to the first six, space included, so one digit is lost.
    // That is why the text is set again below without the space.
    dialog.setCode(typed);
    QCOMPARE(dialog.code(), typed.left(6));  // the field holds at most six characters
    dialog.setCode(typed.remove(QLatin1Char(' ')));
    QVERIFY(dialog.canConfirm());
    QVERIFY(fx_->await(dialog.confirmTask()).isReady());
    QVERIFY(waitUntilReady(a) && waitUntilReady(b));
    QVERIFY(!apiFailure(a) && !apiFailure(b));
    // The comparison is with the original ASCII code, which shows that the digits were converted
    // before they were sent.
    QCOMPARE(getString(accounts_.lastBody("/api/auth/step-up/verify"), "code"), code);
    QCOMPARE(dialogs_, 1);
    const int hits =
        int(getInt(callServer(accounts_.base, "GET", "/__test/protected-hits").body, "hits")
                .value_or(0));
    QCOMPARE(hits - hitsBefore, 4);  // each refused once and sent once more
}

void TstStepUpOnboarding::cancelFailsEachWithItsOwnMessage() {
    QVERIFY(!signedIn("stepcancel").isEmpty());
    const int hitsBefore = protectedHits();
    auto a = protectedCall("a");
    auto b = protectedCall("b");
    QVERIFY(
        spinUntil(fx_->clock, [&]() { return screens_->stepUp() && screens_->stepUp()->ready(); }));
    // Both refusals must have reached the client before the cancel: a refusal that arrives after
    // it rightly asks again, in a dialog of its own.
    QVERIFY(spinUntil(fx_->clock, [&]() { return protectedHits() - hitsBefore >= 2; }));
    // The server counts a request when it arrives, but its refusal still has to travel back. This
    // pause gives both answers time to reach the client.
    QTest::qWait(100);
    screens_->stepUp()->cancel();
    QVERIFY(waitUntilReady(a) && waitUntilReady(b));
    // Both callers get a failure of their own carrying the server's text, although a single dialog
    // was cancelled once.
    QCOMPARE(apiFailure(a)->message(), kStepUpRefusal);
    QCOMPARE(apiFailure(b)->message(), kStepUpRefusal);
    QCOMPARE(dialogs_, 1);
}

void TstStepUpOnboarding::stepUpRequestsAreNotConfirmedThemselves() {
    QVERIFY(!signedIn("steploop").isEmpty());
    // A server that asks to confirm the confirmation itself.
    accounts_.script("/api/auth/step-up/start",
                     Json{{"error", "Confirm it’s you to continue."}, {"code", "step_up_required"}},
                     403);
    auto a = protectedCall("a");
    // Waits for the end of busy() and not for ready(), which never becomes true here because the
    // start request itself is refused.
    QVERIFY(
        spinUntil(fx_->clock, [&]() { return screens_->stepUp() && !screens_->stepUp()->busy(); }));
    StepUpModel& dialog = *screens_->stepUp();
    QCOMPARE(dialog.error(), kStepUpRefusal);  // the failure's own text, shown as it is
    QVERIFY(!dialog.ready());
    QVERIFY(!dialog.canConfirm());
    // Still one dialog: the refused start request did not go through onStepUp again, which would
    // have left the dialog waiting for another confirmation.
    QCOMPARE(dialogs_, 1);
    dialog.cancel();
    QVERIFY(waitUntilReady(a));
    // After the cancel the protected call fails with the code of its own first refusal.
    QCOMPARE(apiFailure(a)->code(), QStringLiteral("step_up_required"));
}

void TstStepUpOnboarding::authenticatorMethodTakesRecoveryLength() {
    const QString key = QStringLiteral("JBSWY3DPEHPK3PXP");
    accounts_.script("/api/auth/login", Json());  // recorded, answered by the route
    const QString email = accounts_.account("steptotp", Json{{"totp", toStd(key)}});
    QVERIFY(!email.isEmpty());
    // Signed in through the authenticator challenge.
    QVERIFY(
        fx_->await(fx_->ws->signIn({email, kListsPassword, std::nullopt, std::nullopt})).isReady());
    QVERIFY(fx_->await(fx_->ws->verifyAuthenticator(totpNow(key))).isReady());
    QVERIFY(fx_->ws->signedIn());
    auto a = protectedCall("a");
    QVERIFY(
        spinUntil(fx_->clock, [&]() { return screens_->stepUp() && screens_->stepUp()->ready(); }));
    StepUpModel& dialog = *screens_->stepUp();
    // With an authenticator the field must have room for a recovery code of 24 characters, not
    // just six digits.
    QCOMPARE(dialog.codeLimit(), 24);
    QCOMPARE(
        dialog.line(),
        QStringLiteral("This change needs extra proof. Enter a code from your authenticator."));
    // Picks a code that is surely wrong at this moment: 000000, unless that happens to be the
    // current one, in which case 111111.
    dialog.setCode(QStringLiteral("000000") == totpNow(key) ? "111111" : "000000");
    QVERIFY(fx_->await(dialog.confirmTask()).isReady());
    QCOMPARE(dialog.error(), QStringLiteral("The code is incorrect or has expired."));
    // A wrong code shows its message but settles nothing. The result stays open, the protected
    // call keeps waiting, and the same dialog takes the next attempt.
    QVERIFY(!dialog.result().isReady());
    dialog.setCode(totpNow(key));
    QVERIFY(fx_->await(dialog.confirmTask()).isReady());
    // No challenge id in the start answer: only the code goes back.
    const Json sent = accounts_.lastBody("/api/auth/step-up/verify");
    QVERIFY(!sent.contains("challengeId"));
    QCOMPARE(getString(sent, "code"), totpNow(key));
    QVERIFY(waitUntilReady(a));
    QVERIFY(!apiFailure(a));
}

// The team part is for the owner only; the device part depends on whether this computer is
// registered, as the row names say.
void TstStepUpOnboarding::onboarding_data() {
    QTest::addColumn<QString>("role");
    QTest::addColumn<bool>("team");
    QTest::addColumn<bool>("device");
    QTest::newRow("owner, registered") << "owner" << true << true;
    QTest::newRow("technician, registered") << "technician" << false << true;
    QTest::newRow("viewer, not registered") << "viewer" << false << false;
}

void TstStepUpOnboarding::onboarding() {
    QFETCH(QString, role);
    QFETCH(bool, team);
    QFETCH(bool, device);
    // The counter and the process id together give every row its own workspace id, also when
    // several test processes run at once.
    static int n = 0;
    const QString workspace =
        QStringLiteral("ws-onb-%1-%2").arg(++n).arg(QCoreApplication::applicationPid());
    const QString email =
        signedIn("onboard", Json{{"onboardingComplete", 0},
                                 {"name", "Hala"},
                                 {"workspaces", Json::array({Json{{"id", toStd(workspace)},
                                                                  {"name", "Your workspace"},
                                                                  {"role", toStd(role)}}})}});
    QVERIFY(!email.isEmpty());
    QVERIFY(fx_->ws->needsOnboarding());
    OnboardingModel form(*fx_->ws);
    QCOMPARE(form.showTeam(), team);
    QCOMPARE(form.showDevice(), device);
    QCOMPARE(form.name(), QStringLiteral("Hala"));
    QCOMPARE(form.team(), QStringLiteral("Your team"));
    QCOMPARE(form.device(), QStringLiteral("studio-pc"));
    // The blanks around the name are trimmed before sending, so the server receives "Hala Q".
    form.setName(QStringLiteral("  Hala Q  "));
    QVERIFY(fx_->await(form.startTask()).isReady());
    QVERIFY2(form.error().isEmpty(), qPrintable(form.error()));
    const Json body = accounts_.lastBody("/api/onboarding");
    QCOMPARE(getString(body, "name"), QStringLiteral("Hala Q"));
    // Parts of the form that are hidden are left out of the request altogether, not sent empty.
    // The device name goes along in every row, even where there is no device id.
    QCOMPARE(body.contains("workspace"), team);
    QCOMPARE(body.contains("deviceId"), device);
    QCOMPARE(getString(body, "deviceName"), QStringLiteral("studio-pc"));
    QCOMPARE(getString(body, "purpose"), QStringLiteral("both"));
    QVERIFY(!fx_->ws->needsOnboarding());
}

void TstStepUpOnboarding::onboardingRefusesBlankName() {
    QVERIFY(!signedIn("onboardblank", Json{{"onboardingComplete", 0}}).isEmpty());
    OnboardingModel form(*fx_->ws);
    form.setName(QStringLiteral("   "));
    const int before = accounts_.calls("/api/onboarding");
    // The task still finishes normally. The refusal shows in nameError and in the unchanged call
    // count, which proves that no request was made.
    QVERIFY(fx_->await(form.startTask()).isReady());
    QCOMPARE(form.nameError(), QStringLiteral("This can’t be empty."));
    QCOMPARE(accounts_.calls("/api/onboarding"), before);
    QVERIFY(fx_->ws->needsOnboarding());
    QCOMPARE(form.startLabel(), QStringLiteral("Start"));
}

void TstStepUpOnboarding::appLockAnswersAtOnce() {
    for (const QString& reason : {QString(), QStringLiteral("Confirm before connecting.")}) {
        const Future<bool> answer = AppLock::instance().confirm(reason);
        // The answer is ready without running the event loop, and it is yes both with and without
        // a reason.
        QVERIFY(answer.isReady());
        QVERIFY(answer.get());
    }
}

void TstStepUpOnboarding::pendingChallengeReopensTheDialog() {
    const QString key = QStringLiteral("JBSWY3DPEHPK3PXP");
    const QString email = accounts_.account("reopen", Json{{"totp", toStd(key)}});
    QVERIFY(
        fx_->await(fx_->ws->signIn({email, kListsPassword, std::nullopt, std::nullopt})).isReady());
    QVERIFY(fx_->ws->pendingAuthentication());
    // A frame later the dialog is back, on the step the challenge needs.
    QVERIFY(!screens_->authDialogModel());
    // Running the queued frame is what opens the dialog. The check just before shows that the
    // sign-in answer alone does not open it.
    fx_->clock.flush();
    QVERIFY(screens_->authDialogModel());
    QCOMPARE(screens_->authDialogModel()->step(), int(AuthDialogModel::Authenticator));
    // Dismissed, the challenge stays and the dialog comes back; Cancel drops it for good.
    QVERIFY(screens_->authDialogModel()->requestDismiss());
    QVERIFY(spinUntil(fx_->clock, [&]() { return !screens_->authDialogModel(); }));
    fx_->clock.flush();
    QVERIFY(screens_->authDialogModel());
    screens_->openAuthDialog(true);  // one dialog at a time
    // Asked for the register form while a dialog is open, the screens keep the current one, still
    // on the authenticator step.
    QCOMPARE(screens_->authDialogModel()->step(), int(AuthDialogModel::Authenticator));
    screens_->authDialogModel()->cancel();
    QVERIFY(spinUntil(fx_->clock, [&]() { return !screens_->authDialogModel(); }));
    // Gives a reopening the chance to happen before its absence is checked; without the flush and
    // the pause the next line would pass too early.
    fx_->clock.flush();
    QTest::qWait(20);
    QVERIFY(!screens_->authDialogModel());
    QVERIFY(!fx_->ws->pendingAuthentication());
}

QTEST_MAIN(TstStepUpOnboarding)
#include "tst_step_up_onboarding.moc"
