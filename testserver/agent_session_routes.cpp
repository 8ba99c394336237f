// Attended sessions for AI agents: an agent signed in with its token lists the workspace's
// computers and asks one that waits as a host for a session; the host decides ("agentMode",
// "fullMinutes"); both sides hear "approved" with the participant; the server grants, renews and
// revokes the short input lease ("agent.lease") and orders mode changes ("agent.mode"). Test
// hooks revoke, re-grant, order a mode and change the participant's ids.
#include <QCryptographicHash>
#include <QDateTime>
#include <QTimer>
#include <QUuid>

#include "app/network/agent_token.h"
#include "testserver/access.h"
#include "testserver/access_tools.h"
#include "testserver/input_limits.h"
#include "testserver/routes.h"
#include "testserver/signalling_hub.h"
#include "testserver/socket_hub.h"
#include "toolkit/secure_random.h"

namespace kelvo::testserver {
namespace {

// Pairs an agent with a host that is already waiting and keeps the input lease between them alive.
// A request stores an `AgentSession` under the session's id, fills in the participant and sets two
// callbacks before it announces the join; the host's decision then sets the mode, and the approval
// grants the first lease. From there a timer repeats the lease to both sides until it is revoked
// or the session ends. The routes, callbacks and hooks share one store and look sessions up by id
// each time, since a record can vanish between two events.
constexpr qint64 kLeaseMs = 30'000;
// A third of the lease time: a lease sent at 0 s is repeated at 10 s and 20 s, before its 30 s run
// out.
constexpr int kRenewMs = 10'000;

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

QString uuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// What the server keeps for one agent session besides the session record itself.
struct AgentSession {
    QString agentId;
    // What the agent asked for, "full" or "supervised". It is shown to the host but does not set
    // the mode.
    QString requestedMode;
    QString leaseId;
    // Goes up by one with each grant, so the first lease has epoch 1. Renewals repeat the number
    // and revoking leaves it alone, so a higher epoch means a newer grant.
    qint64 epoch = 0;
    // A span, not a point in time, so the two sides need no common clock. The lease hook can
    // change it, and later renewals then send the new value.
    qint64 expiresInMs = kLeaseMs;
    bool revoked = false;
    // Null until the first grant. Assigning a new timer destroys the old one and its connection,
    // so a session has one renewal running at most.
    std::unique_ptr<QTimer> renewal;
    std::vector<Json> modeReports;  // bodies of POST .../agent-mode
};

// One instance is shared by the handlers through a `shared_ptr` and lives as long as one of them
// does.
struct AgentSessions {
    // Agents and people are named by UUIDs towards the host (receipts carry them); the server's
    // own ids are short, so each gets a UUID that stays for the server's life.
    QHash<QString, QString> uuidOf;
    // Keyed by session id. Entries stay after a session ends, so the inspection hook can still
    // read them while the signalling hub knows the session.
    QHash<QString, std::shared_ptr<AgentSession>> bySession;
    // Read when a lease is granted; a timer already running keeps the interval it started with.
    int renewMs = kRenewMs;

