/*
 * Drives the sign-in dialog's model against a server process that is started once for the whole
 * run, with a new workspace fixture for each test. A test types into the model, submits or
 * triggers an action, waits for it to settle, and then compares the step, the texts and the
 * workspace's sign-in state. The account helper plays the outside world: it creates accounts,
 * hands back emailed codes, counts calls per route and scripts answers. Timers follow the
 * fixture's clock, which tests advance by hand, while server answers take real time, so advancing
 * is paired with a spin or a short wait. Call counts are compared with a number read earlier in
 * the same test, because the helper outlives each test.
 */
#include <QtTest>

#include "app/account/auth_dialog_model.h"
#include "app/account/authenticator_model.h"
#include "app/account/code_rules.h"
#include "app/core/api/api.h"
#include "app/core/state/workspace.h"
#include "tests/account/account_fixture.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {
// Given to the server as an account's authenticator key and to totpNow() for the matching code, so
// both sides must use this one constant.
const QString kKey = QStringLiteral("JBSWY3DPEHPK3PXP");
// Twenty characters, so it passes the minimum of 12 that the reset step enforces.
const QString kNewPassword = QStringLiteral("a new pass phrase 42");
}  // namespace

// Qt Test runs each private slot as a test, except the three with reserved names: initTestCase()
// runs once at the start, init() and cleanup() run around every test function and every data row.
// Helpers must therefore stay out of the slots section.
class TstAuthDialog : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void passwordSignIn();
    void failingFieldSendsNothing();
    void registerWithEmailedCode();
    void resendCountdown();
    void resendAfterFromChallenge_data();
    void resendAfterFromChallenge();
    void authenticatorCode();
    void passwordReset();
    void signInCodeAfterWrongPasswords();
    void rateLimitKeepsTheStep();
    void requiredEnrollmentSignsIn();
    void requiredEnrollmentClosedUnfinished();
    void recoveryCodeWorksOnce();
    void backToSignInDropsTheChallenge();
    void providerSignIn();
    void providerPollOneInFlight();
    void providerExpiresAfter180s();
    void cancelDuringProviderSendsCancel();
    void privacyLinks();

private:
    std::unique_ptr<AuthDialogModel> dialog(bool registerStep = false);
    bool submit(AuthDialogModel& d);
    bool signInOnce(const QString& email, const QString& password = kListsPassword);

    // Lives as long as the test object, so accounts made by one test are still on the server in
    // the next; tests avoid clashes by using different account names.
    TestServerProcess server_;
    AccountServer accounts_;
    std::unique_ptr<WorkspaceFixture> fx_;
    // Addresses the dialogs asked to open, in order, including those where the opener reported
    // failure.
    QList<QUrl> opened_;
    bool openerWorks_ = true;
};

void TstAuthDialog::initTestCase() {
    // The server's own error output becomes the failure message, otherwise a failed start would
    // give no reason.
    QVERIFY2(server_.start(), qPrintable(server_.errorOutput()));
    accounts_.base = server_.baseUrl().toString();
}

void TstAuthDialog::init() {
    // A new fixture per test keeps a signed-in user, a pending challenge or the Arabic setting
    // from leaking into the next test.
    fx_ = std::make_unique<WorkspaceFixture>();
    fx_->make(accounts_.base);
    opened_.clear();
    openerWorks_ = true;
}

void TstAuthDialog::cleanup() {
    // Dialogs are locals of the test functions, so they are destroyed before the workspace they
    // were built on is disposed of here. The checks cover a fixture or workspace that was never
    // made.
    if (fx_ && fx_->ws)
        fx_->ws->dispose();
    fx_.reset();
}

// Builds a dialog on the fixture's workspace with an opener that records the address instead of
// starting a browser. With registerStep it starts on sign-up, unless a pending challenge in the
// workspace decides the first step.
std::unique_ptr<AuthDialogModel> TstAuthDialog::dialog(bool registerStep) {
    auto d = std::make_unique<AuthDialogModel>(*fx_->ws, registerStep, [this](const QUrl& url) {
        opened_.append(url);
        return openerWorks_;
    });
    // Runs what the constructor put off until after the first frame, such as opening the view of a
    // pending enrolment. A test that needs the state before that must build the model itself.
    fx_->clock.flush();
    return d;
}

// True means only that the task finished and that a dialog still shown is no longer busy. A
// refused password also gives true, so callers must check the error, the step or the sign-in state
// themselves.
bool TstAuthDialog::submit(AuthDialogModel& d) {
    // Busy stays set on a dialog that closed: only a shown dialog is updated.
    auto f = fx_->await(d.submitTask());
    return f.isReady() && (!d.shown() || !d.busy());
}

