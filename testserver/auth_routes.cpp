// Sign-in, challenges, password reset, the identity-provider flow and step-up.
#include <QDateTime>
#include <QUrlQuery>

#include "testserver/access.h"
#include "testserver/auth_hooks.h"
#include "testserver/http.h"
#include "testserver/input_limits.h"
#include "testserver/routes.h"
#include "testserver/server_state.h"
#include "toolkit/secure_random.h"

namespace kelvo::testserver {
namespace {

// Unknown addresses and wrong passwords share this text, so the answer does not tell which
// accounts exist.
const QString kWrongPassword = QStringLiteral("The email or password is incorrect.");
const QString kSignInAgain = QStringLiteral("Please sign in again.");
const QString kRateLimited =
    QStringLiteral("Rate limit exceeded. Wait a few minutes, then try again.");
const QString kBadCode = QStringLiteral("The code is incorrect or has expired.");
// Also the answer when a challenge has the wrong purpose for the route or its account no longer
// exists.
const QString kChallengeGone = QStringLiteral("This sign-in step has expired. Start again.");
const QString kShortPassword = QStringLiteral("Use a password of at least 12 characters.");
const QString kAccountExists = QStringLiteral("An account with this email already exists.");
const QString kBadInvitation = QStringLiteral("Invitation is invalid or has expired.");
const QString kBadProvider = QStringLiteral("This sign-in provider is not available.");
const QString kProviderGone = QStringLiteral("This sign-in request has expired. Start again.");
const QString kBadRequest = QStringLiteral("The request is missing a required field.");

// The fifth failure is still answered as a wrong password; the next try within the window gets
// 429, even with the right password.
constexpr int kMaxFailures = 5;
constexpr qint64 kFailureWindowMs = 10 * 60 * 1000;
// Counted per challenge, apart from the password failures kept per email.
constexpr int kMaxCodeAttempts = 5;
constexpr int kResendAfterSeconds = 60;
// Wrong passwords after which a right one also needs an e-mailed code.
constexpr int kFailuresBeforeSignInCode = 3;
constexpr int kRecoveryCodes = 8;
const QString kNoSetup = QStringLiteral("Start setting up two-step sign-in again.");
const QString kNotEnabled = QStringLiteral("Two-step sign-in is not on.");

// The account's unused recovery code, used up; false when the text is none of them.
bool useRecoveryCode(Account& a, const QString& code) {
    // Codes are stored as lower-case hex, so trimming and lowering the typed text is enough to
    // match. removeOne both tests and spends the code: a second use of the same one returns false.
    return a.recoveryCodes.removeOne(code.trimmed().toLower());
}

bool authenticatorOrRecovery(Account& a, const QString& code) {
    // The authenticator code is tried first and the || stops there, so a recovery code is spent
    // only when the text is no valid authenticator code. The secret is tested for emptiness first,
    // so an account without an authenticator never reaches checkTotp.
    return (!a.totpSecret.isEmpty() &&
            checkTotp(a.totpSecret, code, QDateTime::currentSecsSinceEpoch())) ||
           useRecoveryCode(a, code);
}

void revokeAll(ServerState& st, const QString& accountId) {
    // Makes no exception for the token of the request being served. A caller that wants the client
    // to stay signed in has to issue a new token afterwards, as the enrolment route does.
    for (auto it = st.sessions.begin(); it != st.sessions.end();)
        it = it->accountId == accountId ? st.sessions.erase(it) : std::next(it);
}

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

QString bodyText(const Request& req, std::string_view key) {
    // A body that is not JSON and a field without a value both come back as an empty string, so
    // callers test for emptiness and cannot tell the two apart.
    if (!req.json)
        return {};
    return getString(*req.json, key).value_or(QString());
}

bool rateLimited(ServerState& st, const QString& email) {
    auto it = st.signInFailures.find(email);
    if (it == st.signInFailures.end())
        return false;
    // The window runs from the first failure, and later ones do not extend it. With 600,000 ms,
    // five failures from time 0 still block at 600,000; at 600,001 the entry is dropped and
    // counting starts anew.
    if (nowMs() - it->startedAtMs > kFailureWindowMs) {
        st.signInFailures.erase(it);
        return false;
    }
    return it->failures >= kMaxFailures;
}

void countFailure(ServerState& st, const QString& email) {
    // The email is the key whether or not an account has it, so callers must pass it lower-cased,
    // as for rateLimited, or one address would get several counts.
    FailureWindow& w = st.signInFailures[email];
    // The subscript creates a missing entry, and zero failures marks it as new. An entry whose
    // window has passed is restarted in place.
    if (w.failures == 0 || nowMs() - w.startedAtMs > kFailureWindowMs) {
        w.startedAtMs = nowMs();
        w.failures = 0;
    }
    ++w.failures;
}

Json challengeJson(const Challenge& c) {
    Json j;
    // The flag tells the client which screen comes next: mfaRequired for an authenticator code,
    // verificationRequired for a mailed code. A password reset sets neither, because the client
    // asked for that step itself.
    if (c.purpose == QLatin1String("authenticator")) {
        j["mfaRequired"] = true;
    } else if (c.purpose != QLatin1String("reset_password")) {
        j["verificationRequired"] = true;
    }
    j["purpose"] = toStd(c.purpose);
    j["challengeId"] = toStd(c.id);
    j["challengeSecret"] = toStd(c.secret);
    // Only mailed codes have an address to show and can be sent again. The code itself is never
    // put in the answer.
    if (c.purpose != QLatin1String("authenticator")) {
        j["email"] = toStd(c.email);
        j["resendAfter"] = kResendAfterSeconds;
    }
    return j;
}

// The steps after the password (or the provider) in order: e-mail verification, authenticator,
// two-step enrolment, then the bearer token.
Json nextStep(ServerState& st, Account& a, bool emailDone, bool mfaDone) {
    // Answers the first step still open and keeps no progress of its own: the route that finishes
    // a step calls again with that step's flag set. An unverified account with an authenticator
    // gets verify_email, then authenticator, then its token, over three requests.
    if (!a.verified && !emailDone) {
        Challenge& c = st.newChallenge(QStringLiteral("verify_email"), a.id, a.email);
        c.code = st.mailCode(a.email);
        return challengeJson(c);
    }
    // The flag must come from a checked authenticator code. Passing true anywhere else would skip
    // the second factor.
    if (!a.totpSecret.isEmpty() && !mfaDone) {
        return challengeJson(st.newChallenge(QStringLiteral("authenticator"), a.id, a.email));
    }
    // Reached only after the steps above, so the limited token goes to someone who has already
    // passed them. No code is set on this challenge here; the client goes on with the enrolment
    // token.
    if (a.enrollmentRequired) {
        const Challenge& c = st.newChallenge(QStringLiteral("enrollment"), a.id, a.email);
        return Json{{"enrollmentRequired", true},
                    {"enrollmentToken", toStd(st.issueToken(a.id, true))},
                    {"challengeId", toStd(c.id)},
                    {"challengeSecret", toStd(c.secret)}};
    }
    // The first membership counts as the home workspace, so the order of the list matters. An
    // account without memberships gets an empty id.
    const QString home = a.memberships.empty() ? QString() : a.memberships.front().workspaceId;
    return Json{{"token", toStd(st.issueToken(a.id))}, {"user", st.userJson(a, home)}};
}

// Verifies a challenge's code, counting wrong tries; answers the challenge or null after
// having answered the failure.
Challenge* checkCode(ServerState& st, const Request& req, const Responder& r,
                     const QString& purpose) {
    // A challenge is looked up from the whole JSON body, so a request without one is answered like
    // an expired step.
    Challenge* c = req.json ? st.findChallenge(*req.json) : nullptr;
    // An empty purpose accepts a challenge of any kind, and the caller must then check the purpose
    // itself. A mismatch does not count as a wrong try.
    if (!c || (!purpose.isEmpty() && c->purpose != purpose)) {
        r.error(400, kChallengeGone);
        return nullptr;
    }
    const QString code = bodyText(req, "code");
    bool ok = false;
    // An authenticator challenge holds no code of its own; the text is checked against the
    // account. A match may spend a recovery code, so this check must not be run twice for one
    // request.
    if (c->purpose == QLatin1String("authenticator")) {
        const auto acc = st.accounts.find(c->accountId);
        ok = acc != st.accounts.end() && authenticatorOrRecovery(*acc, code);
    } else {
        // A challenge without a mailed code, such as a reset for an unknown address, has an empty
        // code. Without the emptiness test, a request that leaves out the code would match it.
        ok = !c->code.isEmpty() && code == c->code;
    }
    // The challenge stays stored on success. The caller removes it once the step is done, which
    // lets a route refuse other input first and still accept the same code again.
    if (ok)
        return c;
    // Tries one to four answer 400 and keep the challenge. The fifth removes it and answers 429,
    // after which even the right code finds nothing. c must not be used after the removal.
    if (++c->attempts >= kMaxCodeAttempts) {
        st.challenges.remove(c->id);
        r.error(429, kRateLimited);
    } else {
        r.error(400, kBadCode);
    }
    return nullptr;
}

}  // namespace

// The handlers hold st by reference, so it has to outlive the router. A sign-in is carried between
// requests only by what st keeps: a challenge, a provider request or a session.
void registerAuthRoutes(Router& server, ServerState& st) {
    // Registered on the plain router, so the hooks themselves are neither scripted nor recorded.
    // The wrapper below may be a local because its add() captures the state and the handler, not
    // the wrapper.
    registerAuthHookRoutes(server, st);
    // Every sign-in route answers what a test scripted for it, once, and records its body.
    ScriptedRouter router{server, st};
    router.add(QStringLiteral("GET"), QStringLiteral("/api/auth/options"),
               [](const Request&, const Responder& r) {
                   r.json(200, {{"providers", Json::array({"local"})}, {"authenticator", true}});
               });

    router.add(QStringLiteral("POST"), QStringLiteral("/api/auth/login"),
               [&st](const Request& req, const Responder& r) {
                   // Lower-cased before any use, since the same text is the key of the failure
                   // count and of the account lookup.
                   const QString email = bodyText(req, "email").trimmed().toLower();
                   const QString password = bodyText(req, "password");
                   // Comes before the password check, so a blocked address learns nothing about
                   // whether the password was right.
                   if (rateLimited(st, email))
                       return r.error(429, kRateLimited);
                   Account* a = st.accountByEmail(email);
                   if (!a || !checkPassword(a->password, password)) {
                       countFailure(st, email);
                       return r.error(401, kWrongPassword);
                   }
                   // Has to be read before the count is removed below. Three or four earlier
                   // failures lead to a mailed code; five never get this far while the window
                   // lasts.
                   const bool repeated =
                       st.signInFailures.value(email).failures >= kFailuresBeforeSignInCode;
                   st.signInFailures.remove(email);
                   // An unverified account skips this branch because nextStep mails it a code
                   // anyway.
                   if (repeated && a->verified) {
                       // The password was right after several wrong ones: the address has to
                       // confirm it too, this time.
                       Challenge& c =
                           st.newChallenge(QStringLiteral("signin_code"), a->id, a->email);
                       c.code = st.mailCode(a->email);
                       return r.json(200, challengeJson(c));
                   }
                   // No step is done yet. A verified account with no authenticator and no
                   // enrolment due gets its token at once.
                   r.json(200, nextStep(st, *a, false, false));
               });

    router.add(QStringLiteral("POST"), QStringLiteral("/api/auth/register"),
               [&st](const Request& req, const Responder& r) {
                   const QString email = bodyText(req, "email").trimmed().toLower();
                   const QString password = bodyText(req, "password");
                   const QString name = boundedText(req.json.value_or(Json::object()), "name")
                                            .value_or(QString())
                                            .trimmed();
                   const QString invitation = bodyText(req, "invitation").trimmed();
                   if (email.isEmpty() || !email.contains(QLatin1Char('@')))
                       return r.error(400, kBadRequest);
                   // Counts UTF-16 units, so a character outside the basic plane counts as two.
                   if (password.size() < 12)
                       return r.error(400, kShortPassword);
                   if (st.accountByEmail(email))
                       return r.error(409, kAccountExists);
                   QString joinWorkspace;
                   // The invitation is resolved before the account is created, so a bad one leaves
                   // no account behind.
                   if (!invitation.isEmpty()) {
                       for (const WorkspaceRecord& w : st.workspaces)
                           if (w.inviteCode.compare(invitation, Qt::CaseInsensitive) == 0)
                               joinWorkspace = w.id;
                       if (joinWorkspace.isEmpty())
                           return r.error(400, kBadInvitation);
                   }
                   Account& a = st.createAccount(email, password, name);
                   // Makes nextStep below answer with a verify_email challenge instead of a token.
                   a.verified = false;
                   a.onboardingComplete = 0;
                   // Goes to the front because the first membership is taken as the home
                   // workspace: the user lands in the workspace that invited them, whatever else
                   // createAccount added.
                   if (!joinWorkspace.isEmpty())
                       a.memberships.insert(a.memberships.begin(),
                                            {joinWorkspace, QStringLiteral("technician")});
                   r.json(200, nextStep(st, a, false, false));
               });

    router.add(QStringLiteral("POST"), QStringLiteral("/api/auth/email/verify"),
               [&st](const Request& req, const Responder& r) {
                   // No purpose is given because this route finishes more than one kind of mailed
                   // code, verify_email and signin_code among them.
                   Challenge* c = checkCode(st, req, r, {});
                   if (!c)
                       return;
                   // A reset code must lead to a new password, not to a sign-in, and an
                   // authenticator code has its own route.
                   if (c->purpose == QLatin1String("reset_password") ||
                       c->purpose == QLatin1String("authenticator"))
                       return r.error(400, kChallengeGone);
                   // Copied first because c points into the challenge that the next line deletes.
                   // The removal also makes the code good for one use.
                   const QString accountId = c->accountId;
                   st.challenges.remove(c->id);
                   auto acc = st.accounts.find(accountId);
                   if (acc == st.accounts.end())
                       return r.error(400, kChallengeGone);
                   // Stored on the account, so later sign-ins skip this step. The authenticator is
                   // still asked for, as the last argument below is false.
                   acc->verified = true;
                   r.json(200, nextStep(st, *acc, true, false));
               });

    router.add(QStringLiteral("POST"), QStringLiteral("/api/auth/mfa/verify"),
               [&st](const Request& req, const Responder& r) {
                   Challenge* c = checkCode(st, req, r, QStringLiteral("authenticator"));
                   if (!c)
                       return;
                   const QString accountId = c->accountId;
                   st.challenges.remove(c->id);
                   auto acc = st.accounts.find(accountId);
                   if (acc == st.accounts.end())
                       return r.error(400, kChallengeGone);
                   // The email step can be passed as done because nextStep hands out an
                   // authenticator challenge only after it. An enrolment that is due can still
                   // follow.
                   r.json(200, nextStep(st, *acc, true, true));
               });

    router.add(QStringLiteral("POST"), QStringLiteral("/api/auth/email/resend"),
               [&st](const Request& req, const Responder& r) {
                   Challenge* old = req.json ? st.findChallenge(*req.json) : nullptr;
                   // An authenticator challenge has no mailed code to send again.
                   if (!old || old->purpose == QLatin1String("authenticator"))
                       return r.error(400, kChallengeGone);
                   // A copy, not a reference: the old challenge is removed before its purpose,
                   // account and email are used for the new one.
                   const Challenge copy = *old;
                   st.challenges.remove(copy.id);
                   // The new challenge replaces the old one; its code is a new one too.
                   Challenge& c = st.newChallenge(copy.purpose, copy.accountId, copy.email);
                   // A reset for an unknown address has no account id. It gets a new challenge as
                   // well, but no mail and no code, so the answer looks the same.
                   if (!copy.accountId.isEmpty())
                       c.code = st.mailCode(copy.email);
                   r.json(200, challengeJson(c));
               });

    router.add(QStringLiteral("POST"), QStringLiteral("/api/auth/password/forgot"),
               [&st](const Request& req, const Responder& r) {
                   const QString email = bodyText(req, "email").trimmed().toLower();
                   if (email.isEmpty())
                       return r.error(400, kBadRequest);
                   Account* a = st.accountByEmail(email);
                   // The same answer whether or not the account exists; only a real account
                   // gets a code.
                   Challenge& c = st.newChallenge(QStringLiteral("reset_password"),
                                                  a ? a->id : QString(), email);
                   // Otherwise the code stays empty, and checkCode refuses every try, with the
                   // same errors and the same limit as for a real account.
                   if (a)
                       c.code = st.mailCode(email);
                   r.json(200, challengeJson(c));
               });

    router.add(QStringLiteral("POST"), QStringLiteral("/api/auth/password/reset"),
               [&st](const Request& req, const Responder& r) {
                   const QString password = bodyText(req, "password");
                   Challenge* c = checkCode(st, req, r, QStringLiteral("reset_password"));
                   if (!c)
                       return;
                   // Checked after the code but before the challenge is removed, so a client that
                   // sent a short password can try again with the same code.
                   if (password.size() < 12)
                       return r.error(400, kShortPassword);
                   const QString accountId = c->accountId;
                   st.challenges.remove(c->id);
                   auto acc = st.accounts.find(accountId);
                   if (acc == st.accounts.end())
                       return r.error(400, kChallengeGone);
                   acc->password = hashPassword(password);
                   acc->verified = true;  // the code proved the address
                   // A new password ends every other sign-in of the account.
                   for (auto it = st.sessions.begin(); it != st.sessions.end();)
                       it = it->accountId == accountId ? st.sessions.erase(it) : std::next(it);
                   // Lifts a block left by the old password. Without it the user could reset the
                   // password and still get 429 until the window passed.
                   st.signInFailures.remove(acc->email);
                   r.json(200, Json::object());
               });

    router.add(QStringLiteral("POST"), QStringLiteral("/api/auth/logout"),
               [&st](const Request& req, const Responder& r) {
                   const QString token = req.bearerToken();
                   // Looks only for the session, not its account. A second logout with the same
                   // token therefore answers 401.
                   if (!st.sessions.contains(token))
                       return r.error(401, kSignInAgain);
                   st.sessions.remove(token);
                   r.json(200, Json::object());
               });

    router.add(QStringLiteral("POST"), QStringLiteral("/api/auth/oauth/start"),
               [&st](const Request& req, const Responder& r) {
                   // The only provider that the options route offers; a missing field is refused
                   // too.
                   if (bodyText(req, "provider") != QLatin1String("local"))
                       return r.error(400, kBadProvider);
                   ProviderRequest p;
                   // Two values with different reach: the id goes into the browser's URL, while
                   // the secret goes only to the client that started the flow. Poll and cancel
                   // need both, so the URL alone cannot collect the sign-in.
                   p.pollId = QStringLiteral("poll-") + toHexLower(secureRandomBytes(8));
                   p.pollSecret = toBase64UrlNoPad(secureRandomBytes(24));
                   p.invitation = bodyText(req, "invitation");
                   st.providerRequests.insert(p.pollId, p);
                   // The continue page is served here, on the origin the client called.
                   const QString origin =
                       QStringLiteral("http://") + QString::fromLatin1(req.header("host"));
                   // The pairing code is the tail of the id: eight random bytes give 16 hex
                   // digits, so poll-00112233445566ff shows 5566FF.
                   r.json(200,
                          {{"authorizationUrl",
                            toStd(origin + QStringLiteral("/api/auth/oauth/continue/") + p.pollId)},
                           {"pairingCode", toStd(p.pollId.right(6).toUpper())},
                           {"expiresIn", 180},
                           {"pollId", toStd(p.pollId)},
                           {"pollSecret", toStd(p.pollSecret)}});
               });

    // The browser step: a page asks for the account's e-mail and password, standing in for the
    // identity provider.
    const Handler continuePage = [&st](const Request& req, const Responder& r) {
        // Serves both GET and POST of the page. An unknown id gets 404 before any password is
        // looked at.
        const auto it = st.providerRequests.find(req.params.value(0));
        if (it == st.providerRequests.end())
            return r.raw(404, "<!doctype html><p>This sign-in request has expired.</p>",
                         "text/html; charset=utf-8");
        if (req.method == QLatin1String("POST")) {
            const QUrlQuery form(QString::fromUtf8(req.body));
            const QString email =
                form.queryItemValue(QStringLiteral("email"), QUrl::FullyDecoded).toLower();
            const QString password =
                form.queryItemValue(QStringLiteral("password"), QUrl::FullyDecoded);
            // Shares the failure count with the login route: three wrong passwords there and two
            // here block the address in both places.
            if (rateLimited(st, email))
                return r.raw(429, "<!doctype html><p>Too many tries.</p>",
                             "text/html; charset=utf-8");
            Account* a = st.accountByEmail(email);
            if (!a || !checkPassword(a->password, password)) {
                countFailure(st, email);
                return r.raw(401, "<!doctype html><p>The email or password is incorrect.</p>",
                             "text/html; charset=utf-8");
            }
            // This is all the browser step does for the client: it notes who signed in. No token
            // is sent to the browser; the waiting client gets the next step from its poll.
            it->accountId = a->id;
            return r.raw(200, "<!doctype html><p>You can return to Kelvo Remote now.</p>",
                         "text/html; charset=utf-8");
        }
        r.raw(200,
              "<!doctype html><title>Kelvo sign-in</title><form method=post>"
              "<input name=email type=email><input name=password type=password>"
              "<button>Continue</button></form>",
              "text/html; charset=utf-8");
    };
    router.add(QStringLiteral("GET"), QStringLiteral("/api/auth/oauth/continue/{id}"),
               continuePage);
    router.add(QStringLiteral("POST"), QStringLiteral("/api/auth/oauth/continue/{id}"),
               continuePage);

    router.add(
        QStringLiteral("POST"), QStringLiteral("/api/auth/oauth/poll"),
        [&st](const Request& req, const Responder& r) {
            const auto it = st.providerRequests.find(bodyText(req, "pollId"));
            // An unknown id and a wrong secret get the same answer, so the id alone does not
            // reveal whether a request exists.
            if (it == st.providerRequests.end() || it->pollSecret != bodyText(req, "pollSecret"))
                return r.error(404, kProviderGone);
            // An empty account id means the browser step is not finished. The request is kept, so
            // the client can go on polling.
            if (it->accountId.isEmpty())
                return r.json(200, {{"pending", true}});
            // Copied before the erase, which ends the request: one poll gets the sign-in, and a
            // later one answers 404.
            const QString accountId = it->accountId;
            st.providerRequests.erase(it);
            auto acc = st.accounts.find(accountId);
            if (acc == st.accounts.end())
                return r.error(404, kProviderGone);
            // The provider vouches for the address.
            r.json(200, nextStep(st, *acc, true, false));
        });

    router.add(
        QStringLiteral("POST"), QStringLiteral("/api/auth/oauth/cancel"),
        [&st](const Request& req, const Responder& r) {
            // Answers 200 even when nothing matched, so a client may cancel twice or after the
            // flow has finished.
            const auto it = st.providerRequests.find(bodyText(req, "pollId"));
            if (it != st.providerRequests.end() && it->pollSecret == bodyText(req, "pollSecret"))
                st.providerRequests.erase(it);
            r.json(200, Json::object());
        });

    // Two-step sign-in by an authenticator. Under an enrolment token the status reads as
    // required and off, and a confirmed set-up answers a full sign-in.
    router.add(QStringLiteral("GET"), QStringLiteral("/api/auth/mfa"),
               [&st](const Request& req, const Responder& r) {
                   const QString token = req.bearerToken();
                   // value() gives a default session for an unknown token without adding one, and
                   // the account lookup then confirms the token. This has to come before caller(),
                   // which serves ordinary sign-ins.
                   if (st.sessions.value(token).enrollmentOnly && st.accountForToken(token, true))
                       return answer(st, req, r, 200, {{"required", true}, {"enabled", false}});
                   QString workspaceId;
                   // The bare return below relies on caller() having answered the failure.
                   Account* a = caller(st, req, r, workspaceId);
                   if (!a)
                       return;
                   Json body{{"required", a->mfaRequired},
                             {"enabled", a->mfaEnabled || !a->totpSecret.isEmpty()}};
                   // Left out when there is no deadline, rather than sent as null.
                   if (!a->mfaGraceEndsAt.is_null())
                       body["graceEndsAt"] = a->mfaGraceEndsAt;
                   answer(st, req, r, 200, body);
               });

    router.add(
        QStringLiteral("POST"), QStringLiteral("/api/auth/mfa/start"),
        [&st](const Request& req, const Responder& r) {
            Account* a = st.accountForToken(req.bearerToken(), true);
            if (!a)
                return r.error(401, kSignInAgain);
            // The key waits under a set-up id and touches the account only once a code confirms
            // it, so an abandoned set-up changes nothing. Twenty bytes make 32 base32 characters
            // for the user to enter.
            MfaSetup setup{a->id, secureRandomBytes(20)};
            const QString id = QStringLiteral("setup-") + toHexLower(secureRandomBytes(8));
            st.mfaSetups.insert(id, setup);
            r.json(200, {{"setupId", toStd(id)}, {"setupKey", toStd(base32Encode(setup.key))}});
        });

    router.add(
        QStringLiteral("POST"), QStringLiteral("/api/auth/mfa/enroll"),
        [&st](const Request& req, const Responder& r) {
            const QString token = req.bearerToken();
            Account* a = st.accountForToken(token, true);
            if (!a)
                return r.error(401, kSignInAgain);
            const auto it = st.mfaSetups.find(bodyText(req, "setupId"));
            // Ties the set-up to the account that started it; another account's id is answered
            // like an unknown one.
            if (it == st.mfaSetups.end() || it->accountId != a->id)
                return r.error(400, kNoSetup);
            // Proves that the authenticator holds the key before the account depends on it. A
            // wrong code keeps the set-up, so the user can try again.
            if (!checkTotp(it->key, bodyText(req, "code"), QDateTime::currentSecsSinceEpoch()))
                return r.error(400, kBadCode);
            a->totpSecret = it->key;
            st.mfaSetups.erase(it);
            // Codes from an earlier set-up stop working; only the eight made here remain. Each is
            // 24 lower-case hex digits, the form useRecoveryCode compares with.
            a->recoveryCodes.clear();
            Json codes = Json::array();
            for (int i = 0; i < kRecoveryCodes; ++i) {
                const QString code = toHexLower(secureRandomBytes(12));
                a->recoveryCodes.append(code);
                codes.push_back(toStd(code));
            }
            // Has to be read before revokeAll, which deletes this session; afterwards the lookup
            // would give a default one.
            const bool enrolment = st.sessions.value(token).enrollmentOnly;
            // A new second step ends every sign-in of the account, the enrolment's too.
            revokeAll(st, a->id);
            Json body{{"recoveryCodes", codes}};
            // Only an enrolment gets a new token, since it is finishing a sign-in. Someone who
            // turns this on from an ordinary session gets just the recovery codes and has to sign
            // in again. The token is issued after revokeAll, or it would be deleted too.
            if (enrolment) {
                a->enrollmentRequired = false;
                const QString home =
                    a->memberships.empty() ? QString() : a->memberships.front().workspaceId;
                body["token"] = toStd(st.issueToken(a->id));
                body["user"] = st.userJson(*a, home);
            }
            r.json(200, body);
        });

    router.add(QStringLiteral("POST"), QStringLiteral("/api/auth/mfa/disable"),
               [&st](const Request& req, const Responder& r) {
                   Account* a = st.accountForToken(req.bearerToken());
                   if (!a)
                       return r.error(401, kSignInAgain);
                   if (a->totpSecret.isEmpty())
                       return r.error(400, kNotEnabled);
                   // A token alone is not enough to turn this off. A recovery code works as well,
                   // for a user who has lost the authenticator.
                   if (!authenticatorOrRecovery(*a, bodyText(req, "code")))
                       return r.error(400, kBadCode);
                   a->totpSecret.clear();
                   // Cleared together with the secret, because authenticatorOrRecovery would
                   // accept leftover codes even without one.
                   a->recoveryCodes.clear();
                   revokeAll(st, a->id);
                   r.json(200, Json::object());
               });

    // Step-up: a fresh proof of identity for a signed-in token. The e-mail method is used
    // unless the account has an authenticator.
    router.add(QStringLiteral("POST"), QStringLiteral("/api/auth/step-up/start"),
               [&st](const Request& req, const Responder& r) {
                   Account* a = st.accountForToken(req.bearerToken());
                   if (!a)
                       return r.error(401, kSignInAgain);
                   // Nothing is stored for this method, so verify gets a code without a
                   // challengeId.
                   if (!a->totpSecret.isEmpty())
                       return r.json(200, {{"method", "authenticator"}});
                   Challenge& c = st.newChallenge(QStringLiteral("step_up"), a->id, a->email);
                   c.code = st.mailCode(a->email);
                   r.json(200, {{"method", "email"},
                                {"challengeId", toStd(c.id)},
                                {"challengeSecret", toStd(c.secret)}});
               });

    router.add(QStringLiteral("POST"), QStringLiteral("/api/auth/step-up/verify"),
               [&st](const Request& req, const Responder& r) {
                   const QString token = req.bearerToken();
                   Account* a = st.accountForToken(token);
                   if (!a)
                       return r.error(401, kSignInAgain);
                   const QString code = bodyText(req, "code");
                   bool ok = false;
                   // The presence of challengeId chooses the method: a mailed code with it, an
                   // authenticator or recovery code without it.
                   if (req.json && req.json->contains("challengeId")) {
                       Challenge* c = checkCode(st, req, r, QStringLiteral("step_up"));
                       if (!c)
                           return;
                       // The challenge must belong to the account of the token, or a code mailed
                       // to one account could step up another. It is used up either way.
                       ok = c->accountId == a->id;
                       st.challenges.remove(c->id);
                   } else {
                       ok = authenticatorOrRecovery(*a, code);
                   }
                   if (!ok)
                       return r.error(400, kBadCode);
                   // The mark belongs to this session, not to the account, so other sign-ins stay
                   // as they are. The subscript would create a missing session, which is why the
                   // token is checked first.
                   st.sessions[token].steppedUp = true;
                   r.json(200, Json::object());
               });
}

}  // namespace kelvo::testserver
