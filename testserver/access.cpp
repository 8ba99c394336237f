/*
 * Stands between the test server's routes and their handlers: it finds the account behind a token,
 * settles the workspace, checks permissions, counts calls and sends answers that can be scripted
 * to fail or wait. signedIn and testHook wrap a handler in a new one. signedIn runs caller first,
 * then countHit if asked, and reaches the handler only with an account. The wrappers keep the
 * shared ServerState by reference, so it must outlive them.
 */
#include "testserver/access.h"
#include "testserver/input_limits.h"

#include <QTimer>

namespace kelvo::testserver {

// A null result means the error has already been sent, so the calling code must return without
// answering. workspaceId is set only on success; with no workspace header it is the first
// membership, or empty if there is none.
Account* caller(ServerState& st, const Request& req, const Responder& r, QString& workspaceId) {
    Account* a = st.accountForToken(req.bearerToken());
    if (!a) {
        r.error(401, QStringLiteral("Please sign in again."));
        return nullptr;
    }
    const QString wanted = QString::fromUtf8(req.header("x-kelvo-workspace"));
    if (wanted.isEmpty()) {
        workspaceId = a->memberships.empty() ? QString() : a->memberships.front().workspaceId;
        return a;
    }
    if (!st.workspaces.contains(wanted)) {
        r.error(404, QStringLiteral("Workspace not found."), QStringLiteral("workspace_not_found"));
        return nullptr;
    }
    if (st.roleIn(*a, wanted).isEmpty()) {
        r.error(403, QStringLiteral("You don’t have access to this workspace."),
                QStringLiteral("workspace_access_denied"));
        return nullptr;
    }
    workspaceId = wanted;
    return a;
}

// Owners and admins pass for any permission; other roles need it listed.
bool holds(const ServerState& st, const Account& a, const QString& workspaceId,
           const QString& permission) {
    const QString role = st.roleIn(a, workspaceId);
    return role == QLatin1String("owner") || role == QLatin1String("admin") ||
           st.permissionsIn(a, workspaceId).contains(permission);
}

void countHit(ServerState& st, const Account& a, const Request& req) {
    // Paths carry ids, so the keys are bounded: past the bound only known calls count on.
    constexpr qsizetype kMaxCountedCalls = 10'000;
    const QString key = a.id + QLatin1Char(' ') + req.method + QLatin1Char(' ') + req.path;
    if (const auto it = st.hits.find(key); it != st.hits.end())
        ++*it;
    else if (st.hits.size() < kMaxCountedCalls)
        st.hits.insert(key, 1);
}

void answer(ServerState& st, const Request& req, const Responder& r, int status, const Json& body) {
    // Values below 400 count as no failure. A scripted failure returns before the delay is taken.
    if (const int failure = st.failures.take(req.path); failure >= 400)
        return r.error(failure, QStringLiteral("Scripted failure."));
    const int delay = st.delays.take(req.path);
    if (delay <= 0)
        return r.json(status, body);
    // Captures copies, since the caller's references may be gone when the timer fires.
    QTimer::singleShot(delay, [r, status, body]() { r.json(status, body); });
}

Handler testHook(ServerState& st, Handler handler) {
    return [&st, h = std::move(handler)](const Request& req, const Responder& r) {
        // Tested on each request, not once when the handler is wrapped.
        if (!st.loopbackOnly)
            return r.error(404, QStringLiteral("Not found."));
        h(req, r);
    };
}

Handler signedIn(ServerState& state, Hit hit, SignedInHandler handler) {
    return [&state, hit, handler = std::move(handler)](const Request& req, const Responder& r) {
        QString workspaceId;
        Account* a = caller(state, req, r, workspaceId);
        if (!a)
            return;
        // Refused requests never get here, so they are not counted.
        if (hit == Hit::Counted)
            countHit(state, *a, req);
        handler(req, r, a, workspaceId);
    };
}

}  // namespace kelvo::testserver
