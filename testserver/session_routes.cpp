// Remote sessions over HTTP: the configuration and relay servers, support sessions and their
// claim, sharing by code and passcode and joining, the host's decision, the end, notes, and the
// abuse reports, blocks and trust signal. The signalling socket is SignallingHub's.
#include <QDateTime>

#include "testserver/access.h"
#include "testserver/routes.h"
#include "testserver/signalling_hub.h"
#include "testserver/workspace_tools.h"
#include "toolkit/secure_random.h"

namespace kelvo::testserver {
namespace {

// Registers the HTTP endpoints that start, join, decide, end and annotate remote sessions for a
// test server. A support session begins with its viewer and the claimant becomes the host; a
// shared one begins with its host and the joiner becomes the viewer. Either way the starter gets
// the ticket of its own side, and the second party gets the other one by presenting the code.
// Handlers check the caller first, then change the record held by st.signalling, and answer
// through reply so that a test can script the body. They capture st by reference, so it must
// outlive the router.
constexpr qint64 kMaxFileBytes = 10'737'418'240;
// This is 600,000 ms. It is added to the epoch time when a support session is created and compared
// with the clock again at the claim.
constexpr qint64 kSupportCodeMs = 10 * 60 * 1000;

// One sentence serves unknown, already claimed, expired and wrong-kind codes, so the customer is
// not told which it was.
const QString kBadCode =
    QStringLiteral("This code is not valid or has expired. Ask your technician for a new one.");
// A wrong code and a wrong passcode share this text, so the answer does not reveal that a code
// exists.
const QString kBadInvitation =
    QStringLiteral("This invitation is unavailable or expired. Ask the host for a new code.");
const QString kBadTicket = QStringLiteral("Invalid or unauthorized session message.");
const QString kNotFound = QStringLiteral("Session not found.");

// Each digit is drawn on its own, so a code may begin with zeros, as in 004817263, and has to stay
// text. A draw of 4294967295 leaves 5 after the modulo.
QString nineDigits() {
    QString code;
    for (int i = 0; i < 9; ++i)
        code.append(QChar(u'0' + int(secureRandomUInt32() % 10)));
    return code;
}

// Takes the first six digits of a fresh nine-digit draw, so the passcode is not part of the
// session's code.
QString sixDigits() {
    return nineDigits().left(6);
}

// Codes are stored without gaps, so a typed "123 456 789" must become "123456789" before the
// lookup. Only the plain space is removed.
QString withoutSpaces(QString s) {
    s.remove(QLatin1Char(' '));
    return s;
}

// The answer a test put in place of this path's own, else the endpoint's.
void reply(ServerState& st, const Request& req, const Responder& r, const Json& body) {
    if (auto it = st.signalling->overrides.find(req.path); it != st.signalling->overrides.end()) {
        // Copied before the erase, which destroys the stored entry. Each override therefore serves
        // one answer, and the next request on the path gets the real body.
        const Json scripted = it.value();
        st.signalling->overrides.erase(it);
        // Only the body is replaced: handlers have already made their changes when they call this.
        // Failures go through r.error instead and leave the override waiting.
        return answer(st, req, r, 200, scripted);
    }
    answer(st, req, r, 200, body);
}

// The caller's own device, or the failure answered with the given sentence.
bool ownDevice(ServerState& st, const Account& a, const QString& deviceId, const Responder& r,
               const QString& refusal) {
    const auto it = st.devices.constFind(deviceId);
    // An unknown device and somebody else's device get the same refusal. After false the answer
    // has been sent, and the caller must simply return.
    if (it == st.devices.cend() || it->owner != a.id) {
        r.error(403, refusal);
        return false;
    }
    return true;
}

// A session the signed-in caller takes part in, by the path's id.
RemoteSessionRecord* participantSession(ServerState& st, const Request& req, const Responder& r,
                                        const Account& a) {
    // The record stays owned by st.signalling. A null result means the 404 has already been sent.
    RemoteSessionRecord* s = st.signalling->find(req.params.value(0));
    // Outsiders get the same 404 as for a missing session, so they cannot learn that it exists.
    if (!s || (s->host.accountId != a.id && s->viewer.accountId != a.id)) {
        r.error(404, kNotFound);
        return nullptr;
    }
    return s;
}

// A viewer session of the lists, ended by its signed-in viewer in the workspace it belongs to.
void endListedSession(ServerState& st, const Request& req, const Responder& r) {
    // signedIn builds a handler, which is called on the spot with the current request. This puts
    // the sign-in check on this branch alone, as the route that leads here works without a bearer.
    signedIn(st, Hit::NotCounted,
             [&st](const Request& req, const Responder& r, Account* a, const QString& workspaceId) {
                 for (ListedSession& s : st.listedSessions) {
                     // A session of another workspace is passed over and ends in the 404 below,
                     // while one in the right workspace with another controller gives a 403.
                     if (s.id != req.params.value(0) || s.org != workspaceId)
                         continue;
                     if (s.controller != a->id)
                         return r.error(403, kBadTicket);
                     s.status = QStringLiteral("ended");  // ending twice is fine
                     return r.json(200, Json::object());
                 }
                 r.error(404, kNotFound);
             })(req, r);
}

// What the other side is told about a signed-in caller.
void describe(const ServerState& st, SessionSide& side, const Account* a) {
    // All four fields are written even without an account, so nothing from an earlier description
    // remains. The name is left to the caller, because a guest types it in.
    side.accountId = a ? a->id : QString();
    side.verified = a != nullptr;
    // The first membership names the workspace, which may differ from the one the session itself
    // belongs to.
    side.workspace = a && !a->memberships.empty()
                         ? st.workspaces.value(a->memberships.front().workspaceId).name
                         : QString();
    // Takes everything after the first @ and is empty when there is none.
    side.emailDomain = a ? a->email.section(QLatin1Char('@'), 1) : QString();
}

}  // namespace

void registerSessionRoutes(Router& router, ServerState& st) {
    router.add("GET", "/api/config", [&st](const Request& req, const Responder& r) {
        workspaceTools(st).calls[req.path] += 1;  // the server check's tests count it
        // The file limit is 10 * 1024 * 1024 * 1024 bytes, or 10 GiB, which does not fit in 32
        // bits and so needs the qint64 constant.
        Json config{{"iceServers", Json::array()}, {"maxFileBytes", kMaxFileBytes}};
        // With no features set the key is left out altogether rather than sent as null.
        if (!st.features.is_null())
            config["features"] = st.features;
        reply(st, req, r, config);
    });

    // The relay servers for a ticket; no bearer is needed.
    router.add("POST", "/api/ice", [&st](const Request& req, const Responder& r) {
        // byTicket reports the ticket's side here; both sides get the same answer, so it is not
        // read.
        bool isHost = false;
        // A missing body counts as an empty object and a missing ticket as an empty string, so
        // both end in the lookup below instead of needing their own error.
        const QString ticket =
            getString(req.json.value_or(Json::object()), "ticket").value_or(QString());
        if (!st.signalling->byTicket(ticket, &isHost))
            return r.error(403, kBadTicket);
        reply(st, req, r, Json{{"iceServers", Json::array()}});
    });

    // The technician takes the viewer side and gets its ticket. The host side stays undescribed
    // until a customer claims the code.
    router.add(
        "POST", "/api/support/sessions",
        signedIn(
            st, Hit::NotCounted,
            [&st](const Request& req, const Responder& r, Account* a, const QString& ws) {
                const QString deviceId =
                    getString(req.json.value_or(Json::object()), "deviceId").value_or(QString());
                if (!ownDevice(st, *a, deviceId, r,
                               QStringLiteral("Start support from your own enrolled device.")))
                    return;
                RemoteSessionRecord& s = st.signalling->create(QStringLiteral("support"));
                // The claim reads this id back to show the customer the technician's workspace.
                s.workspaceId = ws;
                s.code = nineDigits();
                // A session made at 1,000,000 ms can be claimed up to and including 1,600,000 ms.
                s.codeExpiresMs = QDateTime::currentMSecsSinceEpoch() + kSupportCodeMs;
                describe(st, s.viewer, a);
                s.viewer.name = a->name;
                reply(st, req, r,
                      Json{{"session",
                            {{"id", toStd(s.id)},
                             {"code", toStd(s.code)},
                             {"expires", s.codeExpiresMs}}},
                           {"ticket", toStd(s.viewer.ticket)}});
            }));

    // The customer claims a support code; may come without an account.
    router.add("POST", "/api/support/claim", [&st](const Request& req, const Responder& r) {
        const Json body = req.json.value_or(Json::object());
        // The pointer may be null, so the test below checks it before the fields.
        RemoteSessionRecord* s =
            st.signalling->byCode(withoutSpaces(getString(body, "code").value_or(QString())));
        // The kind keeps a share code from being claimed here without its passcode, and joined
        // makes a code good for one claim only.
        if (!s || s->kind != QLatin1String("support") || s->joined ||
            s->codeExpiresMs < QDateTime::currentMSecsSinceEpoch())
            return r.error(404, kBadCode);
        // Without a valid bearer the account is null, and the host is described as unverified
        // instead of being refused.
        describe(st, s->host, st.accountForToken(req.bearerToken()));
        // The shown name is the one sent in the body, even when the customer is signed in.
        s->host.name = getString(body, "name").value_or(QString());
        const Account technician = st.accounts.value(s->viewer.accountId);
        const QString domain = technician.email.section(QLatin1Char('@'), 1);
        // Called after the host side is filled in, so the hub gets a record that already says who
        // joined.
        st.signalling->joined(*s);
        reply(st, req, r,
              Json{{"sessionId", toStd(s->id)},
                   {"ticket", toStd(s->host.ticket)},
                   {"signal", {{"level", "none"}, {"reports", 0}}},
                   {"technician",
                    {{"name", toStd(technician.name)},
                     {"workspace", toStd(st.workspaces.value(s->workspaceId).name)},
                     {"emailDomain", toStd(domain)}}}});
    });

    // The mirror image of a support session: the caller is the host and gets the host ticket, and
    // the viewer side waits for a join. The passcode is returned here for the host to pass on with
    // the code.
    router.add(
        "POST", "/api/sessions",
        signedIn(
            st, Hit::NotCounted,
            [&st](const Request& req, const Responder& r, Account* a, const QString& ws) {
                const QString deviceId =
                    getString(req.json.value_or(Json::object()), "deviceId").value_or(QString());
                if (!ownDevice(st, *a, deviceId, r,
                               QStringLiteral("Start sharing from your own enrolled device.")))
                    return;
                RemoteSessionRecord& s = st.signalling->create(QStringLiteral("share"));
                s.workspaceId = ws;
                s.hostDeviceId = deviceId;
                s.code = nineDigits();
                s.passcode = sixDigits();
                describe(st, s.host, a);
                s.host.name = a->name;
                reply(st, req, r,
                      Json{{"session", {{"id", toStd(s.id)}, {"code", toStd(s.code)}}},
                           {"passcode", toStd(s.passcode)},
                           {"ticket", toStd(s.host.ticket)}});
            }));

    // Joining by code and passcode; may come without an account.
    router.add("POST", "/api/sessions/join", [&st](const Request& req, const Responder& r) {
        const Json body = req.json.value_or(Json::object());
        RemoteSessionRecord* s =
            st.signalling->byCode(withoutSpaces(getString(body, "code").value_or(QString())));
        // Only the code was stripped of spaces; the passcode must match exactly. A session that
        // has been joined refuses any further join.
        if (!s || s->kind != QLatin1String("share") || s->joined ||
            s->passcode != getString(body, "passcode").value_or(QString()))
            return r.error(404, kBadInvitation);
        describe(st, s->viewer, st.accountForToken(req.bearerToken()));
        s->viewer.name = getString(body, "name").value_or(QString());
        // As with a claim, the viewer is described and named before the hub is told.
        st.signalling->joined(*s);
        reply(st, req, r, Json{{"sessionId", toStd(s->id)}, {"ticket", toStd(s->viewer.ticket)}});
    });

    router.add("POST", "/api/sessions/{id}/decision",
               signedIn(st, Hit::NotCounted,
                        [&st](const Request& req, const Responder& r, Account* a, const QString&) {
                            RemoteSessionRecord* s = st.signalling->find(req.params.value(0));
                            // Only the host's account may decide. The viewer gets the same 404 as
                            // a stranger.
                            if (!s || s->host.accountId != a->id)
                                return r.error(404, kNotFound);
                            const Json body = req.json.value_or(Json::object());
                            // Recorded before the refusals below, so a test also sees the
                            // decisions that were answered with 409.
                            s->decisions.push_back(body);
                            // A countdown set by tests: with 2, the next two decisions get 409
                            // even if somebody has joined, and the third is handled normally.
                            if (s->refuseDecisions > 0) {
                                --s->refuseDecisions;
                                return r.error(409, QStringLiteral("Nobody asked to connect."));
                            }
                            if (!s->joined)
                                return r.error(409, QStringLiteral("Nobody asked to connect."));
                            // The hook runs before the decision takes effect, so it sees the
                            // session still undecided.
                            if (s->onDecision)
                                s->onDecision(body);
                            // A body without "approve" counts as a denial.
                            if (getBool(body, "approve").value_or(false))
                                st.signalling->approve(*s);
                            else
                                st.signalling->deny(*s);
                            reply(st, req, r, Json::object());
                        }));

    // Every end path sends this; the body's resume token or ticket authorises it without a
    // bearer, and ending twice is not an error.
    router.add("POST", "/api/sessions/{id}/end", [&st](const Request& req, const Responder& r) {
        RemoteSessionRecord* s = st.signalling->find(req.params.value(0));
        // Ids unknown to the hub may belong to the listed sessions, where a ticket does not help
        // and the caller must be signed in.
        if (!s)
            return endListedSession(st, req, r);
        const Json body = req.json.value_or(Json::object());
        const QString resume = getString(body, "resume").value_or(QString());
        const QString ticket = getString(body, "ticket").value_or(QString());
        const Account* a = st.accountForToken(req.bearerToken());
        // Any one proof from either side is enough: a resume token, a ticket or the account. The
        // isEmpty tests stop an omitted field, read as an empty string, from matching a side whose
        // token is not set.
        const bool allowed =
            (!resume.isEmpty() &&
             (resume == s->host.resumeToken || resume == s->viewer.resumeToken)) ||
            (!ticket.isEmpty() && (ticket == s->host.ticket || ticket == s->viewer.ticket)) ||
            (a && (a->id == s->host.accountId || a->id == s->viewer.accountId));
        if (!allowed)
            return r.error(403, kBadTicket);
        st.signalling->end(*s);
        reply(st, req, r, Json::object());
    });

    // Either participant may write the note, and a new one replaces the last.
    router.add("PATCH", "/api/sessions/{id}/note",
               signedIn(st, Hit::NotCounted,
                        [&st](const Request& req, const Responder& r, Account* a, const QString&) {
                            RemoteSessionRecord* s = participantSession(st, req, r, *a);
                            if (!s)
                                return;
                            const auto note = getString(req.json.value_or(Json::object()), "note");
                            // Only a missing note is refused. An empty string passes and clears
                            // the note.
                            if (!note)
                                return r.error(400, QStringLiteral("A note is required."));
                            s->note = *note;
                            reply(st, req, r, Json::object());
                        }));

    router.add(
        "GET", "/api/abuse/signal/session/{id}",
        signedIn(st, Hit::NotCounted,
                 [&st](const Request& req, const Responder& r, Account* a, const QString&) {
                     // Called for its check alone; it has already answered when it returns null.
                     // The signal itself is fixed.
                     if (!participantSession(st, req, r, *a))
                         return;
                     reply(st, req, r, Json{{"level", "none"}, {"reports", 0}, {"blocked", false}});
                 }));

    // A report names the session (signed in) or the code that was typed.
    router.add("POST", "/api/abuse/reports", [&st](const Request& req, const Responder& r) {
        const Json body = req.json.value_or(Json::object());
        const auto sessionId = getString(body, "sessionId");
        const auto code = getString(body, "code");
        // Naming a session requires an account even if a code is sent too, so this comes before
        // the other checks. A report with only a code passes without a bearer.
        if (sessionId && !st.accountForToken(req.bearerToken()))
            return r.error(401, QStringLiteral("Please sign in again."));
        if (!sessionId && !code)
            return r.error(400, QStringLiteral("Name the session or its code."));
        if (!getString(body, "reason"))
            return r.error(400, QStringLiteral("A reason is required."));
        // The whole body is kept, so tests can inspect fields that are not checked here.
        st.signalling->reports.push_back(body);
        reply(st, req, r, Json::object());
    });

    router.add("POST", "/api/abuse/blocks", [&st](const Request& req, const Responder& r) {
        const Json body = req.json.value_or(Json::object());
        const QString kind = getString(body, "kind").value_or(QString());
        if (kind != QLatin1String("technician") && kind != QLatin1String("guest"))
            return r.error(400, QStringLiteral("Unknown block kind."));
        // Only the presence of one of the two is checked; neither is looked up among the sessions.
        if (!getString(body, "code") && !getString(body, "sessionId"))
            return r.error(400, QStringLiteral("Name the session or its code."));
        st.signalling->blocks.push_back(body);
        reply(st, req, r, Json::object());
    });
}

}  // namespace kelvo::testserver
