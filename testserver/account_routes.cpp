// The signed-in user's profile ("/api/me") and onboarding.
#include "testserver/auth_hooks.h"
#include "testserver/http.h"
#include "testserver/routes.h"
#include "testserver/server_state.h"
#include "testserver/workspace_tools.h"

namespace kelvo::testserver {
namespace {

// Answers who the caller is, and in which workspace, by resolving the bearer and the workspace
// header into an account and a workspace id. Both routes start with `resolve`, which sends its own
// failure and returns null, and end with `profile`, which builds the reply from the state as it
// then is. Onboarding changes the account and perhaps the workspace in between, so its reply
// already carries the new names.
const QString kSignInAgain = QStringLiteral("Please sign in again.");
const QString kNoAccess = QStringLiteral("You don’t have access to this workspace.");
const QString kNoWorkspace = QStringLiteral("Workspace not found.");
const QString kOtherSignIn = QStringLiteral("This workspace requires another sign-in.");

// Answers the account and the workspace the request names (its header, else the home one),
// or answers the failure and gives null.
Account* resolve(ServerState& st, const Request& req, const Responder& r, QString& workspaceId) {
    Account* a = st.accountForToken(req.bearerToken());
    if (!a) {
        r.error(401, kSignInAgain);
        return nullptr;
    }
    const QString wanted = QString::fromUtf8(req.header("x-kelvo-workspace"));
    // Without a header, or when a test has the header ignored, the first membership is the home
    // workspace. An account without memberships gets an empty id and still succeeds; the checks
    // below apply just to a workspace named in the header.
    if (wanted.isEmpty() || st.ignoreWorkspaceHeader) {
        workspaceId = a->memberships.empty() ? QString() : a->memberships.front().workspaceId;
        return a;
    }
    // Existence is checked before membership, so an unknown workspace gives 404 and one the caller
    // does not belong to gives 403.
    if (!st.workspaces.contains(wanted)) {
        r.error(404, kNoWorkspace, QStringLiteral("workspace_not_found"));
        return nullptr;
    }
    if (st.roleIn(*a, wanted).isEmpty()) {
        r.error(403, kNoAccess, QStringLiteral("workspace_access_denied"));
        return nullptr;
    }
    // A workspace whose sign-in rules this sign-in does not meet ("/__test/workspace-refuse").
    if (const QString refusal = workspaceTools(st).refusals.value(wanted); !refusal.isEmpty()) {
        // The refusal text stored by the test is sent as the error code.
        r.error(403, kOtherSignIn, refusal);
        return nullptr;
    }
    workspaceId = wanted;
    return a;
}

Json profile(const ServerState& st, const Account& a, const QString& workspaceId) {
    // `value` gives a default record for an unknown or empty id, so the reply keeps its shape.
    const WorkspaceRecord w = st.workspaces.value(workspaceId);
    Json permissions = Json::array();
    for (const QString& p : st.permissionsIn(a, workspaceId))
        permissions.push_back(toStd(p));
    return Json{{"user", st.userJson(a, workspaceId)},
                {"workspace", {{"id", toStd(w.id)}, {"name", toStd(w.name)}}},
                {"permissions", permissions}};
}

}  // namespace

void registerAccountRoutes(Router& server, ServerState& st) {
    // Scriptable and recorded like the sign-in routes (the onboarding's body, say).
    ScriptedRouter router{server, st};
    router.add(QStringLiteral("GET"), QStringLiteral("/api/me"),
               [&st](const Request& req, const Responder& r) {
                   QString workspaceId;
                   Account* a = resolve(st, req, r, workspaceId);
                   if (!a)
                       return;
                   r.json(200, profile(st, *a, workspaceId));
               });

    router.add(QStringLiteral("PATCH"), QStringLiteral("/api/onboarding"),
               [&st](const Request& req, const Responder& r) {
                   QString workspaceId;
                   Account* a = resolve(st, req, r, workspaceId);
                   if (!a)
                       return;
                   const Json body = req.json.value_or(Json::object());
                   // A missing or blank name leaves the current one; onboarding cannot clear it.
                   if (const auto name = getString(body, "name");
                       name && !name->trimmed().isEmpty())
                       a->name = name->trimmed();
                   // Anyone but the owner may send a workspace name, but it is ignored without an
                   // error.
                   const auto workspaceName = getString(body, "workspace");
                   if (workspaceName && !workspaceName->trimmed().isEmpty() &&
                       st.roleIn(*a, workspaceId) == QLatin1String("owner"))
                       st.workspaces[workspaceId].name = workspaceName->trimmed();
                   // Set even for an empty body, so skipping every question still completes
                   // onboarding.
                   a->onboardingComplete = 1;
                   r.json(200, profile(st, *a, workspaceId));
               });
}

}  // namespace kelvo::testserver
