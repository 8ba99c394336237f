// Personal access tokens, the billing view, AI agents with their one-day tokens, and the agent
// profile that checks such a token; with the hooks their tests use (loopback only).
#include <QCryptographicHash>
#include <QDateTime>

#include "app/network/agent_token.h"
#include "testserver/access.h"
#include "testserver/access_tools.h"
#include "testserver/auth_hooks.h"
#include "testserver/input_limits.h"
#include "testserver/routes.h"
#include "toolkit/secure_random.h"

namespace kelvo::testserver {
namespace {

// Serves two kinds of bearer credentials from memory, with the whole state in `st.tools`, which
// registration creates anew. A member's request is logged, then resolved to an account and a
// workspace, then handled; the handlers change the vectors in place and send their successes
// through `answer`, so a test's delay or failure applies to them. Token records hold a digest, so
// a plain value cannot be read back from them. The hooks at the end write to the same state the
// routes read, which is how a test expires tokens, ages sign-ins or makes billing fail.
const QString kRecentSignIn = QStringLiteral("Sign in again before changing security settings.");
// The LL suffix keeps the product in 64 bits, which the lifetimes need: 30 days are 2,592,000,000
// ms, already past the 2,147,483,647 a 32-bit int can hold.
constexpr qint64 kDayMs = 24LL * 60 * 60 * 1000;

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

// Hashes the UTF-8 bytes of the whole value, prefix included. Creating and checking a token must
// both go through the same bytes, or no stored digest would match.
QByteArray digestOf(const QString& value) {
    return QCryptographicHash::hash(value.toUtf8(), QCryptographicHash::Sha256);
}

// Drops entries that are not strings and turns a missing list into an empty one: `[1, "a"]` gives
// just "a". An `isEmpty` test on the result therefore covers both a missing list and one without
// any string.
QStringList texts(const Json* list) {
    QStringList out;
    if (list)
        for (const Json& v : *list)
            if (v.is_string())
                out << toQString(v.get<std::string>());
    return out;
}

// Starting from `Json::array()` makes an empty list come out as `[]`; a default Json would come
// out as null.
Json textArray(const QStringList& list) {
    Json out = Json::array();
    for (const QString& s : list)
        out.push_back(toStd(s));
    return out;
}

// The scopes a member may grant: never more than they can read themselves.
QStringList grantableScopes(const ServerState& st, const Account& a, const QString& ws) {
    // The first two scopes need no permission. The others depend on one each, and the spelling
    // differs: permissions use a dot ("team.read"), scopes a colon ("team:read").
    QStringList scopes{QStringLiteral("devices:read"), QStringLiteral("sessions:read")};
    if (holds(st, a, ws, QStringLiteral("team.read")))
        scopes << QStringLiteral("team:read");
    if (holds(st, a, ws, QStringLiteral("audit.read")))
        scopes << QStringLiteral("audit:read");
    return scopes;
}

// False (with the refusal answered) when the caller's sign-in is older than the limit a test set.
bool recentEnough(ServerState& st, const Request& req, const Responder& r) {
    // Without a limit set by the hook, every sign-in passes, even one with no session entry.
    if (!st.tools->recentSignInMaxAgeMs)
        return true;
    // With a limit, a bearer that has no session is refused like an old one. An age equal to the
    // limit still passes: at 60000 ms, a sign-in 60000 ms old is accepted and one 60001 ms old is
    // refused.
    const auto it = st.sessions.constFind(req.bearerToken());
    if (it != st.sessions.cend() && nowMs() - it->issuedAtMs <= *st.tools->recentSignInMaxAgeMs)
        return true;
    // The refusal has been sent once this returns false, so the calling handler must return
    // without answering again.
    r.error(403, kRecentSignIn, QStringLiteral("recent_sign_in_required"));
    return false;
}

// The list form of a token, without its digest. `lastUsed` is left out while it is 0, so a client
// can tell "not used yet" from a real time.
Json tokenJson(const PersonalToken& t) {
    Json j{{"id", toStd(t.id)},
           {"name", toStd(t.name)},
           {"prefix", toStd(t.prefix)},
           {"scopes", textArray(t.scopes)},
           {"expires", t.expires}};
    if (t.lastUsed > 0)
        j["lastUsed"] = t.lastUsed;
    return j;
}

// All three conditions must hold, and a token whose `expires` equals the current millisecond is
// already dead. Both the listing and the agent profile rely on this test, so a token missing from
// the list cannot sign in there either.
bool live(const AgentToken& t, const Agent& a) {
    return a.active && !t.revoked && t.expires > nowMs();
}

// Revoked and expired tokens are skipped, so an inactive agent shows an empty token list. They
// stay stored, though; this filter is what hides them.
Json agentJson(const ServerState& st, const Agent& a) {
    Json tokens = Json::array();
    for (const AgentToken& t : a.tokens) {
        if (!live(t, a))
            continue;
        Json j{{"id", toStd(t.id)}, {"prefix", toStd(t.prefix)}, {"expires", t.expires}};
        if (t.lastUsed > 0)
            j["lastUsed"] = t.lastUsed;
        tokens.push_back(j);
    }
    // The delegator's account may be gone, since the agent holds just its id; the name is then
    // empty while the id is still reported.
    const auto delegator = st.accounts.constFind(a.delegatorId);
    return Json{{"id", toStd(a.id)},
                {"name", toStd(a.name)},
                {"active", a.active},
                {"delegator",
                 {{"id", toStd(a.delegatorId)},
                  {"name", delegator == st.accounts.cend() ? "" : toStd(delegator->name)}}},
                {"tokens", tokens}};
}

// Matching the workspace as well makes an agent of another workspace look missing. The pointer
// leads into the `agents` vector and is void after an agent is added, so use it within one request
// and do not keep it. Deactivated agents are found too; callers that care must check `active`.
Agent* findAgent(ServerState& st, const QString& id, const QString& ws) {
    for (Agent& a : st.tools->agents)
        if (a.id == id && a.workspaceId == ws)
            return &a;
    return nullptr;
}

// An agent changed only by its delegator or an administrator of its workspace.
bool mayChange(const ServerState& st, const Account& caller, const Agent& agent) {
    // The role is looked up in the agent's own workspace, so being an administrator elsewhere
    // gives no right over it.
    const QString role = st.roleIn(caller, agent.workspaceId);
    return agent.delegatorId == caller.id || role == QLatin1String("owner") ||
           role == QLatin1String("admin");
}

// Records the request, then runs the route.
Handler logged(ServerState& st, Handler handler) {
    // Handlers hold `st` by reference and run long after registration, so the state must outlive
    // the router.
    return [&st, h = std::move(handler)](const Request& req, const Responder& r) {
        // The entry is written before the handler runs, so requests that end in a refusal are
        // logged too. A request without a JSON body is logged with a null one.
        st.tools->log.push_back(Json{{"method", toStd(req.method)},
                                     {"path", toStd(req.path)},
                                     {"authorization", req.header("authorization").toStdString()},
                                     {"workspace", req.header("x-kelvo-workspace").toStdString()},
                                     {"body", req.json.value_or(Json())}});
        h(req, r);
    };
}

}  // namespace

// Call this once, before requests arrive: the first statement replaces `st.tools`, so a second
// call would drop every token, agent and log entry. The agent session routes read `st.tools` as
// well and need it to be set by the time they serve a request.
void registerAccessToolRoutes(Router& router, ServerState& st) {
    st.tools = std::make_shared<AccessTools>();
    // Scriptable through "/__test/auth-script" like the sign-in routes.
    ScriptedRouter scripted{router, st};
    // The order of the wrappers matters: `logged` is outside `signedIn`, so a call without a valid
    // sign-in is recorded before it is refused. The lambda captures locals by reference and must
    // not be used after registration.
    auto add = [&](const char* method, const char* path, SignedInHandler h) {
        scripted.add(QString::fromLatin1(method), QString::fromLatin1(path),
                     logged(st, signedIn(st, Hit::NotCounted, std::move(h))));
    };

    // --- personal access tokens ---
    add("GET", "/api/tokens",
        [&st](const Request& req, const Responder& r, Account* a, const QString& ws) {
            // Tokens are private to an account within one workspace; the same person sees another
            // list after switching workspace. Expired ones are listed as well, with their
            // `expires`, unlike the tokens of an agent.
            Json list = Json::array();
            for (const PersonalToken& t : st.tools->tokens)
                if (t.accountId == a->id && t.workspaceId == ws)
                    list.push_back(tokenJson(t));
            answer(st, req, r, 200,
                   Json{{"tokens", list}, {"scopes", textArray(grantableScopes(st, *a, ws))}});
        });
    // The checks run from input to permission to sign-in age, and the record is stored after all
    // of them, so a refused request leaves no token behind.
    add("POST", "/api/tokens",
        [&st](const Request& req, const Responder& r, Account* a, const QString& ws) {
            // A missing body is treated as an empty object, so it fails the name check below with
            // a 400.
            const Json body = req.json.value_or(Json::object());
            const QString name = getString(body, "name").value_or(QString()).trimmed();
            const QStringList scopes = texts(getArray(body, "scopes"));
            // A missing lifetime becomes 0, which is not among the accepted ones and is refused
            // further down.
            const qint64 days = boundedInt(body, "days", 1, 365).value_or(0);
            const QStringList allowed = grantableScopes(st, *a, ws);
            if (name.isEmpty() || name.size() > 60 || scopes.isEmpty())
                return r.error(400, QStringLiteral("Give it a name and choose what it can read."));
            // One scope outside the caller's own rights refuses the whole request; the list is not
            // trimmed to what is allowed. The rights are those held now, in this workspace.
            for (const QString& s : scopes)
                if (!allowed.contains(s))
                    return r.error(403,
                                   QStringLiteral("You can’t grant more access than you have."));
            if (days != 30 && days != 90 && days != 180 && days != 365)
                return r.error(400,
                               QStringLiteral("Choose a lifetime of 30, 90, 180 or 365 days."));
            if (!recentEnough(st, req, r))
                return;
            // 32 random bytes become 43 base64url characters, so the value is 53 characters long
            // with its ten-character prefix.
            const QString value =
                QStringLiteral("kelvo_pat_") + toBase64UrlNoPad(secureRandomBytes(32));
            PersonalToken t;
            t.id = st.newId(QStringLiteral("tok"));
            t.accountId = a->id;
            t.workspaceId = ws;
            t.name = name;
            // 14 characters are the ten of "kelvo_pat_" plus four random ones, enough to tell
            // tokens apart in a list.
            t.prefix = value.left(14);
            t.digest = digestOf(value);
            t.scopes = scopes;
            t.expires = nowMs() + days * kDayMs;
            st.tools->tokens.push_back(t);
            // The one reply of this route that carries the value. The record keeps its digest
            // alone, so a client that loses the value has to create another token.
            answer(st, req, r, 200,
                   Json{{"token", toStd(value)}, {"id", toStd(t.id)}, {"prefix", toStd(t.prefix)}});
        });
    add("DELETE", "/api/tokens/{id}",
        [&st](const Request& req, const Responder& r, Account* a, const QString& ws) {
            auto& list = st.tools->tokens;
            // The owner and the workspace are part of the match, so someone else's token gives the
            // same 404 as an unknown id.
            const auto it = std::find_if(list.begin(), list.end(), [&](const PersonalToken& t) {
                return t.id == req.params.value(0) && t.accountId == a->id && t.workspaceId == ws;
            });
            if (it == list.end())
                return r.error(404, QStringLiteral("This token no longer exists."));
            // A personal token is erased for good, so deleting it twice gives 404 the second time.
            // Agent tokens are flagged instead.
            list.erase(it);
            answer(st, req, r, 200, Json::object());
        });

    // --- billing ---
    add("GET", "/api/enterprise/billing",
        [&st](const Request& req, const Responder& r, Account* a, const QString& ws) {
            const QString role = st.roleIn(*a, ws);
            if (role != QLatin1String("owner") && role != QLatin1String("admin"))
                return r.error(403, QStringLiteral("Only administrators can see billing."));
            // A failure set by a test wins over a seeded answer. `value` gives 0 for a workspace
            // without an entry, and statuses below 400 count as no failure.
            if (const int status = st.tools->billingFailure.value(ws); status >= 400)
                return r.error(status, QStringLiteral("Billing is unavailable right now."));
            // A seeded answer is sent as it is, without the seat count computed below.
            if (st.tools->billing.contains(ws))
                return answer(st, req, r, 200, st.tools->billing.value(ws));
            // Without a seeded answer the seats are counted from the accounts: an empty role means
            // no membership, and viewers take no seat. An owner, an admin, a viewer and an
            // outsider make 2.
            int seats = 0;
            for (const Account& m : st.accounts) {
                const QString mr = st.roleIn(m, ws);
                seats += !mr.isEmpty() && mr != QLatin1String("viewer") ? 1 : 0;
            }
            answer(st, req, r, 200, Json{{"plan", "none"}, {"seatsUsed", seats}});
        });

    // --- agents ---
    add("GET", "/api/agents",
        [&st](const Request& req, const Responder& r, Account*, const QString& ws) {
            // Every signed-in caller in the workspace sees all its agents, not just their own.
            // Deactivated ones are included with `active` false.
            Json list = Json::array();
            for (const Agent& agent : st.tools->agents)
                if (agent.workspaceId == ws)
                    list.push_back(agentJson(st, agent));
            answer(st, req, r, 200, Json{{"agents", list}});
        });
    // The creator becomes the delegator, which later decides who may make tokens for the agent. No
    // administrator role is asked for.
    add("POST", "/api/agents",
        [&st](const Request& req, const Responder& r, Account* a, const QString& ws) {
            const QString name =
                getString(req.json.value_or(Json::object()), "name").value_or(QString()).trimmed();
            if (name.isEmpty() || name.size() > 60)
                return r.error(400, QStringLiteral("Give the agent a name."));
            if (!recentEnough(st, req, r))
                return;
            Agent agent;
            agent.id = st.newId(QStringLiteral("agent"));
            agent.name = name;
            agent.workspaceId = ws;
            agent.delegatorId = a->id;
            // Growing the vector can move the stored agents, so pointers from `findAgent` do not
            // survive this line. The reply is built from the local copy.
            st.tools->agents.push_back(agent);
            answer(st, req, r, 200, Json{{"agent", agentJson(st, agent)}});
        });
    add("POST", "/api/agents/{id}/tokens",
        [&st](const Request& req, const Responder& r, Account* a, const QString& ws) {
            Agent* agent = findAgent(st, req.params.value(0), ws);
            if (!agent)
                return r.error(404, QStringLiteral("This agent no longer exists."));
            // Stricter than `mayChange`: an administrator may revoke another person's agent tokens
            // but not create them. A deactivated agent gets the same 403, even for its delegator.
            if (agent->delegatorId != a->id || !agent->active)
                return r.error(
                    403, QStringLiteral("Only the agent’s own person can create its tokens."));
            const Json body = req.json.value_or(Json::object());
            const QStringList scopes = texts(getArray(body, "scopes"));
            const QStringList allowed{QStringLiteral("agent:devices"),
                                      QStringLiteral("agent:sessions")};
            // `days` must be present and 1; leaving it out gives 0 and is refused. An empty scope
            // list shares this answer.
            if (scopes.isEmpty() || boundedInt(body, "days", 1, 365).value_or(0) != 1)
                return r.error(400, QStringLiteral("Agent tokens last one day."));
            for (const QString& s : scopes)
                if (!allowed.contains(s))
                    return r.error(400, QStringLiteral("Unknown agent scope."));
            if (!recentEnough(st, req, r))
                return;
            const QString value =
                QString(app::kAgentTokenPrefix) + toBase64UrlNoPad(secureRandomBytes(32));
            AgentToken t;
            t.id = st.newId(QStringLiteral("atok"));
            // The visible part is the fixed prefix plus six random characters, so it follows the
            // prefix if its length changes.
            t.prefix = value.left(int(app::kAgentTokenPrefix.size()) + 6);
            t.digest = digestOf(value);
            t.scopes = scopes;
            // The lifetime is fixed here and not taken from the body, which could only have said
            // one day.
            t.expires = nowMs() + kDayMs;
            agent->tokens.push_back(t);
            answer(st, req, r, 200, Json{{"token", toStd(value)}, {"id", toStd(t.id)}});
        });
    add("DELETE", "/api/agents/{id}/tokens/{tokenId}",
        [&st](const Request& req, const Responder& r, Account* a, const QString& ws) {
            Agent* agent = findAgent(st, req.params.value(0), ws);
            // A caller without the right to change the agent gets the same 404 as for an unknown
            // id, so the answer does not reveal that the agent exists.
            if (!agent || !mayChange(st, *a, *agent))
                return r.error(404, QStringLiteral("This agent no longer exists."));
            for (AgentToken& t : agent->tokens)
                if (t.id == req.params.value(1)) {
                    // The token stays in the vector with its flag set. Revoking it again, or after
                    // it has expired, finds it and answers 200 once more.
                    t.revoked = true;
                    return answer(st, req, r, 200, Json::object());
                }
            r.error(404, QStringLiteral("This token no longer exists."));
        });
    add("DELETE", "/api/agents/{id}",
        [&st](const Request& req, const Responder& r, Account* a, const QString& ws) {
            Agent* agent = findAgent(st, req.params.value(0), ws);
            if (!agent || !mayChange(st, *a, *agent))
                return r.error(404, QStringLiteral("This agent no longer exists."));
            // The agent is kept as an inactive record, so lists still show it. Clearing `active`
            // is enough for `live` to fail; the loop also marks each token, so none would work
            // again if the agent were switched back on.
            agent->active = false;
            for (AgentToken& t : agent->tokens)
                t.revoked = true;
            answer(st, req, r, 200, Json::object());
        });

    // The agent's own profile, for a live agent token sent as the only credential.
    scripted.add(
        QStringLiteral("GET"), QStringLiteral("/api/agent/v1/me"),
        logged(st, [&st](const Request& req, const Responder& r) {
            // This route goes without `signedIn`, because the bearer is an agent token and not a
            // member's session.
            const QString token = req.bearerToken();
            // The workspace comes from the agent, so naming one in the header is an error,
            // reported before the token is looked at.
            if (!req.header("x-kelvo-workspace").isEmpty())
                return r.error(400, QStringLiteral("An agent token works without a workspace."));
            // The form check comes first, so a member's session token is turned away without
            // hashing or searching.
            if (app::isAgentTokenForm(token)) {
                const QByteArray digest = digestOf(token);
                for (Agent& agent : st.tools->agents)
                    for (AgentToken& t : agent.tokens)
                        if (t.digest == digest && live(t, agent)) {
                            // `t` is a reference into the stored agent, so the new time shows up
                            // in the agent list.
                            t.lastUsed = nowMs();
                            const auto d = st.accounts.constFind(agent.delegatorId);
                            return answer(
                                st, req, r, 200,
                                Json{{"agent",
                                      {{"id", toStd(agent.id)}, {"name", toStd(agent.name)}}},
                                     {"delegator",
                                      {{"id", toStd(agent.delegatorId)},
                                       {"name", d == st.accounts.cend() ? "" : toStd(d->name)}}},
                                     {"scopes", textArray(t.scopes)}});
                        }
            }
            // A malformed, unknown, expired or revoked token and one of an inactive agent all end
            // here with the same answer, so the client cannot tell which it was.
            r.error(401, QStringLiteral("This agent token is not valid."));
        }));

    // --- hooks ---
    auto hook = [&](const char* method, const char* path, Handler h) {
        // Hooks go to the plain router, so they are neither logged nor scriptable, and a test's
        // own calls do not mix with the requests it inspects.
        router.add(QString::fromLatin1(method), QString::fromLatin1(path),
                   testHook(st, std::move(h)));
    };
    // {"workspace", "answer"} seeds the billing answer; {"workspace", "status"} makes it fail.
    hook("POST", "/__test/billing", [&st](const Request& req, const Responder& r) {
        const Json body = req.json.value_or(Json::object());
        const QString ws = getString(body, "workspace").value_or(QString());
        if (const auto it = body.find("answer"); it != body.end())
            st.tools->billing.insert(ws, *it);
        // Written on every call, so a body without "status" stores 0 and ends an earlier failure.
        // A seeded answer, in contrast, stays until another replaces it: seed one, send a 503,
        // then send just the workspace, and the seeded answer is back.
        st.tools->billingFailure.insert(ws, int(boundedInt(body, "status", 0, 599).value_or(0)));
        r.json(200, Json::object());
    });
    // {"maxAgeMs": n or null, "ageExisting": true}: the recent sign-in limit; ageExisting makes
    // every sign-in made so far count as old.
    hook("POST", "/__test/recent-sign-in", [&st](const Request& req, const Responder& r) {
        const Json body = req.json.value_or(Json::object());
        const auto age = boundedInt(body, "maxAgeMs", 0, kMaxSpanMs);
        // A body without "maxAgeMs" removes the limit, so a test that wants old sign-ins refused
        // must send the limit together with "ageExisting".
        st.tools->recentSignInMaxAgeMs = age ? std::optional<qint64>(*age) : std::nullopt;
        // Time 0 makes a session's age the whole time since 1970, beyond any ordinary limit.
        // Sessions made afterwards keep their real time and pass.
        if (getBool(body, "ageExisting").value_or(false))
            for (Session& s : st.sessions)
                s.issuedAtMs = 0;
        r.json(200, Json::object());
    });
    // {"features": object or null}: the "features" of GET /api/config (null: left out).
    hook("POST", "/__test/features", [&st](const Request& req, const Responder& r) {
        const Json body = req.json.value_or(Json::object());
        const auto it = body.find("features");
        // A missing key and an explicit null both store null, so an empty body resets the
        // features.
        st.features = it == body.end() ? Json() : *it;
        r.json(200, Json::object());
    });
    // {"agentId"}: the agent's tokens run out now.
    hook("POST", "/__test/agents/expire", [&st](const Request& req, const Responder& r) {
        const QString id =
            getString(req.json.value_or(Json::object()), "agentId").value_or(QString());
        // An unknown id changes nothing and still answers 200. Tokens created after this call get
        // their full day again.
        for (Agent& agent : st.tools->agents)
            if (agent.id == id)
                for (AgentToken& t : agent.tokens)
                    t.expires = nowMs() - 1;
        r.json(200, Json::object());
    });
    // ?path=: the logged requests of that path (all without it), oldest first.
    hook("GET", "/__test/tool-requests", [&st](const Request& req, const Responder& r) {
        // The path is decoded before it is compared, so "%2Fapi%2Ftokens" finds "/api/tokens". The
        // whole path must match; a leading part is not enough.
        const QString path = req.query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded);
        Json list = Json::array();
        for (const Json& e : st.tools->log)
            if (path.isEmpty() || getString(e, "path") == path)
                list.push_back(e);
        r.json(200, Json{{"requests", list}});
    });
}

}  // namespace kelvo::testserver
