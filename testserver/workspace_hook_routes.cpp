// Hooks for the shell's workspace tools: invitations for one address, stopped members and
// workspaces whose sign-in rules refuse the caller's profile.
#include "testserver/access.h"
#include "testserver/routes.h"
#include "testserver/workspace_tools.h"
#include "toolkit/secure_random.h"

namespace kelvo::testserver {

WorkspaceToolsState& workspaceTools(ServerState& st) {
    if (!st.workspaceTools)
        st.workspaceTools = std::make_shared<WorkspaceToolsState>();
    return *st.workspaceTools;
}

void registerWorkspaceHookRoutes(Router& router, ServerState& st) {
    workspaceTools(st);
    auto hook = [&](const char* method, const char* path, Handler h) {
        router.add(QString::fromLatin1(method), QString::fromLatin1(path),
                   testHook(st, std::move(h)));
    };

    // {"workspace", "name"?, "email"?}: a one-time invitation code into the workspace (made when
    // it does not exist yet) for that address (any address without one) → {"code"}.
    hook("POST", "/__test/workspace-invite", [&st](const Request& req, const Responder& r) {
        const Json body = req.json.value_or(Json::object());
        const QString id = getString(body, "workspace").value_or(QString());
        if (id.isEmpty())
            return r.error(400, QStringLiteral("Name the workspace."));
        if (!st.workspaces.contains(id))
            st.workspaces.insert(id, WorkspaceRecord{id, getString(body, "name").value_or(id),
                                                     toHexLower(secureRandomBytes(4)).toUpper()});
        const QString code = toHexLower(secureRandomBytes(5)).toUpper();
        workspaceTools(st).invites.insert(
            code, {id, getString(body, "email").value_or(QString()).trimmed().toLower(), false});
        r.json(200, Json{{"code", toStd(code)}});
    });

    // {"email", "workspace"}: an administrator stopped the member; the workspace leaves their
    // list and joining it again answers "workspace_membership_inactive".
    hook("POST", "/__test/workspace-stop", [&st](const Request& req, const Responder& r) {
        const Json body = req.json.value_or(Json::object());
        Account* a = st.accountByEmail(getString(body, "email").value_or(QString()));
        const QString id = getString(body, "workspace").value_or(QString());
        if (!a || !st.workspaces.contains(id))
            return r.error(404, QStringLiteral("No such account or workspace."));
        std::erase_if(a->memberships, [&id](const Membership& m) { return m.workspaceId == id; });
        workspaceTools(st).stopped.insert(a->id + QLatin1Char(' ') + id);
        r.json(200, Json::object());
    });

    // {"workspace", "code": "workspace_sign_in_required" | "workspace_access_denied" | null}:
    // "/api/me" for that workspace refuses with the code (null: answers again).
    hook("POST", "/__test/workspace-refuse", [&st](const Request& req, const Responder& r) {
        const Json body = req.json.value_or(Json::object());
        const QString id = getString(body, "workspace").value_or(QString());
        const auto code = getString(body, "code");
        if (code)
            workspaceTools(st).refusals.insert(id, *code);
        else
            workspaceTools(st).refusals.remove(id);
        r.json(200, Json::object());
    });
}

}  // namespace kelvo::testserver
