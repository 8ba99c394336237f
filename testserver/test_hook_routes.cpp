// Hooks for tests, under "/__test/": seed accounts, read the last e-mailed code, script answers.
// They answer only while the server listens on a loopback address.
#include <QUrlQuery>

#include "testserver/http.h"
#include "testserver/input_limits.h"
#include "testserver/routes.h"
#include "testserver/server_state.h"
#include "toolkit/secure_random.h"

namespace kelvo::testserver {
namespace {

// Sent with the code step_up_required by the protected hooks below while the session has not
// confirmed its identity.
const QString kStepUp = QStringLiteral("Confirm it’s you to continue.");

// The loopback flag is read on each request and not at registration, because TestServer registers
// the routes in its constructor and sets loopbackOnly only later, in start(). The wrapper keeps a
// reference to the state, so the state must outlive the router.
Handler guarded(ServerState& st, Handler h) {
    return [&st, h = std::move(h)](const Request& req, const Responder& r) {
        // The same text and status as TestServer gives for an unknown path, so on another listener
        // a hook looks like a route that does not exist.
        if (!st.loopbackOnly)
            return r.error(404, QStringLiteral("Not found."));
        h(req, r);
    };
}

QString queryText(const Request& req, const QString& key) {
    return req.query.queryItemValue(key, QUrl::FullyDecoded);
}

}  // namespace

void registerTestHookRoutes(Router& router, ServerState& st) {
    // Registering through this lambda is what puts the loopback check on a hook; a route given
    // straight to router.add would answer on other listeners too.
    auto add = [&](const char* method, const char* path, Handler h) {
        router.add(QString::fromLatin1(method), QString::fromLatin1(path),
                   guarded(st, std::move(h)));
    };

    add("GET", "/__test/last-code", [&st](const Request& req, const Responder& r) {
        const QString email = queryText(req, QStringLiteral("email")).trimmed().toLower();
        const auto it = st.lastCodes.constFind(email);
        if (it == st.lastCodes.cend())
            return r.error(404, QStringLiteral("No code was sent."));
        r.json(200, {{"code", toStd(*it)}});
    });

    // {"email", "password", "name", "verified", "totp" (base32), "enrollmentRequired",
    //  "onboardingComplete", "workspaces": [{"id", "name", "role"}] (first = home)}
    add("POST", "/__test/accounts", [&st](const Request& req, const Responder& r) {
        // A request without a body becomes an empty object and so ends in the 400 below, like one
        // that lacks the e-mail.
        const Json body = req.json.value_or(Json::object());
        const QString email = getString(body, "email").value_or(QString());
        const QString password = getString(body, "password").value_or(QString());
        if (email.isEmpty() || password.isEmpty() || st.accountByEmail(email))
            return r.error(400, QStringLiteral("Give a new email and a password."));
        Account& a = st.createAccount(email, password,
                                      getString(body, "name").value_or(QStringLiteral("Ann")));
        // An e-mail and a password alone give a verified account that needs no enrolment and is
        // past onboarding; a test names only what should differ.
        a.verified = getBool(body, "verified").value_or(true);
        a.enrollmentRequired = getBool(body, "enrollmentRequired").value_or(false);
        a.onboardingComplete = int(boundedInt(body, "onboardingComplete", 0, 1).value_or(1));
        if (const auto totp = getString(body, "totp")) {
            const auto key = base32Decode(*totp);
            if (!key || key->isEmpty())
                return r.error(400, QStringLiteral("Bad TOTP secret."));
            a.totpSecret = *key;
        }
        // A given list replaces the memberships that createAccount left, while no list keeps them.
        // An empty list leaves the account without a workspace, and "home" is then empty.
        if (const Json* list = getArray(body, "workspaces")) {
            a.memberships.clear();
            for (const Json& w : *list) {
                const QString id = getString(w, "id").value_or(QString());
                if (id.isEmpty())
                    continue;
                // A workspace that is already there keeps its name and invite code, so accounts
                // seeded one after the other can share it. A new one gets a random code of 8
                // upper-case hex digits, from 4 bytes.
                if (!st.workspaces.contains(id))
                    st.workspaces.insert(
                        id, WorkspaceRecord{id, getString(w, "name").value_or(id),
                                            toHexLower(secureRandomBytes(4)).toUpper()});
                a.memberships.push_back(
                    {id, getString(w, "role").value_or(QStringLiteral("owner"))});
            }
        }
        // The order of the list matters: its first entry with an id is reported as home.
        const QString home = a.memberships.empty() ? QString() : a.memberships.front().workspaceId;
        r.json(200, {{"id", toStd(a.id)},
                     {"home", toStd(home)},
                     {"invitation", toStd(st.workspaces.value(home).inviteCode)}});
    });

    // Ends every sign-in of an account, as an administrator revoking it would.
    add("POST", "/__test/revoke", [&st](const Request& req, const Responder& r) {
        Account* a = st.accountByEmail(req.json ? getString(*req.json, "email").value_or(QString())
                                                : QString());
        if (!a)
            return r.error(404, QStringLiteral("No such account."));
        // erase() already returns the next entry, so the iterator is moved by hand only when the
        // session stays; doing both would skip one.
        for (auto it = st.sessions.begin(); it != st.sessions.end();)
            it = it->accountId == a->id ? st.sessions.erase(it) : std::next(it);
        r.json(200, Json::object());
    });

    // An unknown e-mail counts 0 sessions instead of failing, so a test can ask before the account
    // exists.
    add("GET", "/__test/sessions", [&st](const Request& req, const Responder& r) {
        Account* a = st.accountByEmail(queryText(req, QStringLiteral("email")));
        int count = 0;
        if (a)
            for (const Session& s : st.sessions)
                count += s.accountId == a->id ? 1 : 0;
        r.json(200, {{"count", count}});
    });

    // What the server received, so tests can check headers and bodies.
    const Handler echo = [](const Request& req, const Responder& r) {
        // Header names arrive in lower case from TestServer::handleRequest, so a test must look
        // for "content-type", not "Content-Type".
        Json headers = Json::object();
        for (auto it = req.headers.cbegin(); it != req.headers.cend(); ++it)
            headers[it.key().toStdString()] = it.value().toStdString();
        r.json(200, {{"method", toStd(req.method)},
                     {"path", toStd(req.path)},
                     {"query", toStd(req.query.toString(QUrl::FullyEncoded))},
                     {"headers", headers},
                     {"body", req.body.toStdString()}});
    };
    // One handler serves the five methods; the "method" field of the answer tells which one was
    // used.
    for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"})
        add(m, "/__test/echo", echo);

    // Answers step_up_required until the token has confirmed its identity; counts the calls.
    const Handler stepUpProtected = [&st](const Request& req, const Responder& r) {
        const QString token = req.bearerToken();
        // This check has to come before the [] below, which would otherwise create a session for
        // an unknown token.
        if (!st.sessions.contains(token))
            return r.error(401, QStringLiteral("Please sign in again."));
        Session& s = st.sessions[token];
        // Refused calls count too: a 403, then a step-up and a retry, makes the retry answer
        // "hits": 2. A call with an unknown token is not counted.
        const int hits = ++st.protectedHits;
        if (!s.steppedUp)
            return r.error(403, kStepUp, QStringLiteral("step_up_required"));
        r.json(200, {{"ok", true}, {"hits", hits}, {"path", toStd(req.path)}});
    };
    add("GET", "/__test/protected/{name}", stepUpProtected);
    add("POST", "/__test/protected/{name}", stepUpProtected);
    add("GET", "/__test/protected-hits", [&st](const Request&, const Responder& r) {
        r.json(200, {{"hits", st.protectedHits}});
    });
    // The token comes from the JSON body, not from the bearer header, so a test can confirm a
    // session that a client under test is using.
    add("POST", "/__test/step-up", [&st](const Request& req, const Responder& r) {
        const QString token =
            req.json ? getString(*req.json, "token").value_or(QString()) : QString();
        if (!st.sessions.contains(token))
            return r.error(404, QStringLiteral("No such token."));
        st.sessions[token].steppedUp = true;
        r.json(200, Json::object());
    });

    // A scripted answer: ?status=404&type=text/html&body=...&hex=...&disposition=...
    const Handler reply = [](const Request& req, const Responder& r) {
        // 0 stands for no status given; it becomes 200 where the answer is sent.
        const int status =
            int(boundedInt(queryText(req, QStringLiteral("status")), "status", 0, 599).value_or(0));
        QByteArray body = queryText(req, QStringLiteral("body")).toUtf8();
        // A non-empty hex replaces body and can carry bytes that are not text: hex=00ff sends two
        // bytes.
        const QString hex = queryText(req, QStringLiteral("hex"));
        if (!hex.isEmpty())
            body = QByteArray::fromHex(hex.toLatin1());
        QList<QPair<QByteArray, QByteArray>> extra;
        const QString disposition = queryText(req, QStringLiteral("disposition"));
        if (!disposition.isEmpty())
            extra.append({"Content-Disposition", disposition.toUtf8()});
        // Anything below 100 is no HTTP status, so status=42 answers 200 while status=404 is sent
        // as it is.
        r.raw(status >= 100 ? status : 200, body, queryText(req, QStringLiteral("type")).toUtf8(),
              extra);
    };
    add("GET", "/__test/reply", reply);
    add("POST", "/__test/reply", reply);
}

}  // namespace kelvo::testserver
