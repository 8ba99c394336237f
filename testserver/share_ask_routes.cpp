// Share asks: a signed-in user asks one of the workspace's devices to share its screen. The
// device hears of it over its presence socket ("share.ask", "share.ask.closed"); its answer
// makes a remote session with a ticket for each side.
#include <QDateTime>

#include "testserver/access.h"
#include "testserver/routes.h"
#include "testserver/signalling_hub.h"
#include "testserver/socket_hub.h"
#include "testserver/unattended_store.h"

namespace kelvo::testserver {

// Carries a request to share a screen from the asker to a device and back. The ask is stored and
// pushed to the device over the hub; the asker then polls or withdraws it, while the device's
// owner answers. No timer runs here: a late ask expires when it is next polled or answered.
// Acceptance creates a session that is already joined and approved, and each side gets its ticket
// by its own path, the host in the answer's reply and the viewer at its next poll.
void unattendedAnswer(ServerState& st, UnattendedStore& store, const Request& req,
                      const Responder& r, int status, const Json& body);

namespace {

// The offset lets a test move time without waiting: 60,000 makes every ask look a minute older.
// Deadlines must be both set and checked with this clock, or the offset would not age them.
qint64 nowMs(const UnattendedStore& store) {
    return QDateTime::currentMSecsSinceEpoch() + store.clockOffsetMs;
}

// The status changes even when there is no hub to tell the device. The message carries only the
// ask's id, not why it closed.
void closeAsk(ServerState& st, ShareAsk& ask, const QString& status) {
    ask.status = status;
    if (st.hub)
        st.hub->sendTo(ask.deviceId, Json{{"type", "share.ask.closed"}, {"askId", toStd(ask.id)}});
}

void expire(ServerState& st, UnattendedStore& store, ShareAsk& ask) {
    // Only a pending ask can expire, so a settled one keeps its outcome and the device is told
    // once. With a deadline of 5000 the ask is still open at 5000 and expires at 5001.
    if (ask.status == QLatin1String("pending") && nowMs(store) > ask.expiresMs)
        closeAsk(st, ask, QStringLiteral("expired"));
}

}  // namespace

void registerShareAskRoutes(Router& router, ServerState& st,
                            const std::shared_ptr<UnattendedStore>& storePtr) {
    // The handlers keep this plain reference and no share of the ownership, so the store must be
    // kept alive elsewhere for as long as the routes are in use.
    UnattendedStore& store = *storePtr;
    auto add = [&router](const char* method, const char* path, Handler h) {
        router.add(QString::fromLatin1(method), QString::fromLatin1(path), std::move(h));
    };
    // The route handlers copy this lambda, since the local is gone once registration returns. What
    // it captures refers to the server state and the store, which live on.
    auto reply = [&st, &store](const Request& req, const Responder& r, int status,
                               const Json& body) {
        unattendedAnswer(st, store, req, r, status, body);
    };

    add("POST", "/api/devices/{deviceId}/ask",
        signedIn(st, Hit::NotCounted,
                 [&st, &store, reply](const Request& req, const Responder& r, Account* a,
                                      const QString& ws) {
                     const auto d = st.devices.constFind(req.params.value(0));
                     // The device must belong to the workspace the caller is acting in, but the
                     // caller need not own it.
                     if (d == st.devices.cend() || !d->workspaces.contains(ws))
                         return r.error(404, QStringLiteral("Device not found."));
                     ShareAsk ask;
                     ask.id = st.newId(QStringLiteral("ask"));
                     ask.deviceId = d->id;
                     ask.askerId = a->id;
                     ask.expiresMs = nowMs(store) + UnattendedStore::kAskLifetimeMs;
                     // Stored before the device hears of it, so that an answer coming straight
                     // back finds the ask.
                     store.asks.insert(ask.id, ask);
                     const QString workspace = st.workspaces.value(ws).name;
                     // Without a hub the ask still exists and can be polled. sameAccount tells the
                     // device that the asker is its own owner.
                     if (st.hub)
                         st.hub->sendTo(d->id, Json{{"type", "share.ask"},
                                                    {"askId", toStd(ask.id)},
                                                    {"name", toStd(a->name)},
                                                    {"workspace", toStd(workspace)},
                                                    {"sameAccount", d->owner == a->id}});
                     reply(req, r, 200, Json{{"askId", toStd(ask.id)}});
                 }));

    add("GET", "/api/share-asks/{askId}",
        signedIn(st, Hit::NotCounted,
                 [&st, &store, reply](const Request& req, const Responder& r, Account* a,
                                      [[maybe_unused]] const QString& ws) {
                     auto it = store.asks.find(req.params.value(0));
                     // Someone else's ask looks the same as a missing one.
                     if (it == store.asks.end() || it->askerId != a->id)
                         return r.error(404, QStringLiteral("Request not found."));
                     // Done before the status is read, so a poll past the deadline reports
                     // "expired" rather than "pending". It may also send the device its closing
                     // message.
                     expire(st, store, *it);
                     Json out{{"status", toStd(it->status)}};
                     // The session and the viewer's ticket exist only after acceptance. They stay
                     // in the ask, so a repeated poll returns them again.
                     if (it->status == QLatin1String("accepted")) {
                         out["sessionId"] = toStd(it->sessionId);
                         out["ticket"] = toStd(it->viewerTicket);
                     }
                     reply(req, r, 200, out);
                 }));

    add("DELETE", "/api/share-asks/{askId}",
        signedIn(st, Hit::NotCounted,
                 [&st, &store, reply](const Request& req, const Responder& r, Account* a,
                                      [[maybe_unused]] const QString& ws) {
                     auto it = store.asks.find(req.params.value(0));
                     if (it == store.asks.end() || it->askerId != a->id)
                         return r.error(404, QStringLiteral("Request not found."));
                     // A settled ask is left as it is and the call still succeeds, so withdrawing
                     // twice does no harm and cannot undo an acceptance.
                     if (it->status == QLatin1String("pending"))
                         closeAsk(st, *it, QStringLiteral("withdrawn"));
                     reply(req, r, 200, Json::object());
                 }));

    add("POST", "/api/share-asks/{askId}/answer",
        signedIn(st, Hit::NotCounted,
                 [&st, &store, reply](const Request& req, const Responder& r, Account* a,
                                      [[maybe_unused]] const QString& ws) {
                     const Json body = req.json.value_or(Json::object());
                     const QString deviceId = getString(body, "deviceId").value_or(QString());
                     auto it = store.asks.find(req.params.value(0));
                     const auto d = st.devices.constFind(deviceId);
                     // Both lookups are tested before either iterator is read. The ask must be
                     // addressed to the named device and the caller must own that device; any
                     // mismatch gives the same 404.
                     if (it == store.asks.end() || d == st.devices.cend() ||
                         it->deviceId != deviceId || d->owner != a->id)
                         return r.error(404, QStringLiteral("Request not found."));
                     expire(st, store, *it);
                     // This covers withdrawn and already answered asks as well as expired ones, so
                     // an ask can be answered only once.
                     if (it->status != QLatin1String("pending"))
                         return r.error(410, QStringLiteral("This request has expired."),
                                        QStringLiteral("ask_expired"));
                     // Only an explicit true accepts; a missing "allow" declines.
                     if (getBool(body, "allow") != true) {
                         // Set directly rather than through closeAsk, so the answering device gets
                         // no closing message for its own answer.
                         it->status = QStringLiteral("declined");
                         return reply(req, r, 200, Json{{"allowed", false}});
                     }
                     const Account asker = st.accounts.value(it->askerId);
                     RemoteSessionRecord& s = st.signalling->create(QStringLiteral("ask"));
                     s.hostDeviceId = deviceId;
                     s.viewer.name = asker.name;
                     s.viewer.accountId = asker.id;
                     // The asker had to be signed in to make the ask, so this side is verified
                     // without a further check.
                     s.viewer.verified = true;
                     // This is the asker's first membership, which may not be the workspace the
                     // ask was made in.
                     const QString workspace =
                         asker.memberships.empty()
                             ? QString()
                             : st.workspaces.value(asker.memberships.front().workspaceId).name;
                     s.viewer.workspace = workspace;
                     s.host.name = d->name;
                     // The asker is already known, so there is no join by code and no separate
                     // decision: the session is marked joined and approved at once.
                     s.joined = true;
                     st.signalling->approve(s);
                     it->status = QStringLiteral("accepted");
                     it->sessionId = s.id;
                     // Kept for the asker, whose own request ended long before this answer. The
                     // next poll hands it over.
                     it->viewerTicket = s.viewer.ticket;
                     // The reply goes to the host's side and so carries only the host's ticket.
                     reply(req, r, 200,
                           Json{{"allowed", true},
                                {"sessionId", toStd(s.id)},
                                {"ticket", toStd(s.host.ticket)},
                                {"peer", toStd(asker.name)},
                                {"workspace", toStd(workspace)}});
                 }));
}

}  // namespace kelvo::testserver
