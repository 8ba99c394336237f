// The sign-in and account flows of the workspace: password sign-in and registration, the
// challenges the server answers with, password reset, the identity provider, sign-out and
// onboarding. The dialogs collect the input; this file only talks to the server and keeps data.
#include <QStringList>
#include <QUrl>

#include "app/core/api/api.h"
#include "app/core/native/secure_vault.h"
#include "app/core/state/preferences.h"
#include "app/core/state/workspace.h"
#include "app/core/state/workspace_texts.h"
#include "toolkit/errors.h"

namespace kelvo::app {
namespace {

const QString kPost = QStringLiteral("POST");

bool isTrue(const Json& object, std::string_view key) {
    return getBool(object, key).value_or(false);
}

Json field(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? Json() : *it;
}

int defaultPort(const QString& scheme) {
    return scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1;
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
    const QString scheme = a.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    return scheme == b.scheme().toLower() && !a.host().isEmpty() &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(defaultPort(scheme)) == b.port(defaultPort(scheme));
}

}  // namespace

Json Workspace::challengeBody(bool withCode, const QString& code) const {
    // The challenge's identity goes back exactly as the server gave it.
    Json body{{"challengeId", field(*pendingAuthentication_, "challengeId")},
              {"challengeSecret", field(*pendingAuthentication_, "challengeSecret")}};
    if (withCode)
        body["code"] = toStd(code);
    return body;
}

QCoro::Task<> Workspace::acceptAuthentication(Json answer) {
    const LifetimeToken alive = lifetime_.token();
    if (!answer.is_object())
        throw ApiException(workspace_text::incompleteSignIn(), 502);
    if (isTrue(answer, "enrollmentRequired")) {
        // The enrolment requests are authorised by the short-lived enrolment token.
        api_->setToken(getString(answer, "enrollmentToken"));
        pendingAuthentication_ = std::move(answer);
        notify();
        co_return;
    }
    if (isTrue(answer, "verificationRequired") || isTrue(answer, "mfaRequired")) {
        pendingAuthentication_ = std::move(answer);
        notify();
        co_return;
    }
    const auto token = getString(answer, "token");
    const Json* user = getObject(answer, "user");
    if (!token || !user)
        throw ApiException(workspace_text::incompleteSignIn(), 502);

    const quint64 generation = generation_;
    pendingAuthentication_.reset();
    api_->setToken(*token);
    user_ = *user;
    const QString base = api_->base();
    // Until the token is safely stored, the next start must not look for one.
    preferences_->setValue(signedOutKey(base), true);
    bool stored = false;
    try {
        co_await vault_->write(tokenKey(base), *token);
        stored = true;
    } catch (...) {
        // Not reported: signed in for this run; the next start begins signed out.
    }
    if (!current(alive, generation))
        co_return;
    if (stored)
        preferences_->setValue(signedOutKey(base), false);

    std::exception_ptr failure;
    try {
        co_await restoreSignedIn();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!current(alive, generation))
        co_return;
    if (failure) {
        // Nothing half-applied: without its workspace the sign-in is undone here, as a failed
        // start-up restore is. The stored token stays, so the next start tries it again.
        clearSignedInState();
        notify();
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> Workspace::signIn(SignInRequest request) {
    const LifetimeToken alive = lifetime_.token();
    Json body{{"email", toStd(request.email)},
              {"password", toStd(request.password)},
              {"locale", toStd(locale())}};
    if (request.name)
        body["name"] = toStd(*request.name);
    if (request.invitation && !request.invitation->isEmpty())
        body["invitation"] = toStd(*request.invitation);
    const QString path =
        request.name ? QStringLiteral("/api/auth/register") : QStringLiteral("/api/auth/login");
    Json answer = co_await api_->request(kPost, path, std::move(body));
    if (!alive || disposing_)
        co_return;
    co_await acceptAuthentication(std::move(answer));
}

QCoro::Task<> Workspace::verifyAuthenticator(QString code) {
    const LifetimeToken alive = lifetime_.token();
    if (!pendingAuthentication_ || !isTrue(*pendingAuthentication_, "mfaRequired"))
        throw ApiException(workspace_text::startSignInAgain(), 400);
    Json answer = co_await api_->request(kPost, QStringLiteral("/api/auth/mfa/verify"),
                                         challengeBody(true, code));
    if (!alive || disposing_)
        co_return;
    co_await acceptAuthentication(std::move(answer));
}

QCoro::Task<> Workspace::verifyEmail(QString code) {
    const LifetimeToken alive = lifetime_.token();
    if (!pendingAuthentication_)
        throw ApiException(workspace_text::startSignInAgain(), 400);
    Json answer = co_await api_->request(kPost, QStringLiteral("/api/auth/email/verify"),
                                         challengeBody(true, code));
    if (!alive || disposing_)
        co_return;
    co_await acceptAuthentication(std::move(answer));
}

QCoro::Task<> Workspace::resendCode() {
    const LifetimeToken alive = lifetime_.token();
    if (!pendingAuthentication_)
        throw ApiException(workspace_text::startSignInAgain(), 400);
    Json answer = co_await api_->request(kPost, QStringLiteral("/api/auth/email/resend"),
                                         challengeBody(false));
    if (!alive || disposing_)
        co_return;
    pendingAuthentication_ = std::move(answer);
    notify();
}

QCoro::Task<> Workspace::forgotPassword(QString email) {
    const LifetimeToken alive = lifetime_.token();
    Json body{{"email", toStd(email)}, {"locale", toStd(locale())}};
    Json answer =
        co_await api_->request(kPost, QStringLiteral("/api/auth/password/forgot"), std::move(body));
    if (!alive || disposing_)
        co_return;
    pendingAuthentication_ = std::move(answer);
    notify();
}

QCoro::Task<> Workspace::resetPassword(QString code, QString password) {
    const LifetimeToken alive = lifetime_.token();
    if (!pendingAuthentication_)
        throw ApiException(workspace_text::startResetAgain(), 400);
    Json body = challengeBody(true, code);
    body["password"] = toStd(password);
    co_await api_->request(kPost, QStringLiteral("/api/auth/password/reset"), std::move(body));
    if (!alive || disposing_)
        co_return;
    pendingAuthentication_.reset();
    notify();
}

QCoro::Task<Json> Workspace::startProvider(QString provider, QString invitation) {
    const LifetimeToken alive = lifetime_.token();
    Json body{{"provider", toStd(provider)},
              {"client", "native"},
              {"device", toStd(QStringLiteral("Kelvo on ") + workspace_text::platformName())},
              {"locale", toStd(locale())}};
    if (!invitation.isEmpty())
        body["invitation"] = toStd(invitation);
    const QString base = api_->base();
    Json answer =
        co_await api_->request(kPost, QStringLiteral("/api/auth/oauth/start"), std::move(body));
    if (!alive || disposing_)
        throw ApiException(workspace_text::unexpectedSignInAddress(), 502);
    // The browser is sent only to this server's own continue page, never to an address the
    // answer could point anywhere.
    const auto address = getString(answer, "authorizationUrl");
    const QUrl url = address ? QUrl(*address, QUrl::StrictMode) : QUrl();
    if (!address || !url.isValid() || !sameOrigin(url, QUrl(base)) ||
        !url.path().startsWith(workspace_text::providerContinuePath()))
        throw ApiException(workspace_text::unexpectedSignInAddress(), 502);
    co_return answer;
}

QCoro::Task<bool> Workspace::pollProvider(Json request) {
    const LifetimeToken alive = lifetime_.token();
    Json body{{"pollId", field(request, "pollId")}, {"pollSecret", field(request, "pollSecret")}};
    Json answer =
        co_await api_->request(kPost, QStringLiteral("/api/auth/oauth/poll"), std::move(body));
    if (!alive || disposing_)
        co_return false;
    if (isTrue(answer, "pending"))
        co_return false;
    co_await acceptAuthentication(std::move(answer));
    co_return true;
}

QCoro::Task<> Workspace::cancelProvider(Json request) {
    Json body{{"pollId", field(request, "pollId")}, {"pollSecret", field(request, "pollSecret")}};
    try {
        co_await api_->request(kPost, QStringLiteral("/api/auth/oauth/cancel"), std::move(body));
    } catch (...) {
        // The browser step simply lapses on the server.
    }
}

QCoro::Task<> Workspace::loadAuthOptions() {
    const LifetimeToken alive = lifetime_.token();
    const QString base = api_->base();
    try {
        Json answer =
            co_await api_->request(QStringLiteral("GET"), QStringLiteral("/api/auth/options"));
        // The options of a server the user has left since are of no use.
        if (!alive || disposing_ || api_->base() != base)
            co_return;
        authOptions_ = std::move(answer);
        notify();
    } catch (...) {
    }
}

void Workspace::cancelEnrollment() {
    if (!pendingAuthentication_ || !isTrue(*pendingAuthentication_, "enrollmentRequired"))
        return;
    pendingAuthentication_.reset();
    api_->setToken(std::nullopt);
    notify();
}

QCoro::Task<> Workspace::signOut(bool alreadyRevoked) {
    const LifetimeToken alive = lifetime_.token();
    // Anything still restoring the old signed-in state drops its result.
    ++generation_;
    pendingAuthentication_.reset();
    const QString base = api_->base();
    preferences_->setValue(signedOutKey(base), true);
    QStringList problems;
    if (!alreadyRevoked && api_->token()) {
        bool confirmed = true;
        try {
            co_await api_->request(kPost, QStringLiteral("/api/auth/logout"));
        } catch (...) {
            confirmed = false;
        }
        if (!alive || disposing_)
            co_return;
        if (!confirmed)
            problems << workspace_text::signOutUnconfirmed(arabic_);
    }
    disconnectPresence();
    bool removed = true;
    try {
        co_await vault_->remove(tokenKey(base));
    } catch (...) {
        removed = false;
    }
    if (!alive || disposing_)
        co_return;
    // The "signed-out." flag keeps the next start from reading a token that stayed behind, but
    // the person must not believe it is gone.
    if (!removed)
        problems << workspace_text::signOutTokenKept(arabic_);
    if (!problems.isEmpty())
        lastError_ = problems.join(QLatin1Char(' '));
    clearSignedInState();
    twoStepDueAtMs_.reset();
    twoStepNoticeDismissed_ = false;
    pageIndex_ = 0;
    thumbnails_.clear();
    notify();
}

QCoro::Task<> Workspace::completeOnboarding(OnboardingDetails details) {
    const LifetimeToken alive = lifetime_.token();
    const quint64 generation = generation_;
    Json body{{"name", toStd(details.name)}};
    if (user_ && getString(*user_, "role") == QLatin1String("owner"))
        body["workspace"] = toStd(details.workspace);
    body["deviceName"] = toStd(details.deviceName);
    if (deviceId_)
        body["deviceId"] = toStd(*deviceId_);
    body["purpose"] = "both";
    body["locale"] = toStd(locale());
    const Json answer = co_await api_->request(QStringLiteral("PATCH"),
                                               QStringLiteral("/api/onboarding"), std::move(body));
    if (!current(alive, generation))
        co_return;
    if (const Json* user = getObject(answer, "user"))
        user_ = *user;
    if (const Json* ws = getObject(answer, "workspace"))
        if (const auto name = getString(*ws, "name"))
            workspaceName_ = *name;
    co_await refresh();
    if (!current(alive, generation))
        co_return;
    notify();
}

}  // namespace kelvo::app
