#pragma once

#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/core/state/workspace_context.h"
#include "toolkit/json.h"

namespace kelvo::app {

// The sign-in and account flows: password sign-in and registration, the challenges the server
// answers with, password reset, the identity provider, sign-out, onboarding, and the restore of
// the signed-in workspace that every sign-in and the start-up end in. The dialogs collect the
// input; this part only talks to the server and keeps the pending challenge and the options.
class WorkspaceSignIn {
public:
    struct Request {
        QString email;
        QString password;
        std::optional<QString> name;        // set: register a new account
        std::optional<QString> invitation;  // sent only when not empty
    };
    struct OnboardingDetails {
        QString deviceName;
        QString name;
        QString workspace;
    };

    explicit WorkspaceSignIn(WorkspaceContext& context) : ctx_(context) {}

    const std::optional<Json>& pendingAuthentication() const { return pendingAuthentication_; }
    const Json& authOptions() const { return authOptions_; }
    // The onboarding is pending while the user record's "onboarding_complete" is the number 0.
    bool needsOnboarding() const;

    QCoro::Task<> signIn(Request request);
    QCoro::Task<> verifyAuthenticator(QString code);
    QCoro::Task<> verifyEmail(QString code);
    QCoro::Task<> resendCode();
    QCoro::Task<> forgotPassword(QString email);
    QCoro::Task<> resetPassword(QString code, QString password);
    QCoro::Task<Json> startProvider(QString provider, QString invitation);
    QCoro::Task<bool> pollProvider(Json request);
    QCoro::Task<> cancelProvider(Json request);
    QCoro::Task<> loadAuthOptions();
    // Forgets the options of the server left and asks the current one.
    void reloadAuthOptions();
    void cancelEnrollment();
    void dropPendingAuthentication();
    QCoro::Task<> signOut(bool alreadyRevoked = false);
    QCoro::Task<> completeOnboarding(OnboardingDetails details);
    QCoro::Task<> acceptAuthentication(Json answer);
    // "/api/me", the stored workspace, the lists and the registration. Answers false when a
    // sign-out or a server change overtook it (nothing applied since).
    QCoro::Task<bool> restoreSignedIn();

private:
    Json challengeBody(bool withCode, const QString& code = {}) const;

    WorkspaceContext& ctx_;
    std::optional<Json> pendingAuthentication_;
    Json authOptions_ = Json::object();
};

}  // namespace kelvo::app
