/*
 * Opens and retires the models behind the account dialogs, at most one of each kind, and announces
 * each change through screensChanged. A model's pointer is set before that signal and cleared when
 * the model ends; deletion is deferred because the model may still be emitting. A change in the
 * workspace can also open the sign-in dialog without a user action, when a challenge waits and
 * nobody is signed in. The coroutines look at a guarded pointer to this object after a wait before
 * they touch its members.
 */
#include "app/account/account_screens.h"

#include <QDesktopServices>

#include "app/account/auth_dialog_model.h"
#include "app/account/authenticator_model.h"
#include "app/account/step_up_model.h"
#include "app/core/kelvo_app_state.h"
#include "app/core/state/workspace.h"

namespace kelvo::app {
namespace {

AccountScreens::UrlOpener& urlOpener() {
    // One opener serves the whole process, which lets the static openUrl reach it; while it is
    // empty, openUrl uses QDesktopServices.
    static AccountScreens::UrlOpener opener;
    return opener;
}

}  // namespace

AccountScreens::AccountScreens(QObject* parent) : QObject(parent) {}

AccountScreens::AccountScreens(Workspace& workspace, QObject* parent) : QObject(parent) {
    attach(&workspace);
}

AccountScreens::~AccountScreens() {
    // The timer's callback captures this object, so it is cancelled first. The root state is reset
    // only if this object is still the one installed, which leaves a later replacement in place.
    reopen_.cancel();
    if (app_ && app_->signInDialogs() == this)
        app_->setSignInDialogs(nullptr);
}

void AccountScreens::setUrlOpener(UrlOpener opener) {
    urlOpener() = std::move(opener);
}

bool AccountScreens::openUrl(const QUrl& url) {
    if (urlOpener())
        return urlOpener()(url);
    return QDesktopServices::openUrl(url);
}

void AccountScreens::setApp(KelvoAppState* app) {
    if (app_ == app)
        return;
    if (app_ && app_->signInDialogs() == this)
        app_->setSignInDialogs(nullptr);
    app_ = app;
    if (app_) {
        app_->setSignInDialogs(this);
        attach(app_->workspace());
    }
    emit appChanged();
}

void AccountScreens::attach(Workspace* workspace) {
    if (ws_ == workspace)
        return;
    if (ws_)
        disconnect(ws_, nullptr, this, nullptr);
    ws_ = workspace;
    if (ws_) {
        connect(ws_, &Workspace::changed, this, &AccountScreens::reopenWhilePending);
        // A challenge may have been waiting before this connection was made, and no further change
        // signal would announce it.
        reopenWhilePending();
    }
}

void AccountScreens::reopenWhilePending() {
    // A challenge outlives the dialog: while one waits and no dialog is open, the dialog comes
    // back after a frame and starts on the step the challenge needs.
    if (!ws_ || authDialog_ || !ws_->pendingAuthentication() || ws_->signedIn() ||
        reopen_.isActive())
        return;
    reopen_ = ws_->clock().singleShot(0, [this]() {
        // The conditions are tested again because the dialog may have opened, or the sign-in
        // finished, between scheduling and this call.
        if (ws_ && !authDialog_ && ws_->pendingAuthentication() && !ws_->signedIn())
            openAuthDialog(false);
    });
}

void AccountScreens::openAuthDialog(bool registerStep) {
    authDialog(registerStep);
}

QCoro::Task<> AccountScreens::authDialog(bool registerStep) {
    if (!ws_ || authDialog_)
        co_return;
    QPointer<AccountScreens> self(this);
    auto* model = new AuthDialogModel(*ws_, registerStep, &AccountScreens::openUrl, this);
    authDialog_ = model;
    Promise<void> closed;
    connect(model, &AuthDialogModel::closed, this, [closed]() mutable { closed.resolve(); });
    // A model destroyed without closing resolves the wait as well; otherwise this coroutine would
    // stay suspended for good.
    connect(model, &QObject::destroyed, this, [closed]() mutable { closed.resolve(); });
    emit screensChanged();
    co_await closed.future();
    if (!self)
        co_return;
    // If the model was destroyed, the QPointer is null by now and the block is skipped, so it is
    // not deleted a second time.
    if (authDialog_ == model) {
        authDialog_ = nullptr;
        model->deleteLater();
        emit screensChanged();
    }
    // A dialog that was merely dismissed while a challenge waits comes back through this call.
    // AuthDialogModel::cancelTask drops the challenge before it closes.
    reopenWhilePending();
}

Future<bool> AccountScreens::confirmItIsYou() {
    if (!ws_) {
        Promise<bool> refused;
        refused.resolve(false);
        return refused.future();
    }
    // The server client asks once at a time; a second call would be a fault there, so it
    // shares the open dialog's answer.
    if (stepUp_)
        return stepUp_->result();
    auto* model = new StepUpModel(*ws_, this);
    stepUp_ = model;
    connect(model, &StepUpModel::finished, this, [this, model]() {
        if (stepUp_ == model) {
            stepUp_ = nullptr;
            emit screensChanged();
        }
        model->deleteLater();
    });
    emit screensChanged();
    return model->result();
}

void AccountScreens::openApiTokens() {
    if (!ws_ || apiTokens_ || !ws_->signedIn() || ws_->role() == QLatin1String("viewer"))
        return;
    // The first "this" is the SignInDialogs that the creation form receives in its context, the
    // second is the QObject parent.
    auto* model = new ApiTokensModel(*ws_, this, this);
    apiTokens_ = model;
    connect(model, &ApiTokensModel::closed, this, [this, model]() {
        if (apiTokens_ == model) {
            apiTokens_ = nullptr;
            emit screensChanged();
        }
        model->deleteLater();
    });
    emit screensChanged();
    model->load();
}

void AccountScreens::openTwoStepSetup() {
    openTwoStepSetupTask();
}

QCoro::Task<> AccountScreens::openTwoStepSetupTask() {
    if (!ws_ || twoStep_)
        co_return;
    QPointer<AccountScreens> self(this);
    auto* model = new AuthenticatorModel(*ws_, this);
    twoStep_ = model;
    emit screensChanged();
    const bool result = co_await model->result();
    if (!self)
        co_return;
    if (twoStep_ == model) {
        twoStep_ = nullptr;
        emit screensChanged();
    }
    model->deleteLater();
    // Turning it on or off ended every sign-in of the account on the server already.
    if (result && ws_)
        co_await ws_->signOut(true);
}

}  // namespace kelvo::app