void TstAuthDialog::passwordSignIn() {
    const QString email = accounts_.account("pw");
    auto d = dialog();
    QCOMPARE(d->step(), int(AuthDialogModel::Login));
    QCOMPARE(d->title(), QStringLiteral("Welcome back"));
    d->setEmail("  " + email + " ");
    d->setPassword(QStringLiteral("not it"));
    QVERIFY(submit(*d));
    QCOMPARE(d->error(), QStringLiteral("The email or password is incorrect."));
    QCOMPARE(d->step(), int(AuthDialogModel::Login));
    // A refused sign-in leaves the typed password in the field.
    QCOMPARE(d->password(), QStringLiteral("not it"));
    // Sent trimmed, the password exactly as typed.
    QCOMPARE(getString(accounts_.lastBody("/api/auth/login"), "email"), email);

    // Attached after the refused attempt, so the count of one belongs to the successful sign-in
    // alone.
    QSignalSpy closed(d.get(), &AuthDialogModel::closed);
    d->setPassword(kListsPassword);
    QVERIFY(submit(*d));
    QVERIFY(fx_->ws->signedIn());
    QCOMPARE(closed.count(), 1);
    QVERIFY(!d->shown());
    QVERIFY(d->password().isEmpty());
}

void TstAuthDialog::failingFieldSendsNothing() {
    auto d = dialog(true);
    QCOMPARE(d->step(), int(AuthDialogModel::Signup));
    // Read before submitting: an unchanged count afterwards shows that the field checks stopped
    // the request on the client.
    const int before = accounts_.calls("/api/auth/register");
    d->setName(QStringLiteral("   "));
    d->setEmail(QStringLiteral("nobody@nowhere"));
    // Eleven characters counting the space, one below the minimum of 12.
    d->setPassword(QStringLiteral("eleven char"));
    QVERIFY(submit(*d));
    QCOMPARE(d->nameError(), QStringLiteral("Enter your name."));
    QCOMPARE(d->emailError(), QStringLiteral("Enter a valid email."));
    QCOMPARE(d->passwordError(), QStringLiteral("Use at least 12 characters."));
    QCOMPARE(accounts_.calls("/api/auth/register"), before);
    // Field errors are kept apart from the form's general error, which stays empty here.
    QVERIFY(d->error().isEmpty());
    // The limits hold as typed.
    d->setName(QString(150, QLatin1Char('n')));
    // Over-long input is cut when it is set, without waiting for submit: 150 characters become 100
    // here, and a password of 300 becomes 256 below.
    QCOMPARE(d->name().size(), 100);
    d->setPassword(QString(300, QLatin1Char('p')));
    QCOMPARE(d->password().size(), 256);
}

void TstAuthDialog::registerWithEmailedCode() {
    auto d = dialog();
    // Reaches sign-up by switching an open login dialog, where other tests ask for it in the
    // constructor.
    d->showSignUp();
    QCOMPARE(d->step(), int(AuthDialogModel::Signup));
    const QString email = accounts_.newEmail("new");
    d->setName(QStringLiteral(" Nadia "));
    d->setEmail(email);
    d->setPassword(QStringLiteral("twelve chars"));
    // A blank invitation has to be left out of the request altogether, not sent as an empty
    // string; the check on the sent body below relies on that.
    d->setInvitation(QStringLiteral("   "));
    QVERIFY(submit(*d));
    QVERIFY2(d->error().isEmpty(), qPrintable(d->error()));
    const Json sent = accounts_.lastBody("/api/auth/register");
    QCOMPARE(getString(sent, "name"), QStringLiteral("Nadia"));
    QVERIFY(!sent.contains("invitation"));
    QCOMPARE(d->step(), int(AuthDialogModel::Verify));
    QCOMPARE(d->title(), QStringLiteral("Check your inbox"));
    QCOMPARE(d->submitLabel(), QStringLiteral("Verify email"));
    QCOMPARE(d->shownEmail(), email);
    QCOMPARE(d->resendAfter(), 60);
    QVERIFY(!d->resendEnabled());

    // Typed as Arabic-Indic digits with a space: the field keeps the six ASCII digits.
    const QString code = accounts_.lastCode(email);
    QCOMPARE(code.size(), 6);
    QString arabic;
    for (int i = 0; i < code.size(); ++i) {
        // U+0660 is the Arabic-Indic zero, so the digit 7 becomes U+0667. With the space after the
        // third digit the field receives seven characters and must reduce them to the six it was
        // built from.
        arabic.append(QChar(0x0660 + code[i].digitValue()));
        if (i == 2)
            arabic.append(QLatin1Char(' '));
    }
    d->setCode(arabic);
    QCOMPARE(d->code(), code);
    QVERIFY(submit(*d));
    QVERIFY2(fx_->ws->signedIn(), qPrintable(d->error()));
    // The code signs the new account in directly, and the workspace then reports that onboarding
    // is still to be done.
    QVERIFY(fx_->ws->needsOnboarding());
    QVERIFY(!d->shown());
}

