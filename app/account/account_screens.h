#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <functional>

#include <qcoro/qcorotask.h>

#include "app/account/api_tokens_model.h"
#include "app/account/auth_dialog_model.h"
#include "app/account/authenticator_model.h"
#include "app/account/step_up_model.h"
#include "app/core/kelvo_app_state.h"
#include "app/core/state/sign_in_dialogs.h"
#include "toolkit/clock.h"
#include "toolkit/future.h"

namespace kelvo::app {

// The sign-in screens as the rest of the app meets them: the one sign-in dialog at a time, the
// identity confirmation the server's refusals ask for, and the two-step set-up of the banner
// and the settings row. Each open screen is a model here; the QML host shows whichever is set.
// Given the root state, it installs itself as the state's sign-in dialogs.
class AccountScreens : public QObject, public SignInDialogs {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kelvo::app::KelvoAppState* app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(kelvo::app::AuthDialogModel* authDialog READ authDialogModel NOTIFY screensChanged)
    Q_PROPERTY(kelvo::app::StepUpModel* stepUp READ stepUp NOTIFY screensChanged)
    Q_PROPERTY(kelvo::app::AuthenticatorModel* twoStep READ twoStep NOTIFY screensChanged)
    Q_PROPERTY(kelvo::app::ApiTokensModel* apiTokens READ apiTokens NOTIFY screensChanged)

public:
    using UrlOpener = std::function<bool(const QUrl&)>;

    explicit AccountScreens(QObject* parent = nullptr);
    // Without a root state (tests): the screens of this workspace.
    explicit AccountScreens(Workspace& workspace, QObject* parent = nullptr);
    ~AccountScreens() override;

    KelvoAppState* app() const { return app_; }
    void setApp(KelvoAppState* app);
    AuthDialogModel* authDialogModel() const { return authDialog_; }
    StepUpModel* stepUp() const { return stepUp_; }
    AuthenticatorModel* twoStep() const { return twoStep_; }
    ApiTokensModel* apiTokens() const { return apiTokens_; }

    Future<bool> confirmItIsYou() override;
    QCoro::Task<> authDialog(bool registerStep) override;
    Q_INVOKABLE void openAuthDialog(bool registerStep);
    // The two-step set-up outside a sign-in; signs out (the server has revoked the sign-ins)
    // when it answers true.
    Q_INVOKABLE void openTwoStepSetup();
    QCoro::Task<> openTwoStepSetupTask();
    // The access tokens dialog (the tools palette and the settings page call this; only for a
    // signed-in member who is not a viewer). It loads the list as it opens.
    Q_INVOKABLE void openApiTokens();

    // How addresses reach the default browser (tests record them instead).
    static void setUrlOpener(UrlOpener opener);
    static bool openUrl(const QUrl& url);

signals:
    void appChanged();
    void screensChanged();

private:
    void attach(Workspace* workspace);
    void reopenWhilePending();

    QPointer<KelvoAppState> app_;
    Workspace* ws_ = nullptr;
    QPointer<AuthDialogModel> authDialog_;
    QPointer<StepUpModel> stepUp_;
    QPointer<AuthenticatorModel> twoStep_;
    QPointer<ApiTokensModel> apiTokens_;
    Timer reopen_;
};

}  // namespace kelvo::app
