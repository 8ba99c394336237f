// The user's workspaces and joining one by its invitation code.
#include "testserver/access.h"
#include "testserver/routes.h"

namespace kelvo::testserver {

void registerWorkspaceRoutes(Router& router, ServerState& st) {
    router.add(QStringLiteral("GET"), QStringLiteral("/api/workspaces"),
               signedIn(st, Hit::NotCounted,
                        [&st]([[maybe_unused]] const Request& req, const Responder& r, Account* a,
                              [[maybe_unused]] const QString& workspaceId) {
                            Json list = Json::array();
                            for (const Membership& m : a->memberships) {
                                const WorkspaceRecord w = st.workspaces.value(m.workspaceId);
                                list.push_back(Json{{"id", toStd(w.id)},
                                                    {"name", toStd(w.name)},
                                                    {"role", toStd(m.role)}});
                            }
                            r.json(200, Json{{"workspaces", list}});
                        }));

    router.add(
        QStringLiteral("POST"), QStringLiteral("/api/workspaces/join"),
        signedIn(st, Hit::NotCounted,
                 [&st](const Request& req, const Responder& r, Account* a,
                       [[maybe_unused]] const QString& workspaceId) {
                     const QString code = getString(req.json.value_or(Json::object()), "code")
                                              .value_or(QString())
                                              .remove(QLatin1Char(' '))
                                              .toUpper();
                     for (const WorkspaceRecord& w : st.workspaces) {
                         if (code.isEmpty() || w.inviteCode != code)
                             continue;
                         if (st.roleIn(*a, w.id).isEmpty()) {
                             a->memberships.push_back(
                                 {w.id, QStringLiteral("technician"), std::nullopt});
                             st.audit(w.id, QStringLiteral("team.role_assigned"), *a);
                         }
                         return r.json(200, Json{{"workspace",
                                                  {{"id", toStd(w.id)}, {"name", toStd(w.name)}}}});
                     }
                     r.error(404, QStringLiteral("Invitation is invalid or has expired."));
                 }));
}

}  // namespace kelvo::testserver
