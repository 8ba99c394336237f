/*
 * Runs the sign-in dialog as one step at a time: login, sign-up, code entry, password reset, and
 * the wait for an identity provider in the browser. Submitting, resending, and starting or leaving
 * a provider run inside perform, which admits one action at a time and turns exceptions into
 * error_. After a successful sign-in request, afterAuthentication reads the workspace's challenge
 * and user to pick the next step, the set-up view or closing. shown_ turns false on closing;
 * coroutines test it and a guarded pointer after a wait, because the dialog or the whole object
 * may be gone.
 */
#include "app/account/auth_dialog_model.h"

#include "app/account/authenticator_model.h"
#include "app/account/code_rules.h"
#include "app/core/api/api.h"
#include "app/core/l10n/l10n.h"
#include "app/core/labels/error_text.h"
#include "app/core/state/workspace.h"
#include "toolkit/errors.h"

namespace kelvo::app {
namespace {

constexpr qint64 kPollIntervalMs = 2000;
constexpr qint64 kDefaultExpirySeconds = 180;

bool isTrue(const std::optional<Json>& object, std::string_view key) {
    // No challenge, no such key and no boolean reading all count as false, so callers need no test
    // of their own.
    return object && getBool(*object, key).value_or(false);
}

QString purposeOf(const std::optional<Json>& challenge) {
    return challenge ? getString(*challenge, "purpose").value_or(QString()) : QString();
}

}  // namespace

AuthDialogModel::AuthDialogModel(Workspace& workspace, bool registerStep, UrlOpener openUrl,
                                 QObject* parent)
    : QObject(parent), ws_(workspace), clock_(workspace.clock()), openUrl_(std::move(openUrl)) {
    // Titles, the shown address and the language are read from the workspace on demand, so its
    // changes are passed on as changes of this model.
    connect(&ws_, &Workspace::changed, this, &AuthDialogModel::changed);
    ws_.clearStartupError();
    const auto& pending = ws_.pendingAuthentication();
    step_ = startStep(pending, registerStep);
    if (isTrue(pending, "enrollmentRequired")) {
        // The set-up view opens over the dialog once it is on screen.
        firstFrame_ = clock_.singleShot(0, [this]() {
            if (shown_)
                requiredEnrollment();
        });
    }
    // A dialog opened on a challenge that already waits begins its countdown here, since no
    // request of its own would start one.
    if (step_ == Verify || step_ == Reset)
        startCountdown();
    if (ws_.authOptions().empty())
        ws_.loadAuthOptions();
}

AuthDialogModel::~AuthDialogModel() {
    shown_ = false;
}

AuthDialogModel::Step AuthDialogModel::startStep(const std::optional<Json>& challenge,
                                                 bool registerStep) {
    if (!challenge)
        return registerStep ? Signup : Login;
    // Enrollment is tested before the purpose, so a challenge carrying both marks stays on Login,
    // beneath the set-up view.
    if (isTrue(challenge, "enrollmentRequired"))
        return Login;
    const QString purpose = purposeOf(challenge);
    if (purpose == QLatin1String("reset_password"))
        return Reset;
    // An authenticator challenge is known by either mark: an answer that says "mfaRequired"
    // without the purpose must not send its code as an e-mailed one.
    if (purpose == QLatin1String("authenticator") || isTrue(challenge, "mfaRequired"))
        return Authenticator;
    // Every other purpose lands here, a missing one included; "signin_code" differs only in the
    // title and the button text.
    return Verify;
}

bool AuthDialogModel::alive() const {
    return shown_;
}

// --- fields ---

void AuthDialogModel::setEmail(const QString& text) {
    // The text is cut to its limit before the comparison, so input beyond the limit emits nothing.
    // An edit clears this field's own error and leaves the others standing.
    const QString cut = text.left(field_limit::kEmail);
    if (cut == email_)
        return;
    email_ = cut;
    emailError_.clear();
    emit changed();
}

void AuthDialogModel::setPassword(const QString& text) {
    const QString cut = text.left(field_limit::kPassword);
    if (cut == password_)
        return;
    password_ = cut;
    passwordError_.clear();
    emit changed();
}

void AuthDialogModel::setName(const QString& text) {
    const QString cut = text.left(field_limit::kName);
    if (cut == name_)
        return;
    name_ = cut;
    nameError_.clear();
    emit changed();
}

void AuthDialogModel::setInvitation(const QString& text) {
    const QString cut = text.left(field_limit::kTeamCode);
    if (cut == invitation_)
        return;
    invitation_ = cut;
    emit changed();
}

void AuthDialogModel::setCode(const QString& text) {
    // The filter follows the current step, which is one reason why change() empties the code: text
    // kept for one kind of code may not suit the other.
    const QString kept = step_ == Verify || step_ == Reset
                             ? emailCodeInput(text)
                             : text.left(field_limit::kAuthenticatorCode);
    // Emitted even when the kept text is unchanged, so the field drops what was filtered out.
    code_ = kept;
    codeError_.clear();
    emit changed();
}

// --- texts ---

bool AuthDialogModel::signInCode() const {
    return purposeOf(ws_.pendingAuthentication()) == QLatin1String("signin_code");
}

QString AuthDialogModel::title() const {
    const AppLocalizations& l = l10nFor(ws_.arabic());
    switch (step_) {
        case Login:
            return l.authWelcomeBack();
        case Signup:
            return l.authCreateAnAccount();
        case Verify:
            return signInCode() ? l.authConfirmItIsYou() : l.authCheckInbox();
        case Authenticator:
            return l.authConfirmItsYou();
        case Forgot:
            return l.authForgotTitle();
        case Reset:
            return l.authSetNewPassword();
        case Browser:
            return l.authMatchCode();
    }
    return {};
}

QString AuthDialogModel::subtitle() const {
    const AppLocalizations& l = l10nFor(ws_.arabic());
    if (step_ == Signup)
        return l.authSignUpSubtitle();
    if (step_ == Browser)
        return l.authBrowserSubtitle();
    return {};
}

QString AuthDialogModel::submitLabel() const {
    const AppLocalizations& l = l10nFor(ws_.arabic());
    if (busy_)
        return l.authPleaseWait();
    switch (step_) {
        case Login:
            return l.signIn();
        case Signup:
            return l.authCreateAccount();
        case Verify:
            return signInCode() ? l.authFinishSigningIn() : l.authVerifyEmail();
        case Authenticator:
            return l.confirm();
        case Forgot:
            return l.authSendCode();
        case Reset:
            return l.authSavePassword();
        case Browser:
            return {};
    }
    return {};
}

QString AuthDialogModel::shownEmail() const {
    // The challenge's address comes first, because a dialog reopened on a waiting challenge starts
    // with an empty e-mail field.
    const auto& pending = ws_.pendingAuthentication();
    if (pending)
        if (const auto e = getString(*pending, "email"))
            return *e;
    return email_;
}

QString AuthDialogModel::resendLabel() const {
    return app::resendLabel(resendAfter_, ws_.arabic());
}

QVariantList AuthDialogModel::providers() const {
    QVariantList list;
    for (const ProviderButton& b : providerButtons(ws_.authOptions()))
        list.append(
            QVariantMap{{QStringLiteral("kind"), b.kind}, {QStringLiteral("name"), b.name}});
    return list;
}

QString AuthDialogModel::pairingCode() const {
    return providerRequest_ ? getString(*providerRequest_, "pairingCode").value_or(QString())
                            : QString();
}

bool AuthDialogModel::browserReturn() const {
    return isTrue(providerRequest_, "browserReturn");
}

// --- the one guarded step ---

QCoro::Task<> AuthDialogModel::perform(std::function<QCoro::Task<>()> action) {
    // An action started while another runs is dropped, not queued.
    if (busy_)
        co_return;
    QPointer<AuthDialogModel> self(this);
    busy_ = true;
    error_.clear();
    message_.clear();
    emit changed();
    try {
        co_await action();
    } catch (...) {
        // The guarded pointer is tested first: the object may have been destroyed during the
        // action, and then neither error_ nor ws_ can be touched.
        if (self && shown_)
            error_ = errorText(std::current_exception(), ws_.arabic());
    }
    // busy_ is released after success and failure alike, but not once the dialog has closed, where
    // it no longer matters.
    if (self && shown_) {
        busy_ = false;
        emit changed();
    }
}

// Wipes the messages, the code and the field errors, so a message meant for the new step must be
// set after this call. E-mail, name and password survive, which lets them carry over between login
// and sign-up; callers that want the password gone clear it themselves.
void AuthDialogModel::change(Step step) {
    step_ = step;
    error_.clear();
    message_.clear();
    code_.clear();
    nameError_.clear();
    emailError_.clear();
    passwordError_.clear();
    codeError_.clear();
    emit changed();
}

bool AuthDialogModel::validate() {
    const bool arabic = ws_.arabic();
    nameError_.clear();
    emailError_.clear();
    passwordError_.clear();
    codeError_.clear();
    // The cases fall through on purpose: sign-up checks the name and then the login fields, and
    // reset checks the new password and then the code. The flag given to passwordProblem is true
    // for Login alone.
    switch (step_) {
        case Signup:
            nameError_ = nameProblem(name_, arabic);
            [[fallthrough]];
        case Login:
            emailError_ = emailProblem(email_, arabic);
            passwordError_ = passwordProblem(password_, step_ == Login, arabic);
            break;
        case Forgot:
            emailError_ = emailProblem(email_, arabic);
            break;
        case Reset:
            passwordError_ = passwordProblem(password_, false, arabic);
            [[fallthrough]];
        case Verify:
            codeError_ = emailCodeProblem(code_, arabic);
            break;
        case Authenticator:
            codeError_ = authenticatorCodeProblem(code_, arabic);
            break;
        case Browser:
            // The browser step has no field to submit, so submitTask stops here.
            return false;
    }
    emit changed();
    return nameError_.isEmpty() && emailError_.isEmpty() && passwordError_.isEmpty() &&
           codeError_.isEmpty();
}

void AuthDialogModel::submit() {
    submitTask();
}

QCoro::Task<> AuthDialogModel::submitTask() {
    if (busy_ || !shown_ || !validate())
        co_return;
    QPointer<AuthDialogModel> self(this);
    // The step that passed validation is copied, so the action keeps to its branch even after
    // change() has moved step_ on.
    const Step step = step_;
    // Named before it is awaited: a temporary in the awaited expression
    // would be destroyed twice by this compiler.
    std::function<QCoro::Task<>()> action = [this, self, step]() -> QCoro::Task<> {
        // Each request is built before it is awaited.
        if (step == Login || step == Signup) {
            Workspace::SignInRequest request;
            request.email = email_.trimmed();
            request.password = password_;
            if (step == Signup) {
                request.name = name_.trimmed();
                const QString team = invitation_.trimmed();
                // A blank invitation is left unset rather than sent as an empty text.
                if (!team.isEmpty())
                    request.invitation = team;
            }
            co_await ws_.signIn(std::move(request));
        } else if (step == Verify) {
            const QString code = normalizeCode(code_);
            co_await ws_.verifyEmail(code);
        } else if (step == Authenticator) {
            const QString code = normalizeCode(code_);
            co_await ws_.verifyAuthenticator(code);
        } else if (step == Forgot) {
            const QString email = email_.trimmed();
            co_await ws_.forgotPassword(email);
            // Asking for a code signs nobody in, so this branch moves to Reset itself and returns
            // before the call to afterAuthentication.
            if (self && shown_) {
                change(Reset);
                startCountdown();
            }
            co_return;
        } else if (step == Reset) {
            const QString code = normalizeCode(code_);
            const QString password = password_;
            co_await ws_.resetPassword(code, password);
            if (!self)
                co_return;
            // The password is wiped even when the dialog has closed meanwhile; only the change of
            // step depends on shown_.
            password_.clear();
            if (shown_) {
                // change() comes first because it clears message_, and the confirmation would be
                // lost in the other order.
                change(Login);
                message_ = l10nFor(ws_.arabic()).authPasswordChanged();
                emit changed();
            }
            co_return;
        } else {
            co_return;
        }
        // Login, sign-up and both kinds of code check meet here, as each of them can end in a
        // sign-in or in a further challenge.
        if (self && shown_)
            co_await afterAuthentication();
    };
    co_await perform(std::move(action));
}

QCoro::Task<> AuthDialogModel::afterAuthentication() {
    // The request was accepted, so the password is not kept for the steps that follow.
    password_.clear();
    emit changed();
    const auto& pending = ws_.pendingAuthentication();
    if (isTrue(pending, "enrollmentRequired")) {
        // Started without being awaited: the set-up lasts until the user ends it, and waiting here
        // would keep perform's busy_ set all that time.
        requiredEnrollment();
        co_return;
    }
    if (pending) {
        const bool authenticator = isTrue(pending, "mfaRequired");
        change(authenticator ? Authenticator : Verify);
        // Only an e-mailed code can be sent again, so the authenticator step gets no countdown.
        if (!authenticator)
            startCountdown();
        co_return;
    }
    // With neither a challenge nor a user, the dialog stays open on its current step.
    if (ws_.user())
        close();
}

QCoro::Task<> AuthDialogModel::requiredEnrollment() {
    // Both the first-frame timer and afterAuthentication can lead here, and this keeps a second
    // set-up view from opening over the first.
    if (enrollment_)
        co_return;
    QPointer<AuthDialogModel> self(this);
    auto* view = new AuthenticatorModel(ws_, this);
    enrollment_ = view;
    emit changed();
    Future<bool> done = view->result();
    co_await done;
    if (!self)
        co_return;
    enrollment_ = nullptr;
    view->deleteLater();
    if (!shown_)
        co_return;
    // The view's own answer is not used; whether a user is signed in decides. Without one, the
    // enrollment is cancelled and the dialog returns to Login with the entered fields kept, since
    // change() is not called.
    if (!ws_.user()) {
        ws_.cancelEnrollment();
        step_ = Login;
        emit changed();
    } else {
        close();
    }
}

// --- resend countdown ---

void AuthDialogModel::startCountdown() {
    resendAfter_ = resendAfterSeconds(ws_.pendingAuthentication());
    countdown_ = clock_.repeating(1000, [this]() { countdownTick(); });
    emit changed();
}

void AuthDialogModel::countdownTick() {
    // From 3, the ticks give 2, then 1, and the third sets 0 and stops the timer. A countdown that
    // starts at 0 ends with its first tick.
    if (!shown_ || resendAfter_ <= 1) {
        countdown_.cancel();
        if (shown_) {
            resendAfter_ = 0;
            emit changed();
        }
        return;
    }
    --resendAfter_;
    emit changed();
}

void AuthDialogModel::resend() {
    if (!resendEnabled())
        return;
    QPointer<AuthDialogModel> self(this);
    perform([this, self]() -> QCoro::Task<> {
        co_await ws_.resendCode();
        if (!self || !shown_)
            co_return;
        // What was typed belongs to the earlier code, so the field is emptied and the wait starts
        // over.
        code_.clear();
        startCountdown();
    });
}

// --- links and small controls ---

void AuthDialogModel::showSignUp() {
    if (!busy_ && step_ == Login)
        change(Signup);
}

void AuthDialogModel::showLogin() {
    if (!busy_ && step_ == Signup)
        change(Login);
}

void AuthDialogModel::forgotPassword() {
    if (busy_ || step_ != Login)
        return;
    password_.clear();
    change(Forgot);
}

void AuthDialogModel::backToSignIn() {
    if (busy_)
        return;
    // Without this the challenge would still supply the shown address, and AccountScreens would
    // bring the dialog back for it after closing.
    ws_.dropPendingAuthentication();
    password_.clear();
    countdown_.cancel();
    resendAfter_ = 0;
    change(Login);
}

void AuthDialogModel::showInvitation() {
    if (busy_ || invitationShown_)
        return;
    invitationShown_ = true;
    emit changed();
}

void AuthDialogModel::togglePassword() {
    passwordShown_ = !passwordShown_;
    emit changed();
}

void AuthDialogModel::switchLanguage() {
    if (!busy_)
        ws_.setArabic(!ws_.arabic());
}

void AuthDialogModel::openPage(const QString& page) {
    if (busy_)
        return;
    const bool arabic = ws_.arabic();
    // Arabic pages sit at the root and English ones under "en/": the page "terms" opens as
    // base/terms or base/en/terms.
    const QUrl url(ws_.api().base() + QLatin1Char('/') +
                   (arabic ? page : QStringLiteral("en/") + page));
    perform([this, url]() -> QCoro::Task<> {
        // Thrown rather than stored, because perform clears error_ at its start and fills it from
        // the exception.
        if (!openUrl_ || !openUrl_(url))
            throw ApiException(QStringLiteral("Your browser could not open this page."), 400);
        co_return;
    });
}

// --- the identity provider ---

void AuthDialogModel::startProvider(const QString& name) {
    if (busy_ || (step_ != Login && step_ != Signup))
        return;
    QPointer<AuthDialogModel> self(this);
    perform([this, self, name]() -> QCoro::Task<> {
        const QString team = invitation_.trimmed();
        Json answer = co_await ws_.startProvider(name, team);
        if (!self || !shown_) {
            // Nobody waits for this request any more: let the server forget it now.
            ws_.cancelProvider(answer);
            co_return;
        }
        // The request is stored before the step changes, so the pairing code can be read when
        // change() emits its signal.
        providerRequest_ = std::move(answer);
        browserOpened_ = false;
        pairingEnded_ = false;
        change(Browser);
        const auto expires = getNumber(*providerRequest_, "expiresIn");
        const qint64 seconds = expires ? qint64(*expires) : kDefaultExpirySeconds;
        // Without "expiresIn" the deadline is 180 * 1000 = 180000 ms from now. It is tested only
        // when the two-second timer ticks, so the end can show up to one interval late.
        deadlineMs_ = clock_.uptimeMs() + seconds * 1000;
        pollTimer_ = clock_.repeating(kPollIntervalMs, [this]() { pollTick(); });
    });
}

QCoro::Task<> AuthDialogModel::pollTick() {
    if (!shown_ || !providerRequest_) {
        pollTimer_.cancel();
        co_return;
    }
    // At most one poll in flight: a slow answer makes the next ticks pass.
    if (polling_)
        co_return;
    // The deadline is tested before asking the server. The stored request is kept, so that
    // startAgain or cancel can still withdraw it there.
    if (clock_.uptimeMs() >= deadlineMs_) {
        pollTimer_.cancel();
        pairingEnded_ = true;
        error_ = l10nFor(ws_.arabic()).authCodeExpired();
        emit changed();
        co_return;
    }
    QPointer<AuthDialogModel> self(this);
    polling_ = true;
    emit changed();
    try {
        const bool done = co_await ws_.pollProvider(*providerRequest_);
        // shown_ is left out of this test on purpose: a finished request must stop the timer and
        // be forgotten even if the dialog has closed.
        if (!self)
            co_return;
        if (done) {
            pollTimer_.cancel();
            providerRequest_.reset();
            if (shown_) {
                // Cleared before the next call because that may close the dialog, and the release
                // at the end of this method is skipped once shown_ is false.
                polling_ = false;
                co_await afterAuthentication();
            }
        }
    } catch (...) {
        if (!self)
            co_return;
        // One failed poll ends the pairing; there is no further try until the user starts again.
        pollTimer_.cancel();
        if (shown_) {
            pairingEnded_ = true;
            error_ = errorText(std::current_exception(), ws_.arabic());
        }
    }
    if (self && shown_) {
        polling_ = false;
        emit changed();
    }
}

void AuthDialogModel::openBrowser() {
    if (!providerRequest_ || busy_)
        return;
    QPointer<AuthDialogModel> self(this);
    const QUrl url(getString(*providerRequest_, "authorizationUrl").value_or(QString()));
    perform([this, self, url]() -> QCoro::Task<> {
        const bool opened = openUrl_ && openUrl_(url);
        // A missing opener counts as a failure like a refused address, and browserOpened_ stays
        // unchanged in both cases.
        if (!opened)
            throw ApiException(l10nFor(ws_.arabic()).authBrowserDidNotOpen(), 400);
        if (self && shown_)
            browserOpened_ = true;
        co_return;
    });
}

void AuthDialogModel::startAgain() {
    // A poll in flight can reset the provider request when it returns, so starting again has to
    // wait for it.
    if (busy_ || polling_)
        return;
    QPointer<AuthDialogModel> self(this);
    perform([this, self]() -> QCoro::Task<> {
        pollTimer_.cancel();
        if (providerRequest_) {
            // The wait works on a copy, so it does not depend on the member staying in place.
            const Json request = *providerRequest_;
            co_await ws_.cancelProvider(request);
        }
        if (!self)
            co_return;
        // Reached only when the cancellation succeeded. If it throws, perform shows the error and
        // the request remains for another try.
        providerRequest_.reset();
        if (shown_)
            change(Login);
    });
}

// --- leaving ---

void AuthDialogModel::cancel() {
    cancelTask();
}

QCoro::Task<> AuthDialogModel::cancelTask() {
    if (busy_ || polling_ || !shown_)
        co_return;
    QPointer<AuthDialogModel> self(this);
    pollTimer_.cancel();
    if (providerRequest_) {
        const Json request = *providerRequest_;
        std::function<QCoro::Task<>()> action = [this, request]() -> QCoro::Task<> {
            co_await ws_.cancelProvider(request);
        };
        co_await perform(std::move(action));
        if (!self)
            co_return;
        // perform swallows a failed cancellation, so unlike startAgain this path forgets the
        // request and closes in either case.
        providerRequest_.reset();
    }
    // The challenge is dropped before closing, because AccountScreens looks for a waiting one as
    // soon as the dialog has closed and would reopen it.
    ws_.dropPendingAuthentication();
    if (shown_)
        close();
}

bool AuthDialogModel::requestDismiss() {
    if (busy_ || polling_ || !shown_)
        return false;
    // A running provider request needs the user's confirmation first, so the dismissal is refused
    // and the view is asked to put the question.
    if (providerRequest_) {
        emit cancelConfirmationRequested();
        return false;
    }
    // A dismissal leaves a waiting challenge in the workspace, unlike cancelTask, so
    // AccountScreens shows the dialog again.
    close();
    return true;
}

void AuthDialogModel::close() {
    if (!shown_)
        return;
    shown_ = false;
    // The timers' callbacks capture this object and have nothing left to do, so all three are
    // stopped before anyone is told.
    countdown_.cancel();
    pollTimer_.cancel();
    firstFrame_.cancel();
    emit changed();
    // Emitted last, with the state already final: it resumes AccountScreens::authDialog, which
    // schedules this model's deletion.
    emit closed();
}

}  // namespace kelvo::app
