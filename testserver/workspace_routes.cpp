// The user's workspaces and joining one by its invitation code.
#include "testserver/access.h"
#include "testserver/routes.h"
#include "testserver/workspace_tools.h"

namespace kelvo::testserver {

// Registers two signed-in routes: a GET that lists the caller's workspaces with the caller's role
// in each, and a POST that turns a code into a membership. Joining runs in a fixed order: clean
// the code, find its workspace, turn away a stopped member, use up the invitation, then add the
// membership. Both handlers hold the server state by reference, so it must outlive the router. The
// join also reads and changes the tool state behind workspaceTools, which hooks fill with
// invitations and stopped members.
void registerWorkspaceRoutes(Router& router, ServerState& st) {
    router.add(QStringLiteral("GET"), QStringLiteral("/api/workspaces"),
               signedIn(st, Hit::NotCounted,
                        [&st](const Request& req, const Responder& r, Account* a,
                              [[maybe_unused]] const QString& workspaceId) {
                            // "/__test/fail" applies, so the list dialog's failure is seen.
                            if (const int failure = st.failures.take(req.path); failure >= 400)
                                return r.error(failure, QStringLiteral("Scripted failure."));
                            Json list = Json::array();
                            for (const Membership& m : a->memberships) {
                                const WorkspaceRecord w = st.workspaces.value(m.workspaceId);
                                list.push_back(Json{{"id", toStd(w.id)},
                                                    {"name", toStd(w.name)},
                                                    {"role", toStd(m.role)}});
                            }
                            r.json(200, Json{{"workspaces", list}});
                        }));

    // A one-time invitation of "/__test/workspace-invite" (for its address only), or a
    // workspace's own code. Unknown, used and other addresses' codes are all "invalid", so a
    // code cannot be probed; a member an administrator stopped stays out.
    router.add(
        QStringLiteral("POST"), QStringLiteral("/api/workspaces/join"),
        signedIn(
            st, Hit::NotCounted,
            [&st](const Request& req, const Responder& r, Account* a,
                  [[maybe_unused]] const QString& workspaceId) {
                // A body without JSON or without a code becomes an empty string, which matches
                // nothing below. Spaces go and letters rise to match the upper-case keys, so "ab
                // 12" is looked up as "AB12".
                const QString code = getString(req.json.value_or(Json::object()), "code")
                                         .value_or(QString())
                                         .remove(QLatin1Char(' '))
                                         .toUpper();
                WorkspaceToolsState& tools = workspaceTools(st);
                QString target;
                WorkspaceToolsState::Invite* invite = nullptr;
                if (auto it = tools.invites.find(code);
                    !code.isEmpty() && it != tools.invites.end()) {
                    // A used invitation, or one for another address, leaves the target empty. The
                    // workspaces' own codes are not tried then, so the request ends in the 404
                    // below.
                    if (!it->used && (it->email.isEmpty() || it->email == a->email)) {
                        // Points into the hash, so nothing may be inserted into or removed from
                        // the invitations until the mark is set below.
                        invite = &*it;
                        target = it->workspaceId;
                    }
                } else {
                    for (const WorkspaceRecord& w : st.workspaces)
                        if (!code.isEmpty() && w.inviteCode == code)
                            target = w.id;
                }
                if (target.isEmpty())
                    return r.error(404, QStringLiteral("Invitation is invalid or has expired."),
                                   QStringLiteral("workspace_invite_invalid"));
                // The key is the account id, one space and the workspace id, as the stopped set
                // stores it. This check comes before the invitation is marked, so a stopped
                // member's attempt does not use it up.
                if (tools.stopped.contains(a->id + QLatin1Char(' ') + target))
                    return r.error(403,
                                   QStringLiteral("Your access to this workspace was stopped."),
                                   QStringLiteral("workspace_membership_inactive"));
                if (invite)
                    invite->used = true;
                // Someone who already has a role keeps it and gets no second membership or audit
                // entry, yet a one-time invitation is still spent. The answer is the same 200
                // either way.
                if (st.roleIn(*a, target).isEmpty()) {
                    a->memberships.push_back({target, QStringLiteral("technician"), std::nullopt});
                    st.audit(target, QStringLiteral("team.role_assigned"), *a);
                }
                const WorkspaceRecord w = st.workspaces.value(target);
                r.json(200, Json{{"workspace", {{"id", toStd(w.id)}, {"name", toStd(w.name)}}}});
            }));
}

}  // namespace kelvo::testserver
