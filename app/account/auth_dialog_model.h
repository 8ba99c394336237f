#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/account/authenticator_model.h"
#include "toolkit/clock.h"
#include "toolkit/json.h"

namespace kelvo::app {

class Workspace;

// Everything the sign-in dialog decides: the step, the fields and their checks, the calls to
// the workspace and where each answer leads, the resend countdown and the identity-provider
// pairing with its poll. The QML dialog only lays it out.
class AuthDialogModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by the sign-in screens")
    Q_PROPERTY(int step READ step NOTIFY changed)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool polling READ polling NOTIFY changed)
    Q_PROPERTY(bool passwordShown READ passwordShown NOTIFY changed)
    Q_PROPERTY(bool invitationShown READ invitationShown NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    Q_PROPERTY(QString invitation READ invitation WRITE setInvitation NOTIFY changed)
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
    Q_PROPERTY(QString nameError READ nameError NOTIFY changed)
    Q_PROPERTY(QString emailError READ emailError NOTIFY changed)
    Q_PROPERTY(QString passwordError READ passwordError NOTIFY changed)
    Q_PROPERTY(QString codeError READ codeError NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    Q_PROPERTY(QString submitLabel READ submitLabel NOTIFY changed)
    Q_PROPERTY(bool signInCode READ signInCode NOTIFY changed)
    Q_PROPERTY(QString shownEmail READ shownEmail NOTIFY changed)
    Q_PROPERTY(int resendAfter READ resendAfter NOTIFY changed)
    Q_PROPERTY(QString resendLabel READ resendLabel NOTIFY changed)
    Q_PROPERTY(bool resendEnabled READ resendEnabled NOTIFY changed)
    Q_PROPERTY(QVariantList providers READ providers NOTIFY changed)
    Q_PROPERTY(bool providerOpen READ providerOpen NOTIFY changed)
    Q_PROPERTY(QString pairingCode READ pairingCode NOTIFY changed)
    Q_PROPERTY(bool browserReturn READ browserReturn NOTIFY changed)
    Q_PROPERTY(bool browserOpened READ browserOpened NOTIFY changed)
    Q_PROPERTY(bool pairingEnded READ pairingEnded NOTIFY changed)
    Q_PROPERTY(kelvo::app::AuthenticatorModel* enrollment READ enrollment NOTIFY changed)

public:
    enum Step { Login, Signup, Verify, Authenticator, Forgot, Reset, Browser };
    Q_ENUM(Step)

    // Opens the address in the default browser; answers whether it could.
    using UrlOpener = std::function<bool(const QUrl&)>;

    AuthDialogModel(Workspace& workspace, bool registerStep, UrlOpener openUrl,
                    QObject* parent = nullptr);
    ~AuthDialogModel() override;

    // The step a dialog opens on for the pending challenge (none: login, or sign-up).
    static Step startStep(const std::optional<Json>& challenge, bool registerStep);

    int step() const { return step_; }
    bool shown() const { return shown_; }
    bool busy() const { return busy_; }
    bool polling() const { return polling_; }
    bool passwordShown() const { return passwordShown_; }
    bool invitationShown() const { return invitationShown_; }
    QString error() const { return error_; }
    QString message() const { return message_; }
    QString email() const { return email_; }
    QString password() const { return password_; }
    QString name() const { return name_; }
    QString invitation() const { return invitation_; }
    QString code() const { return code_; }
    void setEmail(const QString& text);
    void setPassword(const QString& text);
    void setName(const QString& text);
    void setInvitation(const QString& text);
    // On the e-mailed code steps every edit is normalised and kept to six digits.
    void setCode(const QString& text);
    QString nameError() const { return nameError_; }
    QString emailError() const { return emailError_; }
    QString passwordError() const { return passwordError_; }
    QString codeError() const { return codeError_; }
    QString title() const;
    QString subtitle() const;
    QString submitLabel() const;
    bool signInCode() const;
    QString shownEmail() const;
    int resendAfter() const { return resendAfter_; }
    QString resendLabel() const;
    bool resendEnabled() const { return !busy_ && resendAfter_ <= 0; }
    QVariantList providers() const;
    bool providerOpen() const { return providerRequest_.has_value(); }
    QString pairingCode() const;
    bool browserReturn() const;
    bool browserOpened() const { return browserOpened_; }
    bool pairingEnded() const { return pairingEnded_; }
    AuthenticatorModel* enrollment() const { return enrollment_; }
    const std::optional<Json>& providerRequest() const { return providerRequest_; }

    Q_INVOKABLE void submit();
    Q_INVOKABLE void showSignUp();
    Q_INVOKABLE void showLogin();
    Q_INVOKABLE void forgotPassword();
    Q_INVOKABLE void backToSignIn();
    Q_INVOKABLE void showInvitation();
    Q_INVOKABLE void togglePassword();
    Q_INVOKABLE void resend();
    Q_INVOKABLE void openPrivacy() { openPage(QStringLiteral("privacy")); }
    Q_INVOKABLE void openTerms() { openPage(QStringLiteral("terms")); }
    Q_INVOKABLE void switchLanguage();
    Q_INVOKABLE void startProvider(const QString& name);
    Q_INVOKABLE void openBrowser();
    Q_INVOKABLE void startAgain();
    // "Cancel": drops the pending challenge and a provider request, then closes.
    Q_INVOKABLE void cancel();
    // Escape or a click outside: closes (keeping a pending challenge) only while nothing runs
    // and no provider request is open; with one open it asks "Cancel signing in?" instead.
    Q_INVOKABLE bool requestDismiss();

    // The awaitable forms, for tests and the coroutine callers.
    QCoro::Task<> submitTask();
    QCoro::Task<> cancelTask();

signals:
    void changed();
    // The dialog has closed; it is deleted later by its opener.
    void closed();
    // A dismissal was refused while a provider request is open: ask "Cancel signing in?".
    void cancelConfirmationRequested();

private:
    QCoro::Task<> perform(std::function<QCoro::Task<>()> action);
    QCoro::Task<> afterAuthentication();
    QCoro::Task<> requiredEnrollment();
    QCoro::Task<> pollTick();
    void change(Step step);
    void startCountdown();
    void countdownTick();
    void openPage(const QString& page);
    bool validate();
    void close();
    bool alive() const;

    Workspace& ws_;
    Clock& clock_;
    UrlOpener openUrl_;
    Step step_ = Login;
    bool shown_ = true;
    bool busy_ = false;
    bool polling_ = false;
    bool passwordShown_ = false;
    bool invitationShown_ = false;
    bool browserOpened_ = false;
    bool pairingEnded_ = false;
    QString error_, message_;
    QString email_, password_, name_, invitation_, code_;
    QString nameError_, emailError_, passwordError_, codeError_;
    int resendAfter_ = 0;
    std::optional<Json> providerRequest_;
    qint64 deadlineMs_ = 0;
    Timer countdown_;
    Timer pollTimer_;
    Timer firstFrame_;
    QPointer<AuthenticatorModel> enrollment_;
};

}  // namespace kelvo::app
