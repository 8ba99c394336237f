// The sign-in and account flows of the workspace: password sign-in and registration, the
// challenges the server answers with, password reset, the identity provider, sign-out and
// onboarding. The dialogs collect the input; this file only talks to the server and keeps data.
#include <QStringList>
#include <QUrl>

#include "app/core/state/workspace_sign_in.h"

#include "app/core/api/api.h"
#include "app/core/api/api_texts.h"
#include "app/core/native/secure_vault.h"
#include "app/core/state/device_registration.h"
#include "app/core/state/preferences.h"
#include "app/core/state/workspace_lists.h"
#include "app/core/state/workspace_presence.h"
#include "app/core/state/workspace_settings.h"
#include "app/core/state/workspace_texts.h"
#include "app/core/state/workspace_thumbnails.h"
#include "toolkit/errors.h"

namespace kelvo::app {
namespace {

// Runs each way of signing in through one funnel: password, code and provider requests hand the
// server's answer to acceptAuthentication(). That either keeps the answer as the pending challenge
// for the next step, or takes the token and lets restoreSignedIn() load profile, workspace, lists
// and device. Each flow that changes state after a wait takes a stamp first and checks it
// afterwards, so a late answer is dropped once its scope has ended. signOut() ends the sign-in
// before doing anything else, then clears the remaining state when the server and vault steps are
// over.
const QString kPost = QStringLiteral("POST");

bool isTrue(const Json& object, std::string_view key) {
    return getBool(object, key).value_or(false);
}

// A missing key gives JSON null, so the request still carries the field and the server decides
// about it.
Json field(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? Json() : *it;
}

// Returns -1, which QUrl uses for "no port", for schemes other than http and https.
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

// Only a numeric 0 asks for onboarding. A missing field, a boolean or another number counts as
// done, so an answer without the field does not send the user there.
bool WorkspaceSignIn::needsOnboarding() const {
    const auto& user = ctx_.user();
    if (!user || !user->is_object())
        return false;
    const auto it = user->find("onboarding_complete");
    return it != user->end() && it->is_number() && it->get<double>() == 0.0;
}

// Rebuilds the signed-in state from the token already set on the API. Returns true when everything
// was applied and false when the sign-in ended during a wait; request failures are thrown to the
// caller, which must then undo what was applied so far.
QCoro::Task<bool> WorkspaceSignIn::restoreSignedIn() {
    const auto stamp = ctx_.stamp();
    Api& api = ctx_.api();
    const QString base = api.base();
    // Without a chosen workspace the profile that comes back is the home one, recorded below
    // before a stored choice can replace it.
    api.setWorkspaceId(std::nullopt);
    const Json me = co_await api.request(QStringLiteral("GET"), QStringLiteral("/api/me"));
    if (!stamp.current(Scope::SignIn))
        co_return false;
    ctx_.applyProfile(WorkspaceContext::parseProfile(me));
    ctx_.setHomeWorkspaceId(ctx_.workspaceId());
    ctx_.setUserId(std::nullopt);
    if (const auto& user = ctx_.user()) {
        const auto id = user->find("id");
        if (id != user->end() && !id->is_null()) {
            // An id of another type is refused rather than ignored, since it becomes part of the
            // key under which the chosen workspace is stored.
            if (!id->is_string())
                throw ApiException(api_text::unexpectedResponse(), 502);
            ctx_.setUserId(toQString(id->get<std::string>()));
        }
    }

    if (const auto userId = ctx_.userId()) {
        const QString key = WorkspaceContext::workspaceKey(base, *userId);
        const auto stored = ctx_.preferences().stringValue(key);
        const auto home = ctx_.homeWorkspaceId();
        // With home "w1" and stored "w2" the profile of "w2" is fetched; with "w1" stored there is
        // nothing to switch to and the second request is saved.
        if (stored && home && *stored != *home) {
            std::optional<Json> profile;
            bool gone = false;
            try {
                profile = co_await api.workspaceProfile(*stored);
            } catch (const ApiException& e) {
                // The user no longer belongs there: forget it and keep the home workspace.
                if (e.status() != 403 && e.status() != 404)
                    throw;
                gone = true;
            }
            if (!stamp.current(Scope::SignIn))
                co_return false;
            // The stored choice is forgotten only after a 403 or 404. A profile with a different
            // id is not applied either, but leaves the stored choice in place.
            if (gone) {
                ctx_.preferences().remove(key);
            } else if (const Json* ws = getObject(*profile, "workspace");
                       ws && getString(*ws, "id") == *stored) {
                ctx_.applyProfile(WorkspaceContext::parseProfile(*profile));
                api.setWorkspaceId(*stored);
            }
        }
    }
    ctx_.notify();
    // Runs after the workspace is settled, so the lists are asked for the workspace that was
    // restored rather than for the home one.
    co_await ctx_.lists->refresh();
    if (!stamp.current(Scope::SignIn))
        co_return false;
    co_await ctx_.registration->enroll();
    if (!stamp.current(Scope::SignIn))
        co_return false;
    co_return true;
}

// Requires a pending challenge: the optional is dereferenced without a check, so each caller tests
// it first.
Json WorkspaceSignIn::challengeBody(bool withCode, const QString& code) const {
    // The challenge's identity goes back exactly as the server gave it.
    Json body{{"challengeId", field(*pendingAuthentication_, "challengeId")},
              {"challengeSecret", field(*pendingAuthentication_, "challengeSecret")}};
    if (withCode)
        body["code"] = toStd(code);
    return body;
}

// Sorts the answer in a fixed order: enrolment, then a verification challenge, then a finished
// sign-in. A challenge returns normally after notifying, so a caller learns from the pending
// answer, not from the return, whether the user is signed in.
QCoro::Task<> WorkspaceSignIn::acceptAuthentication(Json answer) {
    const auto stamp = ctx_.stamp();
    if (!answer.is_object())
        throw ApiException(workspace_text::incompleteSignIn(), 502);
    if (isTrue(answer, "enrollmentRequired")) {
        // The enrolment requests are authorised by the short-lived enrolment token.
        ctx_.api().setToken(getString(answer, "enrollmentToken"));
        pendingAuthentication_ = std::move(answer);
        ctx_.notify();
        co_return;
    }
    if (isTrue(answer, "verificationRequired") || isTrue(answer, "mfaRequired")) {
        // Replaces an earlier challenge, so the next code goes out with the newest id and secret.
        pendingAuthentication_ = std::move(answer);
        ctx_.notify();
        co_return;
    }
    const auto token = getString(answer, "token");
    const Json* user = getObject(answer, "user");
    if (!token || !user)
        throw ApiException(workspace_text::incompleteSignIn(), 502);

    // The token has to be on the API before restoreSignedIn() runs, because its requests rely on
    // it.
    pendingAuthentication_.reset();
    ctx_.api().setToken(*token);
    ctx_.setUser(*user);
    const QString base = ctx_.api().base();
    // Until the token is safely stored, the next start must not look for one.
    ctx_.preferences().setValue(WorkspaceContext::signedOutKey(base), true);
    bool stored = false;
    try {
        co_await ctx_.vault().write(WorkspaceContext::tokenKey(base), *token);
        stored = true;
    } catch (...) {
        // Not reported: signed in for this run; the next start begins signed out.
    }
    if (!stamp.current(Scope::SignIn))
        co_return;
    // Reached only if the write succeeded and the sign-in is still current; a sign-out during the
    // write returns above and leaves the flag raised.
    if (stored)
        ctx_.preferences().setValue(WorkspaceContext::signedOutKey(base), false);

    std::exception_ptr failure;
    // The exception is held back so the stamp can be checked first: a failure belonging to a
    // sign-in that has since ended is dropped, not shown.
    try {
        co_await restoreSignedIn();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!stamp.current(Scope::SignIn))
        co_return;
    if (failure) {
        // Nothing half-applied: without its workspace the sign-in is undone here, as a failed
        // start-up restore is. The stored token stays, so the next start tries it again.
        ctx_.clearSignedInState();
        ctx_.notify();
        std::rethrow_exception(failure);
    }
}

// Serves both login and registration. The presence of a name selects registration, even when the
// name is empty, whereas an empty invitation is left out of the body.
QCoro::Task<> WorkspaceSignIn::signIn(Request request) {
    const auto stamp = ctx_.stamp();
    Json body{{"email", toStd(request.email)},
              {"password", toStd(request.password)},
              {"locale", toStd(ctx_.settings->locale())}};
    if (request.name)
        body["name"] = toStd(*request.name);
    if (request.invitation && !request.invitation->isEmpty())
        body["invitation"] = toStd(*request.invitation);
    const QString path =
        request.name ? QStringLiteral("/api/auth/register") : QStringLiteral("/api/auth/login");
    Json answer = co_await ctx_.api().request(kPost, path, std::move(body));
    if (!stamp.current(Scope::Alive))
        co_return;
    co_await acceptAuthentication(std::move(answer));
}

QCoro::Task<> WorkspaceSignIn::verifyAuthenticator(QString code) {
    const auto stamp = ctx_.stamp();
    // Checks the kind of challenge as well, so a code from an authenticator is not sent for an
    // email challenge.
    if (!pendingAuthentication_ || !isTrue(*pendingAuthentication_, "mfaRequired"))
        throw ApiException(workspace_text::startSignInAgain(), 400);
    Json answer = co_await ctx_.api().request(kPost, QStringLiteral("/api/auth/mfa/verify"),
                                              challengeBody(true, code));
    if (!stamp.current(Scope::Alive))
        co_return;
    co_await acceptAuthentication(std::move(answer));
}

QCoro::Task<> WorkspaceSignIn::verifyEmail(QString code) {
    const auto stamp = ctx_.stamp();
    if (!pendingAuthentication_)
        throw ApiException(workspace_text::startSignInAgain(), 400);
    Json answer = co_await ctx_.api().request(kPost, QStringLiteral("/api/auth/email/verify"),
                                              challengeBody(true, code));
    if (!stamp.current(Scope::Alive))
        co_return;
    co_await acceptAuthentication(std::move(answer));
}

QCoro::Task<> WorkspaceSignIn::resendCode() {
    const auto stamp = ctx_.stamp();
    if (!pendingAuthentication_)
        throw ApiException(workspace_text::startSignInAgain(), 400);
    Json answer = co_await ctx_.api().request(kPost, QStringLiteral("/api/auth/email/resend"),
                                              challengeBody(false));
    if (!stamp.current(Scope::Alive))
        co_return;
    // The whole answer takes the place of the old challenge, so later codes are sent with the id
    // and secret it brings.
    pendingAuthentication_ = std::move(answer);
    ctx_.notify();
}

// Starts the reset by keeping the answer as the pending challenge, which resetPassword() later
// sends back with the code and the new password.
QCoro::Task<> WorkspaceSignIn::forgotPassword(QString email) {
    const auto stamp = ctx_.stamp();
    Json body{{"email", toStd(email)}, {"locale", toStd(ctx_.settings->locale())}};
    Json answer = co_await ctx_.api().request(kPost, QStringLiteral("/api/auth/password/forgot"),
                                              std::move(body));
    if (!stamp.current(Scope::Alive))
        co_return;
    pendingAuthentication_ = std::move(answer);
    ctx_.notify();
}

QCoro::Task<> WorkspaceSignIn::resetPassword(QString code, QString password) {
    const auto stamp = ctx_.stamp();
    if (!pendingAuthentication_)
        throw ApiException(workspace_text::startResetAgain(), 400);
    Json body = challengeBody(true, code);
    body["password"] = toStd(password);
    co_await ctx_.api().request(kPost, QStringLiteral("/api/auth/password/reset"), std::move(body));
    if (!stamp.current(Scope::Alive))
        co_return;
    // Cleared only on success. A refused code throws above and leaves the challenge in place for
    // another try. No token is taken here, so the user signs in afterwards.
    pendingAuthentication_.reset();
    ctx_.notify();
}

QCoro::Task<Json> WorkspaceSignIn::startProvider(QString provider, QString invitation) {
    const auto stamp = ctx_.stamp();
    Json body{{"provider", toStd(provider)},
              {"client", "native"},
              {"device", toStd(QStringLiteral("Kelvo on ") + workspace_text::platformName())},
              {"locale", toStd(ctx_.settings->locale())}};
    if (!invitation.isEmpty())
        body["invitation"] = toStd(invitation);
    // Remembered before the wait, so the returned address is compared with the server that was
    // asked, even if the base changes meanwhile.
    const QString base = ctx_.api().base();
    Json answer = co_await ctx_.api().request(kPost, QStringLiteral("/api/auth/oauth/start"),
                                              std::move(body));
    // Throws instead of returning an empty answer, because the caller would otherwise take the
    // result for a checked address.
    if (!stamp.current(Scope::Alive))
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

// False means "not finished", either because the user is still in the browser or because the
// workspace is going away. True means the answer was accepted, which can still leave a challenge
// pending.
QCoro::Task<bool> WorkspaceSignIn::pollProvider(Json request) {
    const auto stamp = ctx_.stamp();
    Json body{{"pollId", field(request, "pollId")}, {"pollSecret", field(request, "pollSecret")}};
    Json answer =
        co_await ctx_.api().request(kPost, QStringLiteral("/api/auth/oauth/poll"), std::move(body));
    if (!stamp.current(Scope::Alive))
        co_return false;
    if (isTrue(answer, "pending"))
        co_return false;
    co_await acceptAuthentication(std::move(answer));
    co_return true;
}

// Touches no state after the wait, so it needs no stamp, and a failure does not reach the caller.
QCoro::Task<> WorkspaceSignIn::cancelProvider(Json request) {
    Json body{{"pollId", field(request, "pollId")}, {"pollSecret", field(request, "pollSecret")}};
    try {
        co_await ctx_.api().request(kPost, QStringLiteral("/api/auth/oauth/cancel"),
                                    std::move(body));
    } catch (...) {
        // The browser step simply lapses on the server.
    }
}

// A failed request leaves the current options as they are and reports nothing.
QCoro::Task<> WorkspaceSignIn::loadAuthOptions() {
    const auto stamp = ctx_.stamp();
    try {
        Json answer =
            co_await ctx_.api().request(QStringLiteral("GET"), QStringLiteral("/api/auth/options"));
        // The options of a server the user has left since are of no use.
        if (!stamp.current(Scope::Server))
            co_return;
        authOptions_ = std::move(answer);
        ctx_.notify();
    } catch (...) {
    }
}

void WorkspaceSignIn::reloadAuthOptions() {
    // Emptied first, so the previous server's options are not offered while the new ones load or
    // if that fails. The load is not awaited, and it notifies by itself when the answer arrives.
    authOptions_ = Json::object();
    loadAuthOptions();
}

// Does nothing for other challenges. For an enrolment the API holds the short-lived enrolment
// token set by acceptAuthentication(), which must go together with the challenge.
void WorkspaceSignIn::cancelEnrollment() {
    if (!pendingAuthentication_ || !isTrue(*pendingAuthentication_, "enrollmentRequired"))
        return;
    pendingAuthentication_.reset();
    ctx_.api().setToken(std::nullopt);
    ctx_.notify();
}

// Drops a challenge of any kind, and unlike cancelEnrollment() it does not notify, which is left
// to the caller.
void WorkspaceSignIn::dropPendingAuthentication() {
    if (pendingAuthentication_ && isTrue(*pendingAuthentication_, "enrollmentRequired"))
        ctx_.api().setToken(std::nullopt);
    pendingAuthentication_.reset();
}

// Signs out locally even if the server or the vault fails: such failures are collected as messages
// and do not stop the steps that follow. With alreadyRevoked the logout request is skipped.
QCoro::Task<> WorkspaceSignIn::signOut(bool alreadyRevoked) {
    const auto stamp = ctx_.stamp();
    // Anything still restoring the old signed-in state drops its result.
    ctx_.endSignIn();
    pendingAuthentication_.reset();
    const QString base = ctx_.api().base();
    // Raised before the first wait, so a program that ends halfway through still starts signed out
    // next time.
    ctx_.preferences().setValue(WorkspaceContext::signedOutKey(base), true);
    QStringList problems;
    if (!alreadyRevoked && ctx_.api().token()) {
        bool confirmed = true;
        try {
            co_await ctx_.api().request(kPost, QStringLiteral("/api/auth/logout"));
        } catch (...) {
            confirmed = false;
        }
        // The sign-in was ended above, after the stamp was taken, so only the life of the
        // workspace is checked here.
        if (!stamp.current(Scope::Alive))
            co_return;
        if (!confirmed)
            problems << workspace_text::signOutUnconfirmed(ctx_.settings->arabic());
    }
    ctx_.presence->disconnect();
    bool removed = true;
    try {
        co_await ctx_.vault().remove(WorkspaceContext::tokenKey(base));
    } catch (...) {
        removed = false;
    }
    if (!stamp.current(Scope::Alive))
        co_return;
    // The "signed-out." flag keeps the next start from reading a token that stayed behind, but
    // the person must not believe it is gone.
    if (!removed)
        problems << workspace_text::signOutTokenKept(ctx_.settings->arabic());
    // If both the logout and the removal fail, the two messages are joined by a space into one
    // error.
    if (!problems.isEmpty())
        ctx_.setLastError(problems.join(QLatin1Char(' ')));
    ctx_.clearSignedInState();
    ctx_.lists->resetAfterSignOut();
    ctx_.thumbnails->clear();
    ctx_.notify();
}

// Sends the first-run details and takes over whichever parts the answer contains; a missing user
// or workspace leaves the current one unchanged. A failed request throws before anything is
// applied.
QCoro::Task<> WorkspaceSignIn::completeOnboarding(OnboardingDetails details) {
    const auto stamp = ctx_.stamp();
    Json body{{"name", toStd(details.name)}};
    // Only an owner sends a workspace name; for other roles the field is left out, not sent empty.
    if (ctx_.role() == QLatin1String("owner"))
        body["workspace"] = toStd(details.workspace);
    body["deviceName"] = toStd(details.deviceName);
    if (const auto& deviceId = ctx_.registration->deviceId())
        body["deviceId"] = toStd(*deviceId);
    body["purpose"] = "both";
    body["locale"] = toStd(ctx_.settings->locale());
    const Json answer = co_await ctx_.api().request(
        QStringLiteral("PATCH"), QStringLiteral("/api/onboarding"), std::move(body));
    if (!stamp.current(Scope::SignIn))
        co_return;
    if (const Json* user = getObject(answer, "user"))
        ctx_.setUser(*user);
    if (const Json* ws = getObject(answer, "workspace"))
        if (const auto name = getString(*ws, "name"))
            ctx_.setWorkspaceName(*name);
    // Fetches the lists again now that the names have been sent, and notifies only if the same
    // sign-in is still current.
    co_await ctx_.lists->refresh();
    if (!stamp.current(Scope::SignIn))
        co_return;
    ctx_.notify();
}

}  // namespace kelvo::app