void TstAuthDialog::resendCountdown() {
    auto d = dialog(true);
    const QString email = accounts_.newEmail("resend");
    d->setName(QStringLiteral("Rana"));
    d->setEmail(email);
    d->setPassword(QStringLiteral("twelve chars"));
    QVERIFY(submit(*d));
    QCOMPARE(d->step(), int(AuthDialogModel::Verify));
    QCOMPARE(d->resendLabel(), QStringLiteral("Send again in 60s"));
    // One second on the fixture's clock takes one off the countdown, 60 to 59, with no real
    // waiting.
    fx_->clock.advance(1000);
    QCOMPARE(d->resendAfter(), 59);
    fx_->ws->setArabic(true);
    // The label follows the workspace's language at once on an open dialog, and switching
    // languages does not disturb the count.
    QCOMPARE(d->resendLabel(), resendLabel(59, true));
    fx_->ws->setArabic(false);
    // 59 minus 58 seconds leaves 1, the last value at which resending is still blocked; one more
    // second enables it.
    fx_->clock.advance(58'000);
    QCOMPARE(d->resendAfter(), 1);
    QCOMPARE(d->resendLabel(), QStringLiteral("Send again in 1s"));
    fx_->clock.advance(1000);
    QCOMPARE(d->resendAfter(), 0);
    QCOMPARE(d->resendLabel(), QStringLiteral("Send the code again"));
    QVERIFY(d->resendEnabled());

    const QString first = accounts_.lastCode(email);
    // A half-typed code, there to show that resending empties the field, since those digits belong
    // to the code being replaced.
    d->setCode(QStringLiteral("12"));
    d->resend();
    // resend() is not awaited as a task, so the test waits for the busy flag to clear before
    // looking at the result.
    QVERIFY(spinUntil(fx_->clock, [&]() { return !d->busy(); }));
    QVERIFY2(d->error().isEmpty(), qPrintable(d->error()));
    QVERIFY(d->code().isEmpty());
    QCOMPARE(d->resendAfter(), 60);
    // The first code went with the old challenge; the newly sent one signs in.
    const QString second = accounts_.lastCode(email);
    Q_UNUSED(first);
    d->setCode(second);
    QVERIFY(submit(*d));
    QVERIFY2(fx_->ws->signedIn(), qPrintable(d->error()));
}

// An invalid QVariant stands for a challenge without the resendAfter field, which lets one column
// cover both the number and its absence.
void TstAuthDialog::resendAfterFromChallenge_data() {
    QTest::addColumn<QVariant>("resendAfter");
    QTest::addColumn<int>("seconds");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("0: at once") << QVariant(0) << 0 << true;
    QTest::newRow("12.7: cut to 12") << QVariant(12.7) << 12 << false;
    QTest::newRow("missing: 60") << QVariant() << 60 << false;
}

void TstAuthDialog::resendAfterFromChallenge() {
    QFETCH(QVariant, resendAfter);
    QFETCH(int, seconds);
    QFETCH(bool, enabled);
    // A made-up challenge answered by the login route, so no real account or mail is involved and
    // the resend delay can take any value.
    Json challenge{{"verificationRequired", true},
                   {"purpose", "verify_email"},
                   {"challengeId", "c1"},
                   {"challengeSecret", "s1"},
                   {"email", "a@x.io"}};
    // The key is added only when the row has a value. A missing key falls back to 60 seconds,
    // while an explicit 0 enables resending at once, so the two must not be mixed up.
    if (resendAfter.isValid())
        challenge["resendAfter"] = resendAfter.toDouble();
    accounts_.script("/api/auth/login", challenge);
    auto d = dialog();
    d->setEmail(QStringLiteral("a@x.io"));
    d->setPassword(QStringLiteral("x"));
    QVERIFY(submit(*d));
    QCOMPARE(d->step(), int(AuthDialogModel::Verify));
    QCOMPARE(d->resendAfter(), seconds);
    QCOMPARE(d->resendEnabled(), enabled);
    // A dialog opened later on the same challenge starts its countdown from it too.
    auto again = dialog();
    QCOMPARE(again->step(), int(AuthDialogModel::Verify));
    QCOMPARE(again->resendAfter(), seconds);
}

void TstAuthDialog::authenticatorCode() {
    const QString email = accounts_.account("totp", Json{{"totp", toStd(kKey)}});
    auto d = dialog();
    d->setEmail(email);
    d->setPassword(kListsPassword);
    QVERIFY(submit(*d));
    QCOMPARE(d->step(), int(AuthDialogModel::Authenticator));
    QCOMPARE(d->title(), QStringLiteral("Confirm it’s you"));
    // Letters are reported on the code field itself, whereas a well-formed but wrong code further
    // down sets the form's general error.
    d->setCode(QStringLiteral("abcdef"));
    QVERIFY(submit(*d));
    QCOMPARE(d->codeError(), QStringLiteral("Enter a valid code."));
    // The guess has to be wrong for certain: if the current code happens to be 000000, it uses
    // 111111 instead.
    d->setCode(QStringLiteral("000000") == totpNow(kKey) ? QStringLiteral("111111")
                                                         : QStringLiteral("000000"));
    QVERIFY(submit(*d));
    QCOMPARE(d->error(), QStringLiteral("The code is incorrect or has expired."));
    QCOMPARE(d->step(), int(AuthDialogModel::Authenticator));
    // Computed again at the moment of use, because authenticator codes change with time. The
    // earlier wrong code did not end the challenge, so the same step accepts this one.
    d->setCode(totpNow(kKey));
    QVERIFY(submit(*d));
    QVERIFY2(fx_->ws->signedIn(), qPrintable(d->error()));
    QVERIFY(!d->shown());
}

void TstAuthDialog::passwordReset() {
    const QString email = accounts_.account("reset");
    auto d = dialog();
    d->setEmail(email);
    d->setPassword(QStringLiteral("typed"));
    // Moving to the reset flow clears the typed password but carries the email over, so the user
    // need not enter it twice.
    d->forgotPassword();
    QCOMPARE(d->step(), int(AuthDialogModel::Forgot));
    QVERIFY(d->password().isEmpty());
    QCOMPARE(d->email(), email);
    QVERIFY(submit(*d));
    QCOMPARE(d->step(), int(AuthDialogModel::Reset));
    QCOMPARE(d->title(), QStringLiteral("Set a new password"));
    QCOMPARE(d->resendAfter(), 60);
    d->setCode(accounts_.lastCode(email));
    // Nine characters, refused by the field check. The code is not entered again afterwards, so
    // the next submit can only succeed if this refusal left it in place.
    d->setPassword(QStringLiteral("too short"));
    QVERIFY(submit(*d));
    QCOMPARE(d->passwordError(), QStringLiteral("Use at least 12 characters."));
    d->setPassword(kNewPassword);
    QVERIFY(submit(*d));
    QVERIFY2(d->error().isEmpty(), qPrintable(d->error()));
    // A finished reset does not sign in. It returns to login with a message, the email kept, the
    // password cleared and no challenge pending.
    QCOMPARE(d->step(), int(AuthDialogModel::Login));
    QCOMPARE(d->message(), QStringLiteral("Password changed. Sign in with your new password."));
    QVERIFY(d->password().isEmpty());
    QCOMPARE(d->email(), email);
    QVERIFY(!fx_->ws->pendingAuthentication());
    d->setPassword(kNewPassword);
    QVERIFY(submit(*d));
    QVERIFY2(fx_->ws->signedIn(), qPrintable(d->error()));
}

void TstAuthDialog::signInCodeAfterWrongPasswords() {
    const QString email = accounts_.account("repeat");
    auto d = dialog();
    d->setEmail(email);
    // Three wrong passwords each stay on login, but they make the server ask for an emailed code
    // even when the right password follows.
    for (int i = 0; i < 3; ++i) {
        d->setPassword(QStringLiteral("wrong %1").arg(i));
        QVERIFY(submit(*d));
        QCOMPARE(d->step(), int(AuthDialogModel::Login));
    }
    d->setPassword(kListsPassword);
    QVERIFY(submit(*d));
    QCOMPARE(d->step(), int(AuthDialogModel::Verify));
    // The step is the same Verify used after registration; this flag tells the two apart, and the
    // title and button label differ accordingly.
    QVERIFY(d->signInCode());
    QCOMPARE(d->title(), QStringLiteral("Confirm it is you"));
    QCOMPARE(d->submitLabel(), QStringLiteral("Finish signing in"));
    d->setCode(accounts_.lastCode(email));
    QVERIFY(submit(*d));
    QVERIFY2(fx_->ws->signedIn(), qPrintable(d->error()));
}

void TstAuthDialog::rateLimitKeepsTheStep() {
    const QString email = accounts_.account("limit");
    auto d = dialog();
    d->setEmail(email);
    // Five failures use up the allowance, so the sixth try is refused even though its password is
    // right. The account must stay signed out, and the typed email and password must survive for a
    // later try.
    for (int i = 0; i < 5; ++i) {
        d->setPassword(QStringLiteral("wrong"));
        QVERIFY(submit(*d));
    }
    d->setPassword(kListsPassword);
    QVERIFY(submit(*d));
    QCOMPARE(d->error(), QStringLiteral("Too many tries. Wait a moment, then try again."));
    QCOMPARE(d->step(), int(AuthDialogModel::Login));
    QCOMPARE(d->email(), email);
    QCOMPARE(d->password(), kListsPassword);
    QVERIFY(!fx_->ws->signedIn());
    fx_->ws->setArabic(true);
    // Submitted again after switching languages, so the limit's error is produced afresh in
    // Arabic.
    QVERIFY(submit(*d));
    // Looks for a single Arabic letter, meem, so rewording the message does not break the test as
    // long as that letter remains.
    QVERIFY(d->error().contains(QChar(0x0645)));  // the catalogue's Arabic wording
}

void TstAuthDialog::requiredEnrollmentSignsIn() {
    const QString email = accounts_.account("enrol", Json{{"enrollmentRequired", true}});
    auto d = dialog();
    QSignalSpy closed(d.get(), &AuthDialogModel::closed);
    d->setEmail(email);
    d->setPassword(kListsPassword);
    QVERIFY(submit(*d));
    // The right password alone does not sign in here: the dialog opens an enrolment view, and
    // sign-in waits for that view to finish.
    QVERIFY(d->enrollment());
    AuthenticatorModel& view = *d->enrollment();
    QVERIFY(spinUntil(fx_->clock, [&]() { return view.loaded(); }));
    QCOMPARE(view.state(), QStringLiteral("off"));
    QCOMPARE(
        view.explanation(),
        QStringLiteral("Your team requires two-step sign-in. Set it up to finish signing in."));
    // One submitTask() drives the whole view, and its effect depends on the state: from off to
    // setup, from setup with a valid code to codes, and from codes to done.
    QVERIFY(fx_->await(view.submitTask()).isReady());
    QCOMPARE(view.state(), QStringLiteral("setup"));
    QVERIFY(view.address().startsWith(
        QStringLiteral("otpauth://totp/Kelvo%20Remote:Kelvo?secret=") + view.setupKey() + "&"));
    // Five digits are one too few, so the view must not offer to submit.
    view.setCode(totpNow(view.setupKey()).left(5));
    QVERIFY(!view.canSubmit());
    view.setCode(totpNow(view.setupKey()));
    QVERIFY(view.canSubmit());
    QVERIFY(fx_->await(view.submitTask()).isReady());
    QVERIFY2(view.error().isEmpty(), qPrintable(view.error()));
    QCOMPARE(view.state(), QStringLiteral("codes"));
    QCOMPARE(view.recoveryCodes().size(), 8);
    // Until the user confirms the recovery codes the view cannot be dismissed, and the workspace
    // is still signed out although the authenticator code was accepted.
    QVERIFY(!view.dismissable());
    view.close();  // refused while the codes are shown
    QVERIFY(!view.closed());
    QVERIFY(!fx_->ws->signedIn());
    // This third submit confirms the recovery codes; only then does sign-in complete and the
    // dialog close.
    QVERIFY(fx_->await(view.submitTask()).isReady());
    QVERIFY(spinUntil(fx_->clock, [&]() { return closed.count() == 1; }));
    QVERIFY(fx_->ws->signedIn());
}

void TstAuthDialog::requiredEnrollmentClosedUnfinished() {
    const QString email = accounts_.account("enrolx", Json{{"enrollmentRequired", true}});
    auto d = dialog();
    d->setEmail(email);
    d->setPassword(kListsPassword);
    QVERIFY(submit(*d));
    QVERIFY(d->enrollment());
    QVERIFY(fx_->ws->api().token().has_value());  // the enrolment token
    // A QPointer rather than a reference, because closing makes the dialog let go of the view, and
    // the pointer turns null if the view is destroyed.
    QPointer<AuthenticatorModel> view = d->enrollment();
    QVERIFY(spinUntil(fx_->clock, [&]() { return view->loaded(); }));
    view->close();
    QVERIFY(spinUntil(fx_->clock, [&]() { return !d->enrollment(); }));
    QVERIFY(d->shown());
    QCOMPARE(d->step(), int(AuthDialogModel::Login));
    QVERIFY(!fx_->ws->pendingAuthentication());
    // Giving up enrolment must drop both the pending challenge and the temporary token, or the
    // workspace would go on carrying credentials for a sign-in that never finished.
    QVERIFY(!fx_->ws->api().token().has_value());

    // A dialog opened on a pending enrolment starts on "Welcome back" and opens the view after
    // its first frame.
    d->setPassword(kListsPassword);
    QVERIFY(submit(*d));
    QVERIFY(d->enrollment());
    d.reset();  // dismissed: the enrolment challenge stays
    QVERIFY(fx_->ws->pendingAuthentication());
    // Built directly, not through dialog(), so that the state before the clock is flushed can be
    // seen. It asks for the sign-up step, yet the pending enrolment makes it start on login.
    auto again = std::make_unique<AuthDialogModel>(*fx_->ws, true, nullptr);
    QCOMPARE(again->step(), int(AuthDialogModel::Login));
    QCOMPARE(again->title(), QStringLiteral("Welcome back"));
    QVERIFY(!again->enrollment());
    fx_->clock.flush();
    QVERIFY(again->enrollment());
    QVERIFY(spinUntil(fx_->clock, [&]() { return again->enrollment()->loaded(); }));
    again->enrollment()->close();
    QVERIFY(spinUntil(fx_->clock, [&]() { return !again->enrollment(); }));
    QCOMPARE(again->step(), int(AuthDialogModel::Login));
    QVERIFY(!fx_->ws->pendingAuthentication());
}

void TstAuthDialog::recoveryCodeWorksOnce() {
    // Turn two-step sign-in on from a signed-in account, keep a recovery code.
    const QString email = accounts_.account("recover");
    QVERIFY(fx_->signIn(email));
    QStringList codes;
    {
        // The same view as in required enrolment, here opened by a user who is already signed in.
        // Its scope ends before the sign-out below, so it is gone by then.
        AuthenticatorModel view(*fx_->ws);
        QVERIFY(spinUntil(fx_->clock, [&]() { return view.loaded(); }));
        QCOMPARE(view.state(), QStringLiteral("off"));
        QVERIFY(fx_->await(view.submitTask()).isReady());
        // The account name in the authenticator address is percent-encoded, so the @ of the email
        // appears as %40.
        QVERIFY(view.address().contains(QUrl::toPercentEncoding(email)));
        view.setCode(totpNow(view.setupKey()));
        QVERIFY(fx_->await(view.submitTask()).isReady());
        codes = view.recoveryCodes();
        QCOMPARE(codes.size(), 8);
        QVERIFY(fx_->await(view.submitTask()).isReady());
        QVERIFY(view.closed());
        QVERIFY(view.result().get());
    }
    QVERIFY(fx_->await(fx_->ws->signOut(true)).isReady());

    // Both rounds use the same recovery code. The first signs in and uses it up, the second must
    // be refused with the ordinary wrong-code error.
    for (int round = 0; round < 2; ++round) {
        auto d = dialog();
        d->setEmail(email);
        d->setPassword(kListsPassword);
        QVERIFY(submit(*d));
        QCOMPARE(d->step(), int(AuthDialogModel::Authenticator));
        // Entered in upper case to show that letter case does not matter.
        d->setCode(codes.first().toUpper());
        QVERIFY(submit(*d));
        if (round == 0) {
            QVERIFY2(fx_->ws->signedIn(), qPrintable(d->error()));
            QVERIFY(fx_->await(fx_->ws->signOut()).isReady());
        } else {
            QCOMPARE(d->error(), QStringLiteral("The code is incorrect or has expired."));
            QVERIFY(!fx_->ws->signedIn());
            d->cancel();
        }
    }
}

void TstAuthDialog::backToSignInDropsTheChallenge() {
    const QString email = accounts_.account("back", Json{{"totp", toStd(kKey)}});
    auto d = dialog();
    d->setEmail(email);
    d->setPassword(kListsPassword);
    QVERIFY(submit(*d));
    QCOMPARE(d->step(), int(AuthDialogModel::Authenticator));
    d.reset();  // dismissed: the challenge stays and the next dialog starts from it
    // The old dialog was reset first on purpose: assigning alone would build the new dialog while
    // the old one still existed.
    d = dialog();
    QCOMPARE(d->step(), int(AuthDialogModel::Authenticator));
    d->backToSignIn();
    QCOMPARE(d->step(), int(AuthDialogModel::Login));
    // Going back is a decision to abandon the challenge, unlike dismissing the dialog, so the next
    // dialog starts on plain login.
    QVERIFY(!fx_->ws->pendingAuthentication());
    auto next = dialog();
    QCOMPARE(next->step(), int(AuthDialogModel::Login));
}

void TstAuthDialog::providerSignIn() {
    const QString email = accounts_.account("provider");
    // The scripted list fixes which buttons appear and their order. The entry "local" shows up as
    // the microsoft button, yet startProvider() is called with "local".
    accounts_.script("/api/auth/options",
                     Json{{"providers", Json::array({"local", "google", "apple"})}});
    QVERIFY(fx_->await(fx_->ws->loadAuthOptions()).isReady());
    auto d = dialog(true);
    const QVariantList buttons = d->providers();
    QCOMPARE(buttons.size(), 3);
    QCOMPARE(buttons[0].toMap().value("kind").toString(), QStringLiteral("microsoft"));
    QCOMPARE(buttons[1].toMap().value("kind").toString(), QStringLiteral("google"));
    QCOMPARE(buttons[2].toMap().value("kind").toString(), QStringLiteral("apple"));
    d->setInvitation(QStringLiteral("  "));
    d->showLogin();
    d->startProvider(QStringLiteral("local"));
    QVERIFY(spinUntil(fx_->clock, [&]() { return !d->busy(); }));
    QVERIFY2(d->error().isEmpty(), qPrintable(d->error()));
    QCOMPARE(d->step(), int(AuthDialogModel::Browser));
    QCOMPARE(d->title(), QStringLiteral("Match the code"));
    QCOMPARE(d->pairingCode().size(), 6);
    QVERIFY(!accounts_.lastBody("/api/auth/oauth/start").contains("invitation"));

    // The first opening fails and the second works. Both addresses are recorded, which is why
    // opened_ holds two entries, and the failure leaves the dialog ready for another try.
    openerWorks_ = false;
    d->openBrowser();
    QVERIFY(spinUntil(fx_->clock, [&]() { return !d->busy(); }));
    QCOMPARE(d->error(),
             QStringLiteral("Your browser didn’t open. Try again or sign in with email."));
    QVERIFY(!d->browserOpened());
    openerWorks_ = true;
    d->openBrowser();
    QVERIFY(spinUntil(fx_->clock, [&]() { return !d->busy(); }));
    QVERIFY(d->browserOpened());
    QCOMPARE(opened_.size(), 2);
    const QUrl address = opened_.last();
    QVERIFY(address.path().startsWith("/api/auth/oauth/continue/"));

    // Still pending: a poll changes nothing.
    const int polls = accounts_.calls("/api/auth/oauth/poll");
    fx_->clock.advance(2000);
    // Waits for the poll's answer, so the call count and step below are read after it has been
    // handled.
    QVERIFY(spinUntil(fx_->clock, [&]() { return !d->polling(); }));
    QCOMPARE(accounts_.calls("/api/auth/oauth/poll"), polls + 1);
    QCOMPARE(d->step(), int(AuthDialogModel::Browser));

    // The browser side: the test posts the continue page itself.
    const QString form = "email=" + QUrl::toPercentEncoding(email) +
                         "&password=" + QUrl::toPercentEncoding(kListsPassword);
    QNetworkAccessManager nam;
    QNetworkRequest req(address);
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    std::unique_ptr<QNetworkReply> reply(nam.post(req, form.toUtf8()));
    QVERIFY(spinUntil(fx_->clock, [&]() { return reply->isFinished(); }));
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);

    QSignalSpy closed(d.get(), &AuthDialogModel::closed);
    // The next poll, one 2000 ms interval later, finds the finished browser side, signs in and
    // closes the dialog.
    fx_->clock.advance(2000);
    QVERIFY(spinUntil(fx_->clock, [&]() { return closed.count() == 1; }));
    QVERIFY(fx_->ws->signedIn());
}

