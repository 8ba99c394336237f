// The lists of the pages: sessions and recent connections (seeded by tests), the team and the
// activity record.
#include "testserver/access.h"
#include "testserver/routes.h"

namespace kelvo::testserver {

// Adds the four read-only lists to the router. The handlers keep a reference to st and read it at
// each request, so st must outlive the router, and a change to the state shows in the next answer.
// Each list is narrowed to the workspaceId that signedIn passes in.
void registerListRoutes(Router& router, ServerState& st) {
    router.add(QStringLiteral("GET"), QStringLiteral("/api/sessions"),
               signedIn(st, Hit::Counted,
                        [&st](const Request& req, const Responder& r, [[maybe_unused]] Account* a,
                              const QString& workspaceId) {
                            // Made an array from the start, so a workspace without sessions
                            // answers with an empty list and not with null.
                            Json list = Json::array();
                            // Filters by workspace alone, so two accounts in the same workspace
                            // get the same sessions, in stored order.
                            for (const ListedSession& s : st.listedSessions)
                                if (s.org == workspaceId)
                                    list.push_back(Json{{"id", toStd(s.id)},
                                                        {"controller", toStd(s.controller)},
                                                        {"org", toStd(s.org)},
                                                        {"status", toStd(s.status)}});
                            answer(st, req, r, 200, Json{{"sessions", list}});
                        }));

    router.add(QStringLiteral("GET"), QStringLiteral("/api/recent-connections"),
               signedIn(st, Hit::Counted,
                        [&st](const Request& req, const Responder& r, Account* a,
                              const QString& workspaceId) {
                            Json list = Json::array();
                            // The key is the account id, one space and the workspace id: account
                            // "a1" in workspace "w1" reads "a1 w1". Whatever fills
                            // recentConnections must build it the same way, or the list comes out
                            // empty.
                            for (const QString& id :
                                 st.recentConnections.value(a->id + QLatin1Char(' ') + workspaceId))
                                list.push_back(Json{{"id", toStd(id)}});
                            answer(st, req, r, 200, Json{{"connections", list}});
                        }));

    router.add(QStringLiteral("GET"), QStringLiteral("/api/team"),
               signedIn(st, Hit::Counted,
                        [&st](const Request& req, const Responder& r, Account* a,
                              const QString& workspaceId) {
                            // The right is checked in this workspace before anything is collected.
                            // The return matters, as a Responder answers once.
                            if (!holds(st, *a, workspaceId, QStringLiteral("team.read")))
                                return r.error(403, QStringLiteral("You can’t see this team."));
                            Json list = Json::array();
                            for (const Account& m : st.accounts) {
                                // An empty role means the account is no member here and is left
                                // out. The role sent is the one held in this workspace, whatever
                                // the account holds in others.
                                const QString role = st.roleIn(m, workspaceId);
                                if (!role.isEmpty())
                                    list.push_back(Json{{"id", toStd(m.id)},
                                                        {"name", toStd(m.name)},
                                                        {"email", toStd(m.email)},
                                                        {"role", toStd(role)}});
                            }
                            answer(st, req, r, 200, Json{{"members", list}});
                        }));

    router.add(QStringLiteral("GET"), QStringLiteral("/api/audit"),
               signedIn(st, Hit::Counted,
                        [&st](const Request& req, const Responder& r, Account* a,
                              const QString& workspaceId) {
                            // A right of its own: holding "team.read" does not open this list.
                            if (!holds(st, *a, workspaceId, QStringLiteral("audit.read")))
                                return r.error(403, QStringLiteral("You can’t see this activity."));
                            Json list = Json::array();
                            // Events go out whole, with no choice of fields as in the lists above,
                            // so whatever is stored in one reaches each reader with the right.
                            for (const Json& e : st.auditEvents.value(workspaceId))
                                list.push_back(e);
                            answer(st, req, r, 200, Json{{"events", list}});
                        }));
}

}  // namespace kelvo::testserver
