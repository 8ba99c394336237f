// Anytime access: the host records and their device keys, grants, the agent's signed calls
// (challenge, then the call itself, verified against the registered key) and the viewers'
// requests, which an accepted call turns into a remote session with a ticket for each side.
#include <QCryptographicHash>
#include <QDateTime>
#include <QRegularExpression>
#include <memory>

#include "testserver/access.h"
#include "testserver/input_limits.h"
#include "testserver/routes.h"
#include "testserver/signalling_hub.h"
#include "testserver/socket_hub.h"
#include "testserver/unattended_store.h"
#include "toolkit/host_channel_keys.h"
#include "toolkit/secure_random.h"

namespace kelvo::testserver {

namespace {

// Two minutes: a request the agent has not taken by then turns from "pending" to "expired".
constexpr qint64 kRequestLifetimeMs = 120'000;
// Told to both sides as "previewSeconds" in the grant of a preview session.
constexpr qint64 kPreviewSeconds = 30;
// A grant lasts at most a hundred years: any longer reads as "for good" and still fits the clock.
constexpr qint64 kMaxGrantDays = 36'500;

// Each failed proof answers with this one text and code; the precise reason goes only to the
// agentCalls log.
const QString kProofRefused = QStringLiteral("The host proof was refused.");
const QString kProofRefusedCode = QStringLiteral("host_proof_refused");

// The real time plus the offset set by the clock hook. Creation and expiry times must all come
// from here, or moving the clock would shift some of them and not others.
qint64 nowMs(const UnattendedStore& store) {
    return QDateTime::currentMSecsSinceEpoch() + store.clockOffsetMs;
}

// A SHA-256 in hex: 32 bytes, 64 digits. Upper case is refused because the agent route compares
// this text with the output of toHex(), which is lower case.
bool validHash(const QString& hash) {
    static const QRegularExpression re(QStringLiteral("^[0-9a-f]{64}$"));
    return re.match(hash).hasMatch();
}

// The agent route handles "poll" and "result" in branches of their own and treats what is left as
// "accept", so a purpose added here needs its own branch there.
bool validPurpose(const QString& purpose) {
    return purpose == QLatin1String("poll") || purpose == QLatin1String("accept") ||
           purpose == QLatin1String("result");
}

// An empty or unknown id counts as not live, which covers requests that have not been accepted
// yet.
bool sessionLive(ServerState& st, const QString& sessionId) {
    if (sessionId.isEmpty() || !st.signalling)
        return false;
    const RemoteSessionRecord* s = st.signalling->find(sessionId);
    return s && s->status != QLatin1String("ended") && s->status != QLatin1String("denied");
}

// A device is busy while a session opened by one of its connect or preview requests is live.
// Restarts are passed over because accepting one opens no session.
bool deviceBusy(ServerState& st, const UnattendedStore& store, const QString& deviceId) {
    for (const UnattendedRequest& q : store.requests)
        if (q.deviceId == deviceId && q.kind != QLatin1String("reboot") &&
            sessionLive(st, q.sessionId))
            return true;
    return false;
}

// No timer runs: the sweep happens when an agent call is verified or a viewer asks for a status.
// Only pending requests change. At 120,000 ms of age a request still waits, at 120,001 it is
// expired.
void expireRequests(UnattendedStore& store) {
    const qint64 now = nowMs(store);
    for (UnattendedRequest& q : store.requests)
        if (q.status == QLatin1String("pending") && now - q.createdMs > kRequestLifetimeMs)
            q.status = QStringLiteral("expired");
}

}  // namespace

// The answer of every route here: first a failure a test scripted for this path (status 0
// holds the answer back for good, as a lost one), then the server-wide delay and failure hooks.
void unattendedAnswer(ServerState& st, UnattendedStore& store, const Request& req,
                      const Responder& r, int status, const Json& body) {
    // The match is on the path as requested, with the ids filled in, not on the route pattern. The
    // handler has done its work by now, so a scripted failure loses the answer but not the change,
    // and a client's retry meets the changed state.
    auto it = store.failures.find(req.path);
    if (it != store.failures.end() && it->count > 0) {
        // Copied first, because the erase below ends the life of the entry.
        const int failure = it->status;
        // With a count of 2, two answers fail and the third goes through, the entry being gone by
        // then.
        if (--it->count == 0)
            store.failures.erase(it);
        if (failure == 0) {
            // Holding a copy keeps the responder alive after the handler returns, so the request
            // stays open.
            static std::vector<Responder> held;  // never answered; the client gives up
            held.push_back(r);
            return;
        }
        return r.error(failure, QStringLiteral("Scripted failure."));
    }
    // take() removes the override, so it replaces one answer, always with status 200 whatever the
    // route meant to send.
    if (st.signalling && st.signalling->overrides.contains(req.path))
        return r.json(200, st.signalling->overrides.take(req.path));
    answer(st, req, r, status, body);
}

void registerUnattendedRoutes(Router& router, ServerState& st,
                              const std::shared_ptr<UnattendedStore>& store);

namespace {
// Called by the settings and grant routes once their change is made, so refused calls leave no
// entry. A request without a JSON body is logged with null.
void logChange(UnattendedStore& store, const Request& req) {
    store.changeLog.push_back(Json{{"method", toStd(req.method)},
                                   {"path", toStd(req.path)},
                                   {"body", req.json.value_or(Json())}});
}
}  // namespace

// Registers the whole flow: the owner's PUT stores the switches and the device key, a viewer posts
// a request, the agent polls and accepts it with signed calls, and the viewer reads the grant by
// asking for the request's status. The handlers hold plain references to the state and the store,
// so the caller must keep both alive as long as the router.
void registerUnattendedRoutes(Router& router, ServerState& st,
                              const std::shared_ptr<UnattendedStore>& storePtr) {
    UnattendedStore& store = *storePtr;
    auto add = [&router](const char* method, const char* path, Handler h) {
        router.add(QString::fromLatin1(method), QString::fromLatin1(path), std::move(h));
    };
    // Successful answers of the routes go through here so that tests can script them. Refusals are
    // written with r.error directly and do not use up a scripted failure.
    auto reply = [&st, &store](const Request& req, const Responder& r, int status,
                               const Json& body) {
        unattendedAnswer(st, store, req, r, status, body);
    };
    // The device of the caller's workspace that the caller owns, else the failure answered.
    auto ownDevice = [&st](const Request& req, const Responder& r, Account* a,
                           const QString& workspaceId) -> Device* {
        // A device of another workspace gets the same 404 as an unknown one, and only then is the
        // owner checked. On null the answer has already been written, so the caller must return
        // without another.
        auto it = st.devices.find(req.params.value(0));
        if (it == st.devices.end() || !it->workspaces.contains(workspaceId)) {
            r.error(404, QStringLiteral("Device not found."));
            return nullptr;
        }
        if (it->owner != a->id) {
            r.error(403, QStringLiteral("Only the device's owner can change anytime access."));
            return nullptr;
        }
        return &it.value();
    };

    // ------------------------------------------------------------------ settings and grants

    add("PUT", "/api/unattended/{deviceId}",
        signedIn(st, Hit::NotCounted,
                 [&st, &store, reply, ownDevice](const Request& req, const Responder& r, Account* a,
                                                 const QString& ws) {
                     Device* d = ownDevice(req, r, a, ws);
                     if (!d)
                         return;
                     const Json body = req.json.value_or(Json::object());
                     // The first PUT for a device creates its record through [].
                     UnattendedHost& h = store.hosts[d->id];
                     h.deviceId = d->id;
                     // The switches are replaced as a set: one left out is turned off, so a body
                     // of {"control": true} alone also switches enabled off.
                     h.enabled = getBool(body, "enabled") == true;
                     h.control = getBool(body, "control") == true;
                     h.reboot = getBool(body, "reboot") == true;
                     // Unlike the switches, a key that is not sent stays registered, so the owner
                     // can change settings without sending it again.
                     if (const Json* key = getObject(body, "publicKey"))
                         h.publicKey = *key;
                     logChange(store, req);
                     reply(req, r, 200, Json::object());
                 }));

    add("PUT", "/api/unattended/{deviceId}/grants/{userId}",
        signedIn(st, Hit::NotCounted,
                 [&store, reply, ownDevice](const Request& req, const Responder& r, Account* a,
                                            const QString& ws) {
                     Device* d = ownDevice(req, r, a, ws);
                     if (!d)
                         return;
                     const Json body = req.json.value_or(Json::object());
                     const QString user = req.params.value(1);
                     // The old grant goes first, so a user holds at most one per device and a
                     // second PUT replaces the rights and the expiry instead of adding to them.
                     std::erase_if(store.grants, [&](const UnattendedGrant& g) {
                         return g.deviceId == d->id && g.userId == user;
                     });
                     // Without "days" a grant lasts 30 days: 30 * 86,400,000 = 2,592,000,000 ms,
                     // already too large for 32 bits, hence qint64.
                     const qint64 days = boundedInt(body, "days", 1, kMaxGrantDays).value_or(30);
                     store.grants.push_back({d->id, user, getBool(body, "control") == true,
                                             nowMs(store) + days * 86'400'000});
                     logChange(store, req);
                     reply(req, r, 200, Json::object());
                 }));

    add("DELETE", "/api/unattended/{deviceId}/grants/{userId}",
        signedIn(st, Hit::NotCounted,
                 [&store, reply, ownDevice](const Request& req, const Responder& r, Account* a,
                                            const QString& ws) {
                     Device* d = ownDevice(req, r, a, ws);
                     if (!d)
                         return;
                     const QString user = req.params.value(1);
                     // Removing a grant that is not there still logs the call and answers 200, so
                     // the call can be repeated.
                     std::erase_if(store.grants, [&](const UnattendedGrant& g) {
                         return g.deviceId == d->id && g.userId == user;
                     });
                     logChange(store, req);
                     reply(req, r, 200, Json::object());
                 }));

    add("GET", "/api/unattended",
        signedIn(st, Hit::Counted,
                 [&st, &store, reply](const Request& req, const Responder& r, Account* a,
                                      const QString& ws) {
                     Json hosts = Json::array();
                     Json grants = Json::array();
                     // Every member of the workspace sees its hosts, not only the owners. Records
                     // whose device is gone or belongs to other workspaces are left out.
                     for (const UnattendedHost& h : store.hosts) {
                         const auto d = st.devices.constFind(h.deviceId);
                         if (d == st.devices.cend() || !d->workspaces.contains(ws))
                             continue;
                         // The switches go out as the numbers 1 and 0, while "online" and
                         // "preview" are booleans. "online" asks the socket hub, so it follows the
                         // device's open presence connection.
                         hosts.push_back(Json{{"device", toStd(h.deviceId)},
                                              {"owner", toStd(d->owner)},
                                              {"name", toStd(d->name)},
                                              {"platform", toStd(d->platform)},
                                              {"online", st.hub && st.hub->online(d->id)},
                                              {"preview", h.enabled},
                                              {"enabled", h.enabled ? 1 : 0},
                                              {"control", h.control ? 1 : 0},
                                              {"reboot", h.reboot ? 1 : 0}});
                     }
                     for (const UnattendedGrant& g : store.grants) {
                         const auto d = st.devices.constFind(g.deviceId);
                         if (d == st.devices.cend() || !d->workspaces.contains(ws))
                             continue;
                         // A device's owner sees all its grants; anyone else sees only their own.
                         if (d->owner != a->id && g.userId != a->id)
                             continue;
                         grants.push_back(Json{{"device", toStd(g.deviceId)},
                                               {"user_id", toStd(g.userId)},
                                               {"control", g.control ? 1 : 0},
                                               {"reboot", 0},
                                               {"expires", g.expiresMs}});
                     }
                     // Seeded entries are added as they stand after the computed ones; only their
                     // workspace is checked, and the device and owner rules above do not apply to
                     // them.
                     for (const UnattendedStore::Seeded& s : store.seeded) {
                         if (s.workspaceId != ws)
                             continue;
                         for (const Json& h : s.hosts)
                             hosts.push_back(h);
                         for (const Json& g : s.grants)
                             grants.push_back(g);
                     }
                     reply(req, r, 200, Json{{"hosts", hosts}, {"grants", grants}});
                 }));

    add("GET", "/api/unattended/{deviceId}/members",
        signedIn(st, Hit::Counted,
                 [&st, reply, ownDevice](const Request& req, const Responder& r, Account* a,
                                         const QString& ws) {
                     // Only the check is needed here; on failure ownDevice has already answered.
                     if (!ownDevice(req, r, a, ws))
                         return;
                     Json members = Json::array();
                     // Lists whom the owner could give a grant to: the accounts with a membership
                     // in this workspace, without the caller.
                     for (const Account& other : st.accounts) {
                         if (other.id == a->id)
                             continue;
                         for (const Membership& m : other.memberships)
                             if (m.workspaceId == ws)
                                 members.push_back(
                                     Json{{"id", toStd(other.id)}, {"name", toStd(other.name)}});
                     }
                     reply(req, r, 200, Json{{"members", members}});
                 }));

    // ------------------------------------------------------------------ the agent's calls

    add("POST", "/api/unattended/challenge",
        [&store, reply](const Request& req, const Responder& r) {
            // The agent has no signed-in account, so this route is not wrapped in signedIn. The
            // device is not looked up here; whether it has a key and is enabled is decided when
            // the challenge is used.
            const Json body = req.json.value_or(Json::object());
            const QString deviceId = getString(body, "deviceId").value_or(QString());
            const QString purpose = getString(body, "purpose").value_or(QString());
            const QString hash = getString(body, "payloadHash").value_or(QString());
            if (deviceId.isEmpty() || !validPurpose(purpose) || !validHash(hash))
                return r.error(400, QStringLiteral("Invalid challenge request."));
            AgentChallenge c;
            // 12 random bytes, so the id is "ch-" and 24 hex digits.
            c.id = QStringLiteral("ch-") + toHexLower(secureRandomBytes(12));
            c.deviceId = deviceId;
            c.purpose = purpose;
            c.payloadHash = hash;
            // Read once, so the two times in the message differ by exactly the challenge lifetime.
            const qint64 issued = nowMs(store);
            c.expiresMs = issued + UnattendedStore::kChallengeLifetimeMs;
            // The text the device signs, its fields joined by newlines: prefix, device id,
            // challenge id, purpose, payload hash, issue time, expiry time. Field order and
            // separators are part of the contract with the signer. Through the hash, the signature
            // covers the payload as well.
            c.message = QString::fromLatin1(kHostProofPrefix) + QLatin1Char('\n') + deviceId +
                        QLatin1Char('\n') + c.id + QLatin1Char('\n') + purpose + QLatin1Char('\n') +
                        hash + QLatin1Char('\n') + QString::number(issued) + QLatin1Char('\n') +
                        QString::number(c.expiresMs);
            // The message is kept because the agent call verifies the signature against this copy;
            // the client does not send the text back.
            store.challenges.insert(c.id, c);
            reply(req, r, 200, Json{{"message", toStd(c.message)}, {"challengeId", toStd(c.id)}});
        });

    add("POST", "/api/unattended/agent",
        [&st, &store, reply](const Request& req, const Responder& r) {
            const Json body = req.json.value_or(Json::object());
            const QString deviceId = getString(body, "deviceId").value_or(QString());
            const QString purpose = getString(body, "purpose").value_or(QString());
            // The presence check is needed: [] on a const object must not be used with a missing
            // key. Without a payload the value is null and is refused further down.
            const Json payload = body.contains("payload") ? body["payload"] : Json();
            const QString challengeId = getString(body, "challengeId").value_or(QString());
            const QString signature = getString(body, "signature").value_or(QString());
            // Records the reason for tests to read through the state hook, while the client gets
            // the same 401 for every cause.
            auto refuse = [&](const char* why) {
                store.agentCalls.push_back(Json{{"purpose", toStd(purpose)},
                                                {"ok", false},
                                                {"error", why},
                                                {"payload", payload}});
                r.error(401, kProofRefused, kProofRefusedCode);
            };
            // The checks run in a fixed order: find the challenge, spend it, then compare expiry,
            // device, purpose, payload and signature. An agent whose call fails at any later step
            // needs a new challenge.
            auto c = store.challenges.find(challengeId);
            if (c == store.challenges.end() || c->used)
                return refuse("challenge unknown or used");
            // A challenge is spent by its first use, whatever the outcome.
            c->used = true;
            // The last millisecond still counts: the challenge is refused only once the clock is
            // past expiresMs.
            if (nowMs(store) > c->expiresMs)
                return refuse("challenge expired");
            // Ties the call to what was asked for, so a challenge issued for "poll" cannot carry
            // an "accept".
            if (c->deviceId != deviceId || c->purpose != purpose)
                return refuse("challenge of another device or purpose");
            if (!payload.is_object())
                return refuse("payload is not an object");
            // The hash is computed afresh from the payload received. Because of the canonical form
            // the order of keys does not matter: {"b":1,"a":2} and {"a":2,"b":1} give the same
            // hash.
            const QString hash = QString::fromLatin1(
                QCryptographicHash::hash(canonicalPayload(payload), QCryptographicHash::Sha256)
                    .toHex());
            if (hash != c->payloadHash)
                return refuse("payload hash differs");
            // Switching anytime access off stops all three purposes, polling included. A null key
            // means that none has been registered.
            const auto h = store.hosts.constFind(deviceId);
            if (h == store.hosts.cend() || !h->enabled || h->publicKey.is_null())
                return refuse("anytime access is off for this device");
            if (!verifyDeviceSignature(h->publicKey, c->message.toUtf8(), signature))
                return refuse("signature does not verify");
            // "ok" says that the proof held, not that the call succeeded: a 404, 409 or 400 may
            // still follow.
            store.agentCalls.push_back(
                Json{{"purpose", toStd(purpose)}, {"ok", true}, {"payload", payload}});

            // Must come before the branches, so that a poll does not hand out stale requests and
            // an accept of one gets the 409.
            expireRequests(store);
            if (purpose == QLatin1String("poll")) {
                // The pointers lead into store.requests, which must not change until the answer is
                // built. Listing does not alter a request, so each poll shows it again until its
                // status changes.
                std::vector<const UnattendedRequest*> queued;
                for (const UnattendedRequest& q : store.requests)
                    if (q.deviceId == deviceId && q.status == QLatin1String("pending"))
                        queued.push_back(&q);
                // Oldest first, with the id settling equal times so that the order is the same on
                // each poll.
                std::sort(queued.begin(), queued.end(), [](auto* a, auto* b) {
                    return a->createdMs != b->createdMs ? a->createdMs < b->createdMs
                                                        : a->id < b->id;
                });
                Json list = Json::array();
                for (const UnattendedRequest* q : queued)
                    list.push_back(Json{{"id", toStd(q->id)}, {"kind", toStd(q->kind)}});
                return reply(req, r, 200, Json{{"requests", list}});
            }
            // Result and accept both name a request. One that belongs to another device answers
            // 404, just like an unknown id.
            const QString requestId = getString(payload, "requestId").value_or(QString());
            auto q = store.requests.find(requestId);
            if (q == store.requests.end() || q->deviceId != deviceId)
                return r.error(404, QStringLiteral("Request not found."));
            if (purpose == QLatin1String("result")) {
                // Only the outcome "refused" changes anything, and only for a request still
                // pending or accepted. Other outcomes and repeats are answered 200 without effect.
                if (getString(payload, "outcome") == QStringLiteral("refused") &&
                    (q->status == QLatin1String("pending") ||
                     q->status == QLatin1String("accepted"))) {
                    q->status = QStringLiteral("refused");
                    // A pending request has no session yet; an accepted one does, unless it was a
                    // restart, and that session ends together with the request.
                    if (RemoteSessionRecord* s = st.signalling->find(q->sessionId))
                        st.signalling->end(*s, QStringLiteral("refused"));
                }
                return reply(req, r, 200, Json::object());
            }
            // accept
            if (q->status != QLatin1String("pending"))
                return r.error(409, QStringLiteral("This request is no longer waiting."));
            // The flag must agree with the kind: accepting a "connect" with preview true answers
            // 400. This comes before the status changes, so the request keeps waiting and can be
            // accepted with a new challenge.
            const bool preview = getBool(payload, "preview") == true;
            if (preview != (q->kind == QLatin1String("preview")))
                return r.error(400, QStringLiteral("The accept does not match the request."));
            // From here a second accept gets the 409. A restart is finished at this point: it
            // needs no session and no tickets.
            q->status = QStringLiteral("accepted");
            if (q->kind == QLatin1String("reboot"))
                return reply(req, r, 200, Json{{"kind", "reboot"}});
            // Starts from the host's own switch and is off for a preview. The steps below can only
            // take control away, never add it.
            bool control = h->control && !preview;
            const Device& device = st.devices[deviceId];
            // The owner needs no grant. For another user both sides must allow control: host on
            // and grant off gives false, and so does having no grant at all.
            if (device.owner != q->userId) {
                bool granted = false;
                for (const UnattendedGrant& g : store.grants)
                    if (g.deviceId == deviceId && g.userId == q->userId) {
                        granted = true;
                        control = control && g.control;
                    }
                if (!granted)
                    control = false;
            }
            // The session starts out approved, as the signed accept has already been checked; no
            // further approval is asked for here.
            RemoteSessionRecord& s = st.signalling->create(QStringLiteral("unattended"));
            s.workspaceId = q->workspaceId;
            s.hostDeviceId = deviceId;
            s.preview = preview;
            s.approved = true;
            s.status = QStringLiteral("approved");
            s.host.name = device.name;
            s.viewer.accountId = q->userId;
            // The name is filled in only when the account exists; a request queued by the test
            // hook may have no user.
            if (const auto viewer = st.accounts.constFind(q->userId); viewer != st.accounts.cend())
                s.viewer.name = viewer->name;
            s.viewer.verified = true;
            // This link is how the busy check, a later refusal and the viewer's DELETE find the
            // session.
            q->sessionId = s.id;
            // The part both sides share. Each side then gets its own copy with its own ticket, so
            // neither answer holds the other side's.
            Json grant{{"sessionId", toStd(s.id)}, {"control", control}, {"preview", preview}};
            if (preview)
                grant["previewSeconds"] = kPreviewSeconds;
            // Kept on the request until the viewer asks for its status; the host's copy goes out
            // as the answer to this call.
            q->viewerGrant = grant;
            q->viewerGrant["ticket"] = toStd(s.viewer.ticket);
            q->hostGrant = grant;
            q->hostGrant["hostTicket"] = toStd(s.host.ticket);
            q->hostGrant["kind"] = toStd(q->kind);
            reply(req, r, 200, q->hostGrant);
        });

    // ------------------------------------------------------------------ the viewers' requests

    add("POST", "/api/unattended/{deviceId}/requests",
        signedIn(
            st, Hit::NotCounted,
            [&st, &store, reply](const Request& req, const Responder& r, Account* a,
                                 const QString& ws) {
                const QString deviceId = req.params.value(0);
                const auto d = st.devices.constFind(deviceId);
                // Being in the caller's workspace is enough to get past this check; the right to
                // reach the device is decided below, after the enabled switch.
                if (d == st.devices.cend() || !d->workspaces.contains(ws))
                    return r.error(404, QStringLiteral("Device not found."));
                const auto h = store.hosts.constFind(deviceId);
                if (h == store.hosts.cend() || !h->enabled)
                    return r.error(403, QStringLiteral("Anytime access is off for this device."));
                // The owner is always allowed; others need a grant for this device that has not
                // expired. At the exact time of expiresMs the grant no longer counts.
                bool allowed = d->owner == a->id;
                for (const UnattendedGrant& g : store.grants)
                    if (g.deviceId == deviceId && g.userId == a->id && g.expiresMs > nowMs(store))
                        allowed = true;
                if (!allowed)
                    return r.error(403, QStringLiteral("You cannot reach this device."));
                const Json body = req.json.value_or(Json::object());
                const QString kind = getString(body, "kind").value_or(QString());
                if (kind != QLatin1String("connect") && kind != QLatin1String("preview") &&
                    kind != QLatin1String("reboot"))
                    return r.error(400, QStringLiteral("Unknown request kind."));
                // The reboot switch binds only users with a grant; the owner may ask for a restart
                // while it is off.
                if (kind == QLatin1String("reboot") && !h->reboot && d->owner != a->id)
                    return r.error(403, QStringLiteral("Restarts are not allowed."));
                const QString attemptId = getString(body, "attemptId").value_or(QString());
                // Only connects are matched with earlier ones; each preview or reboot makes a new
                // request. The match ignores the status, so the id of an expired or refused
                // attempt leads back to that old request, and a real new try needs a new id.
                if (kind == QLatin1String("connect")) {
                    if (attemptId.isEmpty())
                        return r.error(400,
                                       QStringLiteral("A connect request needs an attempt id."));
                    // A create sent again after a lost answer names the same request.
                    for (const UnattendedRequest& q : store.requests)
                        if (q.attemptId == attemptId && q.userId == a->id)
                            return reply(req, r, 200, Json{{"requestId", toStd(q.id)}});
                }
                UnattendedRequest q;
                q.id = st.newId(QStringLiteral("ur"));
                q.deviceId = deviceId;
                q.kind = kind;
                q.attemptId = attemptId;
                q.userId = a->id;
                q.workspaceId = ws;
                q.createdMs = nowMs(store);
                // On a busy device the request is stored as "connected" at once. Polls list only
                // pending requests, so the agent does not see it, and it does not expire. Restarts
                // are queued even during a session.
                if (kind != QLatin1String("reboot") && deviceBusy(st, store, deviceId))
                    q.status = QStringLiteral("connected");
                store.requests.insert(q.id, q);
                reply(req, r, 200, Json{{"requestId", toStd(q.id)}});
            }));

    add("GET", "/api/unattended/requests/{id}",
        signedIn(st, Hit::NotCounted,
                 [&store, reply](const Request& req, const Responder& r, Account* a,
                                 [[maybe_unused]] const QString& ws) {
                     // Swept here too, so the viewer sees "expired" even when the agent has
                     // stopped calling.
                     expireRequests(store);
                     // Another user's request gets the same 404 as one that does not exist.
                     const auto q = store.requests.constFind(req.params.value(0));
                     if (q == store.requests.cend() || q->userId != a->id)
                         return r.error(404, QStringLiteral("Request not found."));
                     Json out{{"status", toStd(q->status)}};
                     // The grant's fields go beside "status" at the top level: sessionId, control,
                     // preview, ticket and, for a preview, previewSeconds. Once the status moves
                     // on from "accepted", the ticket is no longer handed out. An accepted restart
                     // has no grant and shows its status alone.
                     if (q->status == QLatin1String("accepted") && q->viewerGrant.is_object())
                         for (auto it = q->viewerGrant.begin(); it != q->viewerGrant.end(); ++it)
                             out[it.key()] = it.value();
                     reply(req, r, 200, out);
                 }));

    // Cancels a request and ends the session it led to.
    add("DELETE", "/api/unattended/requests/{id}",
        signedIn(st, Hit::NotCounted,
                 [&st, &store, reply](const Request& req, const Responder& r, Account* a,
                                      [[maybe_unused]] const QString& ws) {
                     const QString id = req.params.value(0);
                     for (auto it = store.requests.begin(); it != store.requests.end(); ++it) {
                         // The id may also be the attempt id, so a viewer that lost the answer to
                         // its create can cancel without knowing the request id.
                         if (it->userId != a->id || (it->id != id && it->attemptId != id))
                             continue;
                         // Done before the erase, since the session id is read from the entry that
                         // goes away.
                         if (RemoteSessionRecord* s = st.signalling->find(it->sessionId))
                             st.signalling->end(*s, QStringLiteral("revoked"));
                         // The iterator is no longer valid after this, so the loop must be left at
                         // once.
                         store.requests.erase(it);
                         return reply(req, r, 200, Json::object());
                     }
                     r.error(404, QStringLiteral("Request not found."));
                 }));

    // ------------------------------------------------------------------ test hooks

    auto hook = [&router, &st](const char* method, const char* path, Handler h) {
        // The hooks answer through r.json directly, not through reply, so a scripted failure
        // cannot block the hook that set it.
        router.add(QString::fromLatin1(method), QString::fromLatin1(path),
                   testHook(st, std::move(h)));
    };
    // {"path", "status", "count"}: the next `count` answers on the path fail with the status
    // (0: no answer at all).
    hook("POST", "/__test/unattended/fail", [&store](const Request& req, const Responder& r) {
        const Json body = req.json.value_or(Json::object());
        // One script is kept per path, and a new one replaces the old. Without further fields the
        // next answer fails once with 502.
        store.failures.insert(getString(body, "path").value_or(QString()),
                              {int(boundedInt(body, "status", 0, 599).value_or(502)),
                               int(boundedInt(body, "count", 0, 1'000'000).value_or(1))});
        r.json(200, Json::object());
    });
    // {"advanceMs"}: moves the server's clock for challenge, request and ask expiry.
    hook("POST", "/__test/unattended/clock", [&store](const Request& req, const Responder& r) {
        // The steps add up: two calls with 60,000 move the clock by two minutes. Negative values
        // move it back.
        const qint64 advance =
            boundedInt(req.json.value_or(Json::object()), "advanceMs", -kMaxSpanMs, kMaxSpanMs)
                .value_or(0);
        // The sum is checked before it is stored, so a refused step leaves the clock as it was.
        if (std::abs(store.clockOffsetMs + advance) > kMaxSpanMs)
            throw BadField(QStringLiteral("The clock moves at most a hundred years."),
                           QStringLiteral("out_of_range"));
        store.clockOffsetMs += advance;
        r.json(200, Json::object());
    });
    // ?deviceId=: the device's requests and every agent call the server judged.
    hook("GET", "/__test/unattended/state", [&store](const Request& req, const Responder& r) {
        // Without a device id the requests and asks of all devices are listed. The agent calls are
        // not filtered by device in either case.
        const QString deviceId = req.query.queryItemValue(QStringLiteral("deviceId"));
        Json requests = Json::array();
        for (const UnattendedRequest& q : store.requests)
            if (deviceId.isEmpty() || q.deviceId == deviceId)
                requests.push_back(Json{{"id", toStd(q.id)},
                                        {"kind", toStd(q.kind)},
                                        {"attemptId", toStd(q.attemptId)},
                                        {"status", toStd(q.status)},
                                        {"sessionId", toStd(q.sessionId)}});
        Json calls = Json::array();
        for (const Json& c : store.agentCalls)
            calls.push_back(c);
        Json asks = Json::array();
        for (const ShareAsk& k : store.asks)
            if (deviceId.isEmpty() || k.deviceId == deviceId)
                asks.push_back(Json{{"id", toStd(k.id)}, {"status", toStd(k.status)}});
        r.json(200, Json{{"requests", requests}, {"agentCalls", calls}, {"asks", asks}});
    });
    // {"requestId", "status"}: sets a request's status as an agent would have.
    hook("POST", "/__test/unattended/status", [&store](const Request& req, const Responder& r) {
        const Json body = req.json.value_or(Json::object());
        auto q = store.requests.find(getString(body, "requestId").value_or(QString()));
        if (q == store.requests.end())
            return r.error(404, QStringLiteral("Request not found."));
        // The text is stored as given, without a check against the known statuses. No session or
        // grant comes with it, so a pending request set to "accepted" here shows the viewer no
        // ticket.
        q->status = getString(body, "status").value_or(QString());
        r.json(200, Json::object());
    });
    // {"deviceId", "kind"}: queues a request as a viewer would, without a viewer.
    hook("POST", "/__test/unattended/request",
         [&st, &store](const Request& req, const Responder& r) {
             // Skips the checks of the viewers' route: access may be off, the device busy or
             // unknown, and the request is still queued.
             const Json body = req.json.value_or(Json::object());
             UnattendedRequest q;
             // A given id that is already in use replaces that request when it is inserted.
             q.id = getString(body, "id").value_or(st.newId(QStringLiteral("ur")));
             q.deviceId = getString(body, "deviceId").value_or(QString());
             q.kind = getString(body, "kind").value_or(QStringLiteral("connect"));
             q.createdMs = nowMs(store);
             // The device's owner stands as the user, so an accept follows the host's control
             // switch without needing a grant. For an unknown device the user stays empty.
             if (const auto d = st.devices.constFind(q.deviceId); d != st.devices.cend())
                 q.userId = d->owner;
             store.requests.insert(q.id, q);
             r.json(200, Json{{"requestId", toStd(q.id)}});
         });
}

}  // namespace kelvo::testserver