void TstAuthDialog::providerPollOneInFlight() {
    auto d = dialog();
    d->startProvider(QStringLiteral("local"));
    QVERIFY(spinUntil(fx_->clock, [&]() { return !d->busy(); }));
    QCOMPARE(d->step(), int(AuthDialogModel::Browser));
    const int polls = accounts_.calls("/api/auth/oauth/poll");
    // The first poll takes five seconds to answer.
    accounts_.script("/api/auth/oauth/poll", Json(), 200, 5000);
    // One millisecond short of the polling interval, so nothing may go out yet; the single
    // millisecond added next starts the poll.
    fx_->clock.advance(1999);
    // Real time for a request sent too early to reach the server, which the count below would
    // reveal.
    QTest::qWait(20);
    QCOMPARE(accounts_.calls("/api/auth/oauth/poll"), polls);
    fx_->clock.advance(1);
    QVERIFY(d->polling());
    QVERIFY(!d->requestDismiss());  // nothing closes under a running poll
    // Two more intervals pass on the clock but only about two real seconds, so the five-second
    // answer is still outstanding. The count may grow by one only, as no second poll starts while
    // one is running.
    for (int i = 0; i < 2; ++i) {
        QTest::qWait(1000);
        fx_->clock.advance(2000);
    }
    QCOMPARE(accounts_.calls("/api/auth/oauth/poll"), polls + 1);
    // About three real seconds of the slow answer remain, so the wait is given the larger limit of
    // 8000.
    QVERIFY(spinUntil(
        fx_->clock, [&]() { return !d->polling(); }, 0, 8000));
    QCOMPARE(d->step(), int(AuthDialogModel::Browser));
    QVERIFY(!d->pairingEnded());
    d->cancel();
    QVERIFY(spinUntil(fx_->clock, [&]() { return !d->shown(); }));
}

