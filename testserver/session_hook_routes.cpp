// Test hooks for remote sessions ("/__test/..."): mint the grants other services would give
// (an accepted share ask, an accepted anytime-access request), read what each side sent, push a
// frame to a side, drop or close its socket, rewrite a relayed DTLS fingerprint, withdraw control,
// change the grace, swallow pings, refuse the host's next decisions, and put one answer in place
// of an endpoint's own.
#include "testserver/access.h"
#include "testserver/input_limits.h"
#include "testserver/routes.h"
#include "testserver/signalling_hub.h"

namespace kelvo::testserver {
namespace {

// {"sessionId", "role": "host" | "viewer"}: the session, or the failure answered.
RemoteSessionRecord* named(ServerState& st, const Json& body, const Responder& r, bool* isHost) {
    RemoteSessionRecord* s = st.signalling->find(getString(body, "sessionId").value_or(QString()));
    if (!s) {
        r.error(404, QStringLiteral("Session not found."));
        return nullptr;
    }
    *isHost = getString(body, "role") == QStringLiteral("host");
    return s;
}

void noSocket(const Responder& r) {
    r.error(409, QStringLiteral("That side has no socket."));
}

Json framesOf(const SessionSide& side) {
    Json list = Json::array();
    for (const Json& f : side.received)
        list.push_back(f);
    return list;
}

}  // namespace

void registerSessionHookRoutes(Router& router, ServerState& st) {
    auto add = [&](const char* method, const char* path, Handler h) {
        router.add(QString::fromLatin1(method), QString::fromLatin1(path),
                   testHook(st, std::move(h)));
    };
    // A hook on one session named by the body ({"sessionId", "role"}): it runs with the body
    // (an absent one reads as {}) once the session is found; a missing one is answered 404.
    using SessionHandler = std::function<void(const Json& body, RemoteSessionRecord& s, bool isHost,
                                              const Responder& r)>;
    auto addOnSession = [&](const char* method, const char* path, SessionHandler h) {
        add(method, path, [&st, h = std::move(h)](const Request& req, const Responder& r) {
            const Json body = req.json.value_or(Json::object());
            bool isHost = false;
            if (RemoteSessionRecord* s = named(st, body, r, &isHost))
                h(body, *s, isHost, r);
        });
    };

    // {"peer", "workspace"}: a share ask the host accepted. Both sides are approved as soon as
    // they connect.
    add("POST", "/__test/share-ask", [&st](const Request& req, const Responder& r) {
        const Json body = req.json.value_or(Json::object());
        RemoteSessionRecord& s = st.signalling->create(QStringLiteral("ask"));
        s.viewer.name = getString(body, "peer").value_or(QStringLiteral("Sam"));
        s.host.name = getString(body, "hostName").value_or(QStringLiteral("Hana"));
        // The host accepted someone it knows, from the workspace the ask named.
        s.viewer.verified = true;
        s.viewer.workspace = getString(body, "workspace").value_or(QString());
        s.joined = true;
        st.signalling->approve(s);
        r.json(
            200,
            Json{
                {"viewer", {{"sessionId", toStd(s.id)}, {"ticket", toStd(s.viewer.ticket)}}},
                {"host",
                 {{"sessionId", toStd(s.id)},
                  {"ticket", toStd(s.host.ticket)},
                  {"peer", toStd(s.viewer.name)},
                  {"workspace", getString(body, "workspace").value_or(QString()).toStdString()}}}});
    });

    // {"control", "preview", "previewSeconds"}: an accepted anytime-access request (or a
    // preview), as the agent and the viewer would each receive it.
    add("POST", "/__test/unattended", [&st](const Request& req, const Responder& r) {
        const Json body = req.json.value_or(Json::object());
        RemoteSessionRecord& s = st.signalling->create(QStringLiteral("unattended"));
        s.preview = getBool(body, "preview").value_or(false);
        s.approved = true;
        s.status = QStringLiteral("approved");
        const bool control = getBool(body, "control").value_or(true);
        const qint64 seconds = boundedInt(body, "previewSeconds", 1, 86'400).value_or(30);
        Json grant{{"sessionId", toStd(s.id)}, {"control", control}, {"preview", s.preview}};
        if (s.preview)
            grant["previewSeconds"] = seconds;
        Json viewer = grant;
        viewer["ticket"] = toStd(s.viewer.ticket);
        Json host = grant;
        host["hostTicket"] = toStd(s.host.ticket);
        r.json(200, Json{{"viewer", viewer}, {"host", host}});
    });

    // ?sessionId=: the session's state and every frame each side sent.
    add("GET", "/__test/signalling", [&st](const Request& req, const Responder& r) {
        RemoteSessionRecord* s =
            st.signalling->find(req.query.queryItemValue(QStringLiteral("sessionId")));
        if (!s)
            return r.error(404, QStringLiteral("Session not found."));
        Json decisions = Json::array();
        for (const Json& d : s->decisions)
            decisions.push_back(d);
        r.json(200, Json{{"status", toStd(s->status)},
                         {"approved", s->approved},
                         {"control", s->control},
                         {"note", toStd(s->note)},
                         {"decisions", decisions},
                         {"hostConnected", !s->host.socket.isNull()},
                         {"viewerConnected", !s->viewer.socket.isNull()},
                         {"host", framesOf(s->host)},
                         {"viewer", framesOf(s->viewer)}});
    });

    // {"sessionId", "role", "frame": {...}}, {"sessionId", "role", "text": "..."} or
    // {"sessionId", "role", "padTo": bytes}: pushes a frame to that side as the server.
    addOnSession("POST", "/__test/signalling/send",
                 [&st](const Json& body, RemoteSessionRecord& s, bool isHost, const Responder& r) {
                     if (const auto pad = boundedInt(body, "padTo", 0, 64 << 20);
                         pad && *pad > 0 && *pad <= 64 << 20) {
                         // A harmless frame of about that many bytes.
                         const QString big = QStringLiteral(R"({"type":"pong","pad":"%1"})")
                                                 .arg(QString(qsizetype(*pad), QLatin1Char('x')));
                         if (!st.signalling->sendRaw(s, isHost, big))
                             return noSocket(r);
                     } else if (const auto text = getString(body, "text")) {
                         if (!st.signalling->sendRaw(s, isHost, *text))
                             return noSocket(r);
                     } else if (body.contains("frame")) {
                         st.signalling->send(s, isHost, body["frame"]);
                     } else {
                         return r.error(400, QStringLiteral("Give a frame or a text."));
                     }
                     r.json(200, Json::object());
                 });

    // {"sessionId", "role"}: breaks that side's socket without a close frame.
    addOnSession("POST", "/__test/signalling/drop",
                 [&st](const Json&, RemoteSessionRecord& s, bool isHost, const Responder& r) {
                     if (!st.signalling->drop(s, isHost))
                         return noSocket(r);
                     r.json(200, Json::object());
                 });

    // {"sessionId", "role", "code", "reason"}: closes that side's socket with the code.
    addOnSession("POST", "/__test/signalling/close",
                 [&st](const Json& body, RemoteSessionRecord& s, bool isHost, const Responder& r) {
                     const int code = int(boundedInt(body, "code", 1000, 4999).value_or(1000));
                     const QString reason = getString(body, "reason").value_or(QString());
                     if (!st.signalling->close(s, isHost, code, reason))
                         return noSocket(r);
                     r.json(200, Json::object());
                 });

    // {"sessionId"}: the service withdraws control from both sides.
    addOnSession("POST", "/__test/signalling/withdraw-control",
                 [&st](const Json&, RemoteSessionRecord& s, bool, const Responder& r) {
                     st.signalling->setControl(s, false, true);
                     r.json(200, Json::object());
                 });

    // {"sessionId", "count"}: the next `count` (default 1) decisions of the session's host are
    // refused with 409 "Nobody asked to connect.", and change nothing.
    addOnSession("POST", "/__test/signalling/refuse-decision",
                 [](const Json& body, RemoteSessionRecord& s, bool, const Responder& r) {
                     const auto count = boundedInt(body, "count", 0, 1000).value_or(1);
                     if (count < 0 || count > 1000)
                         return r.error(400, QStringLiteral("Give a count from 0 to 1000."));
                     s.refuseDecisions = int(count);
                     r.json(200, Json::object());
                 });

    // {"sessionId", "hold"}: while held, the customer's allow waits (as behind a slow server);
    // releasing approves a waiting allow. A decline is never held.
    addOnSession("POST", "/__test/signalling/hold-approval",
                 [&st](const Json& body, RemoteSessionRecord& s, bool, const Responder& r) {
                     s.holdApproval = getBool(body, "hold").value_or(true);
                     if (!s.holdApproval && s.heldAllow) {
                         s.heldAllow = false;
                         st.signalling->approve(s);
                     }
                     r.json(200, Json::object());
                 });

    // {"sessionId", "reason"}: the service ends the session.
    addOnSession("POST", "/__test/signalling/end",
                 [&st](const Json& body, RemoteSessionRecord& s, bool, const Responder& r) {
                     st.signalling->end(s, getString(body, "reason").value_or(QString()));
                     r.json(200, Json::object());
                 });

    // {"sessionId", "type": "offer" | "answer", "enabled"}: from now on the server rewrites the
    // DTLS fingerprint in that session's relayed frames of that type ("enabled" false stops it).
    addOnSession("POST", "/__test/signalling/rewrite-fingerprint",
                 [](const Json& body, RemoteSessionRecord& s, bool, const Responder& r) {
                     const QString type = getString(body, "type").value_or(QString());
                     if (type != QLatin1String("offer") && type != QLatin1String("answer"))
                         return r.error(400,
                                        QStringLiteral("Give the type \"offer\" or \"answer\"."));
                     s.rewriteFingerprint.removeAll(type);
                     if (getBool(body, "enabled").value_or(true))
                         s.rewriteFingerprint.append(type);
                     r.json(200, Json::object());
                 });

    // {"graceSeconds"} for sessions from now on; {"sessionId", "role", "answerPings", "sendReady"}
    // per side.
    add("POST", "/__test/signalling/options", [&st](const Request& req, const Responder& r) {
        const Json body = req.json.value_or(Json::object());
        if (const auto grace = boundedInt(body, "graceSeconds", 0, 86'400))
            st.signalling->graceSeconds = int(*grace);
        const auto pings = getBool(body, "answerPings");
        const auto ready = getBool(body, "sendReady");
        if (pings || ready) {
            bool isHost = false;
            RemoteSessionRecord* s = named(st, body, r, &isHost);
            if (!s)
                return;
            if (pings)
                s->side(isHost).answerPings = *pings;
            if (ready)
                s->side(isHost).sendReady = *ready;
        }
        r.json(200, Json::object());
    });

    // {"path", "answer": {...}}: the next call of that endpoint answers this instead.
    add("POST", "/__test/session-answer", [&st](const Request& req, const Responder& r) {
        const Json body = req.json.value_or(Json::object());
        const QString path = getString(body, "path").value_or(QString());
        if (path.isEmpty() || !body.contains("answer"))
            return r.error(400, QStringLiteral("Give a path and an answer."));
        st.signalling->overrides.insert(path, body["answer"]);
        r.json(200, Json::object());
    });

    // The abuse reports and blocks received so far.
    add("GET", "/__test/abuse", [&st](const Request&, const Responder& r) {
        Json reports = Json::array();
        for (const Json& j : st.signalling->reports)
            reports.push_back(j);
        Json blocks = Json::array();
        for (const Json& j : st.signalling->blocks)
            blocks.push_back(j);
        r.json(200, Json{{"reports", reports}, {"blocks", blocks}});
    });
}

}  // namespace kelvo::testserver