    // Creates the UUID on first use and returns the same one afterwards, so the host sees one
    // identity for an agent across sessions.
    QString uuidFor(const QString& id) {
        auto it = uuidOf.find(id);
        if (it == uuidOf.end())
            it = uuidOf.insert(id, uuid());
        return it.value();
    }
};

// The live agent token of the bearer, with its agent; null when there is none.
Agent* agentOf(ServerState& st, const Request& req, AgentToken** token = nullptr) {
    // Returns null for a bearer of another form and for a request that names a workspace, as the
    // workspace is that of the agent. On success it also stamps `lastUsed`. The agent and token
    // pointers lead into vectors and are good for the current request only.
    const QString value = req.bearerToken();
    if (!app::isAgentTokenForm(value) || !req.header("x-kelvo-workspace").isEmpty())
        return nullptr;
    const QByteArray digest = QCryptographicHash::hash(value.toUtf8(), QCryptographicHash::Sha256);
    for (Agent& agent : st.tools->agents)
        for (AgentToken& t : agent.tokens)
            if (t.digest == digest && agent.active && !t.revoked && t.expires > nowMs()) {
                t.lastUsed = nowMs();
                if (token)
                    *token = &t;
                return &agent;
            }
    return nullptr;
}

// The newest host session of the device that waits for someone to join.
RemoteSessionRecord* waitingHost(ServerState& st, const QString& deviceId) {
    // The search does not stop at the first match: a later one in the order of `ids()` replaces
    // it. A session qualifies if it is a share by this device, nobody has joined, it has not ended
    // and its host is connected.
    RemoteSessionRecord* found = nullptr;
    for (const QString& id : st.signalling->ids()) {
        RemoteSessionRecord* s = st.signalling->find(id);
        if (s && s->kind == QLatin1String("share") && s->hostDeviceId == deviceId && !s->joined &&
            s->status != QLatin1String("ended") && s->host.socket)
            found = s;
    }
    return found;
}

// Sends the same frame to the host (true) and the viewer (false), so both hold the same id and
// epoch. The mode is left out unless given, and neither the grant nor the renewals give one.
void sendLease(ServerState& st, RemoteSessionRecord& s, AgentSession& a,
               std::optional<QString> mode = std::nullopt) {
    Json frame{{"type", "agent.lease"},
               {"leaseId", toStd(a.leaseId)},
               {"epoch", a.epoch},
               {"expiresInMs", a.expiresInMs}};
    if (mode)
        frame["mode"] = toStd(*mode);
    st.signalling->send(s, true, frame);
    st.signalling->send(s, false, frame);
}

// A grant always makes a new lease, with a fresh random id and the next epoch; a re-grant after
// epoch 1 sends epoch 2. It also clears an earlier revocation.
void grantLease(ServerState& st, AgentSessions& store, RemoteSessionRecord& s, AgentSession& a) {
    a.leaseId = toBase64UrlNoPad(secureRandomBytes(32));
    a.epoch += 1;
    a.revoked = false;
    // The first frame goes out at once; the timer fires only after a full interval, and input
    // would have to wait that long otherwise.
    sendLease(st, s, a);
    a.renewal = std::make_unique<QTimer>();
    // The timer keeps the id and not the record, which may be gone when it fires. Holding `store`
    // by reference works because the timer belongs to a session inside that store and is destroyed
    // with it.
    const QString sessionId = s.id;
    QObject::connect(a.renewal.get(), &QTimer::timeout, [&st, &store, sessionId] {
        RemoteSessionRecord* rs = st.signalling->find(sessionId);
        const auto it = store.bySession.find(sessionId);
        // Nothing tells the timer that a session has ended, so it finds out on its next tick and
        // stops itself.
        if (!rs || it == store.bySession.end() || rs->status == QLatin1String("ended")) {
            if (it != store.bySession.end() && it.value()->renewal)
                it.value()->renewal->stop();
            return;
        }
        // A renewal repeats the current id and epoch and just starts the span again on both sides.
        sendLease(st, *rs, *it.value());
    });
    a.renewal->start(store.renewMs);
}

// The epoch stays, so a later grant continues the count. The timer may still be null when a test
// revokes before the host has approved.
void revokeLease(ServerState& st, RemoteSessionRecord& s, AgentSession& a) {
    a.revoked = true;
    if (a.renewal)
        a.renewal->stop();
    // The frame names no lease, so it revokes whichever one a side holds. With the timer stopped,
    // no renewal follows to bring it back.
    const Json frame{{"type", "agent.lease"}, {"revoked", true}};
    st.signalling->send(s, true, frame);
    st.signalling->send(s, false, frame);
}

}  // namespace

void registerAgentSessionRoutes(Router& router, ServerState& st) {
    // The handlers below copy this pointer, which keeps the store alive after registration
    // returns.
    auto store = std::make_shared<AgentSessions>();
    auto add = [&router](const char* method, const char* path, Handler h) {
        router.add(QString::fromLatin1(method), QString::fromLatin1(path), std::move(h));
    };
    auto hook = [&](const char* method, const char* path, Handler h) {
        router.add(QString::fromLatin1(method), QString::fromLatin1(path),
                   testHook(st, std::move(h)));
    };

    // The computers of the agent's workspace, and whether each waits as a host right now.
    add("GET", "/api/agent/v1/devices", [&st](const Request& req, const Responder& r) {
        AgentToken* token = nullptr;
        Agent* agent = agentOf(st, req, &token);
        // `agentOf` sets `token` whenever it returns an agent, so the scope check may use it
        // without a null test. A bad token gives 401, a good one without the scope 403.
        if (!agent)
            return r.error(401, QStringLiteral("This agent token is not valid."));
        if (!token->scopes.contains(QStringLiteral("agent:devices")))
            return r.error(403, QStringLiteral("This token may not list computers."));
        Json devices = Json::array();
        // "online" and "waiting" are separate: a connected computer that shares nothing is online
        // but not waiting. Without a socket hub each one counts as offline.
        for (const Device& d : st.devices)
            if (d.workspaces.contains(agent->workspaceId))
                devices.push_back(Json{{"id", toStd(d.id)},
                                       {"name", toStd(d.name)},
                                       {"platform", toStd(d.platform)},
                                       {"online", st.hub && st.hub->online(d.id)},
                                       {"waiting", waitingHost(st, d.id) != nullptr}});
        answer(st, req, r, 200, Json{{"devices", devices}});
    });

    // {"deviceId", "mode": "full" | "supervised"}: the agent asks the device's waiting host.
    add("POST", "/api/agent/v1/sessions", [&st, store](const Request& req, const Responder& r) {
        AgentToken* token = nullptr;
        Agent* agent = agentOf(st, req, &token);
        if (!agent)
            return r.error(401, QStringLiteral("This agent token is not valid."));
        if (!token->scopes.contains(QStringLiteral("agent:sessions")))
            return r.error(403, QStringLiteral("This token may not start sessions."));
        const Json body = req.json.value_or(Json::object());
        const QString deviceId = getString(body, "deviceId").value_or(QString());
        const auto d = st.devices.constFind(deviceId);
        // A computer outside the agent's workspace gives the same 404 as an unknown id.
        if (d == st.devices.cend() || !d->workspaces.contains(agent->workspaceId))
            return r.error(404, QStringLiteral("Device not found."));
        RemoteSessionRecord* s = waitingHost(st, deviceId);
        if (!s)
            return r.error(409, QStringLiteral("The computer is not waiting for a session."),
                           QStringLiteral("host_not_waiting"));
        // A copy, with empty fields if the account no longer exists.
        const Account delegator = st.accounts.value(agent->delegatorId);
        auto a = std::make_shared<AgentSession>();
        a->agentId = agent->id;
        // Anything but the exact text "full", including a missing mode, counts as supervised.
        a->requestedMode =
            getString(body, "mode") == QStringLiteral("full") ? "full" : "supervised";
        // Stored before the join is announced, because both callbacks below look the session up
        // here and do nothing without it. An entry from an earlier request for this session is
        // replaced, along with its timer.
        store->bySession.insert(s->id, a);
        // The participant starts as supervised whatever the agent asked for; its wish travels in
        // "requestedMode", and the host's decision alone can raise the mode.
        s->participant = Json{{"kind", "agent"},
                              {"agent", toStd(agent->name)},
                              {"onBehalfOf", toStd(delegator.name)},
                              {"requestedMode", toStd(a->requestedMode)},
                              {"mode", "supervised"},
                              {"modeExpiresAt", nullptr},
                              {"agentId", toStd(store->uuidFor(agent->id))},
                              {"onBehalfOfId", toStd(store->uuidFor(delegator.id))}};
        s->viewer.name = agent->name;
        s->viewer.verified = true;
        s->viewer.workspace = st.workspaces.value(agent->workspaceId).name;
        // The callbacks keep the id and find the record again, as the host may decide much later.
        const QString sessionId = s->id;
        // The host's decision sets the mode the participant carries in "approved"; a
        // lease follows the approval.
        s->onDecision = [&st, store, sessionId](const Json& decision) {
            RemoteSessionRecord* rs = st.signalling->find(sessionId);
            const auto it = store->bySession.find(sessionId);
            // A refusal, or a decision without "approve", leaves the participant as it was.
            if (!rs || it == store->bySession.end() || !getBool(decision, "approve").value_or(false))
                return;
            const bool full = getString(decision, "agentMode") == QStringLiteral("full");
            // 15 minutes unless the host says otherwise, held between 1 and 60: 0 becomes 1 and 90
            // becomes 60. The default gives an expiry 900,000 ms from now.
            const qint64 minutes = std::clamp<qint64>(getInt(decision, "fullMinutes").value_or(15), 1, 60);
            rs->participant["mode"] = full ? "full" : "supervised";
            // The expiry is null in supervised mode, so it is set exactly when the mode is full.
            rs->participant["modeExpiresAt"] = full ? Json(nowMs() + minutes * 60'000) : Json();
        };
        s->afterApproval = [&st, store, sessionId] {
            RemoteSessionRecord* rs = st.signalling->find(sessionId);
            const auto it = store->bySession.find(sessionId);
            if (rs && it != store->bySession.end())
                grantLease(st, *store, *rs, *it.value());
        };
        // Comes after the participant, the viewer and both callbacks are in place, so whatever the
        // join sets off finds them complete.
        st.signalling->joined(*s);
        answer(st, req, r, 200,
               Json{{"sessionId", toStd(s->id)},
                    {"ticket", toStd(s->viewer.ticket)},
                    {"deviceId", toStd(deviceId)},
                    {"participant", s->participant}});
    });

    // The host takes full control back; the agent hears the new mode.
    add("POST", "/api/sessions/{id}/agent-mode",
        signedIn(st, Hit::NotCounted,
                 [&st, store](const Request& req, const Responder& r, Account* a, const QString&) {
                     RemoteSessionRecord* s = st.signalling->find(req.params.value(0));
                     const auto it = store->bySession.find(req.params.value(0));
                     // Only the account that hosts the session may do this. A session without an
                     // agent gives the same 404 as an unknown one.
                     if (!s || s->host.accountId != a->id || it == store->bySession.end())
                         return r.error(404, QStringLiteral("Session not found."));
                     const Json body = req.json.value_or(Json::object());
                     // This route can only lower the mode; full control comes from the host's
                     // decision.
                     if (getString(body, "mode") != QStringLiteral("supervised"))
                         return r.error(400, QStringLiteral("Only supervised can be asked for."));
                     // Kept so that a test can read back what the host reported, in order of
                     // arrival.
                     it.value()->modeReports.push_back(body);
                     s->participant["mode"] = "supervised";
                     s->participant["modeExpiresAt"] = nullptr;
                     // Goes to the agent's side alone, as the host made the change itself. The
                     // lease is untouched and keeps renewing.
                     st.signalling->send(*s, false, Json{{"type", "agent.mode"}, {"mode", "supervised"}});
                     answer(st, req, r, 200, Json::object());
                 }));

    // --- hooks ---
    auto named = [&st, store](const Json& body, const Responder& r,
                              std::shared_ptr<AgentSession>* a) -> RemoteSessionRecord* {
        // Finds the session a hook's body names. When it returns null the 404 has been sent, so
        // the hook must simply return.
        const QString id = getString(body, "sessionId").value_or(QString());
        RemoteSessionRecord* s = st.signalling->find(id);
        const auto it = store->bySession.find(id);
        if (!s || it == store->bySession.end()) {
            r.error(404, QStringLiteral("No agent session."));
            return nullptr;
        }
        *a = it.value();
        return s;
    };
    // {"sessionId"}: the lease is revoked on both sides and renewals stop.
    hook("POST", "/__test/agent/revoke", [&st, named](const Request& req, const Responder& r) {
        std::shared_ptr<AgentSession> a;
        if (RemoteSessionRecord* s = named(req.json.value_or(Json::object()), r, &a)) {
            revokeLease(st, *s, *a);
            // Replies with the epoch of the revoked lease; the next grant will carry one more.
            r.json(200, Json{{"epoch", a->epoch}});
        }
    });
    // {"sessionId", "leaseId"?, "epoch"?, "expiresInMs"?, "mode"?}: one lease frame as given
    // (defaults: a new id and the next epoch, renewed from then on), raw fields sent unchecked.
    hook("POST", "/__test/agent/lease",
         [&st, store, named](const Request& req, const Responder& r) {
             const Json body = req.json.value_or(Json::object());
             std::shared_ptr<AgentSession> a;
             RemoteSessionRecord* s = named(body, r, &a);
             if (!s)
                 return;
             // With neither id nor epoch given, this is a real grant: it changes the stored lease
             // and restarts the renewals. A given "expiresInMs" is kept for them.
             if (!body.contains("leaseId") && !body.contains("epoch")) {
                 if (const auto ms = boundedInt(body, "expiresInMs", 0, kMaxSpanMs))
                     a->expiresInMs = *ms;
                 grantLease(st, *store, *s, *a);
                 return r.json(200, Json{{"leaseId", toStd(a->leaseId)}, {"epoch", a->epoch}});
             }
             // Otherwise one frame is sent and nothing is stored. Values pass through with
             // whatever type they have, and missing ones come from the current lease. With a
             // stored epoch of 3, `"epoch": 1` sends an outdated frame once, and the next renewal
             // says 3 again.
             Json frame{{"type", "agent.lease"},
                        {"leaseId", body.value("leaseId", Json(toStd(a->leaseId)))},
                        {"epoch", body.value("epoch", Json(a->epoch))},
                        {"expiresInMs", body.value("expiresInMs", Json(a->expiresInMs))}};
             if (body.contains("mode"))
                 frame["mode"] = body["mode"];
             st.signalling->send(*s, true, frame);
             st.signalling->send(*s, false, frame);
             r.json(200, frame);
         });
    // {"sessionId", "mode", "expiresAt"}: "agent.mode" to both sides.
    hook("POST", "/__test/agent/mode", [&st, named](const Request& req, const Responder& r) {
        const Json body = req.json.value_or(Json::object());
        std::shared_ptr<AgentSession> a;
        RemoteSessionRecord* s = named(body, r, &a);
        if (!s)
            return;
        // Just the frames are sent; the stored participant keeps its mode, so a test can order a
        // mode without changing what the session hook reports.
        Json frame{{"type", "agent.mode"}, {"mode", body.value("mode", Json("supervised"))}};
        if (body.contains("expiresAt"))
            frame["expiresAt"] = body["expiresAt"];
        st.signalling->send(*s, true, frame);
        st.signalling->send(*s, false, frame);
        r.json(200, frame);
    });
    // {"sessionId", "agentId"?, "onBehalfOfId"?}: the participant a later "approved" carries.
    hook("POST", "/__test/agent/participant",
         [named](const Request& req, const Responder& r) {
             const Json body = req.json.value_or(Json::object());
             std::shared_ptr<AgentSession> a;
             RemoteSessionRecord* s = named(body, r, &a);
             if (!s)
                 return;
             // A key that is present is copied as it is, even null or another type; an absent one
             // keeps its value.
             for (const char* key : {"agentId", "onBehalfOfId"})
                 if (body.contains(key))
                     s->participant[key] = body[key];
             r.json(200, s->participant);
         });
    // {"sessionId"} or {"renewMs"}: the session's agent state, or how often leases renew.
    hook("POST", "/__test/agent/options", [store](const Request& req, const Responder& r) {
        const Json body = req.json.value_or(Json::object());
        // Affects leases granted from now on. To speed up a running session, set this and then
        // grant again through the lease hook. Without "renewMs" the call just reports the current
        // interval.
        if (const auto ms = boundedInt(body, "renewMs", 10, 600'000))
            store->renewMs = int(std::clamp<qint64>(*ms, 10, 600'000));
        r.json(200, Json{{"renewMs", store->renewMs}});
    });
    // Shows a session's participant, lease and reports without changing them, so a test can poll
    // it.
    hook("GET", "/__test/agent/session", [&st, store](const Request& req, const Responder& r) {
        const QString id = req.query.queryItemValue(QStringLiteral("sessionId"));
        RemoteSessionRecord* s = st.signalling->find(id);
        const auto it = store->bySession.find(id);
        if (!s || it == store->bySession.end())
            return r.error(404, QStringLiteral("No agent session."));
        Json reports = Json::array();
        for (const Json& b : it.value()->modeReports)
            reports.push_back(b);
        r.json(200, Json{{"participant", s->participant},
                         {"leaseId", toStd(it.value()->leaseId)},
                         {"epoch", it.value()->epoch},
                         {"revoked", it.value()->revoked},
                         {"modeReports", reports}});
    });
}

}  // namespace kelvo::testserver