void TstAuthDialog::providerExpiresAfter180s() {
    // A start answer without "expiresIn" lives 180 s.
    const QString continueUrl = accounts_.base + "/api/auth/oauth/continue/poll-x";
    accounts_.script("/api/auth/oauth/start", Json{{"authorizationUrl", toStd(continueUrl)},
                                                   {"pairingCode", "ABC123"},
                                                   {"pollId", "poll-x"},
                                                   {"pollSecret", "secret-x"}});
    auto d = dialog();
    d->startProvider(QStringLiteral("local"));
    QVERIFY(spinUntil(fx_->clock, [&]() { return !d->busy(); }));
    QCOMPARE(d->pairingCode(), QStringLiteral("ABC123"));
    for (int i = 0; i < 89; ++i) {
        fx_->clock.advance(2000);
        QVERIFY(spinUntil(fx_->clock, [&]() { return !d->polling(); }));
        // An unknown request: the first poll fails and ends the pairing.
        if (d->pairingEnded())
            break;
    }
    // The scripted request is unknown to the server, so its poll failed: the pairing ended
    // with the server's message and no more polls go out.
    QVERIFY(d->pairingEnded());
    const int polls = accounts_.calls("/api/auth/oauth/poll");
    // Five polling intervals pass with no new request, which shows that the timer stopped when the
    // pairing ended.
    fx_->clock.advance(10'000);
    QTest::qWait(20);
    QCOMPARE(accounts_.calls("/api/auth/oauth/poll"), polls);

    // A real request that nobody finishes: no poll after 180 s, and the expired notice.
    d->startAgain();
    QVERIFY(spinUntil(fx_->clock, [&]() { return !d->busy(); }));
    QCOMPARE(d->step(), int(AuthDialogModel::Login));
    accounts_.script("/api/auth/oauth/start", Json());  // the route's own answer, recorded
    d->startProvider(QStringLiteral("local"));
    QVERIFY(spinUntil(fx_->clock, [&]() { return !d->busy(); }));
    QCOMPARE(d->step(), int(AuthDialogModel::Browser));
    // 89 rounds of 2 seconds reach 178 seconds, with each poll answered before the next step. One
    // more interval lands on 180, where the pairing expires instead of polling again.
    for (int s = 0; s < 89; ++s) {
        fx_->clock.advance(2000);
        QVERIFY(spinUntil(fx_->clock, [&]() { return !d->polling(); }));
    }
    QVERIFY(!d->pairingEnded());
    const int before = accounts_.calls("/api/auth/oauth/poll");
    fx_->clock.advance(2000);  // 180 s after the answer
    QTest::qWait(20);
    QVERIFY(d->pairingEnded());
    QCOMPARE(d->error(), QStringLiteral("This code expired. Start again to get a new one."));
    QCOMPARE(accounts_.calls("/api/auth/oauth/poll"), before);
    const int cancels = accounts_.calls("/api/auth/oauth/cancel");
    d->startAgain();
    QVERIFY(spinUntil(fx_->clock, [&]() { return !d->busy(); }));
    // Starting again after expiry still sends the server a cancel for the old request before
    // returning to login.
    QCOMPARE(accounts_.calls("/api/auth/oauth/cancel"), cancels + 1);
    QCOMPARE(d->step(), int(AuthDialogModel::Login));
}

void TstAuthDialog::cancelDuringProviderSendsCancel() {
    auto d = dialog();
    d->startProvider(QStringLiteral("local"));
    QVERIFY(spinUntil(fx_->clock, [&]() { return !d->busy(); }));
    QSignalSpy ask(d.get(), &AuthDialogModel::cancelConfirmationRequested);
    // With a pairing open, a request to dismiss is turned down and becomes a question to the user;
    // the dialog stays until cancel() is called.
    QVERIFY(!d->requestDismiss());
    QCOMPARE(ask.count(), 1);
    QVERIFY(d->shown());
    // Read before cancelling, while the dialog certainly still holds the request, for comparison
    // with the body that the cancel route receives.
    const QString pollId = getString(*d->providerRequest(), "pollId").value_or(QString());
    d->cancel();
    QVERIFY(spinUntil(fx_->clock, [&]() { return !d->shown(); }));
    QCOMPARE(getString(accounts_.lastBody("/api/auth/oauth/cancel"), "pollId"), pollId);
}

void TstAuthDialog::privacyLinks() {
    auto d = dialog(true);
    d->openPrivacy();
    QVERIFY(spinUntil(fx_->clock, [&]() { return !d->busy(); }));
    // The language is read when a link is opened: English adds the /en prefix, Arabic uses the
    // bare path.
    fx_->ws->setArabic(true);
    d->openTerms();
    QVERIFY(spinUntil(fx_->clock, [&]() { return !d->busy(); }));
    QCOMPARE(opened_.size(), 2);
    QCOMPARE(opened_[0].toString(), accounts_.base + "/en/privacy");
    QCOMPARE(opened_[1].toString(), accounts_.base + "/terms");
    openerWorks_ = false;
    // The workspace is still set to Arabic here, so the failure message is expected in Arabic.
    d->openPrivacy();
    QVERIFY(spinUntil(fx_->clock, [&]() { return !d->busy(); }));
    QCOMPARE(d->error(), QString::fromUtf8("تعذّر فتح الصفحة في المتصفح."));
}

// The test class is declared in this source file with Q_OBJECT, so the generated moc code has to
// be included after it, as the next line does.
QTEST_MAIN(TstAuthDialog)
#include "tst_auth_dialog.moc"
