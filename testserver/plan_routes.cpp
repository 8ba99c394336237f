// The workspace's plan and the server's plans. Tests set both answers as raw JSON text through
// "/__test/plan", so numbers go out exactly as written (5.0 stays a fraction).
#include "testserver/access.h"
#include "testserver/routes.h"
#include "testserver/workspace_tools.h"

namespace kelvo::testserver {
namespace {

const QByteArray kJson = QByteArrayLiteral("application/json; charset=utf-8");

// Looks for the workspace's own text first, then for the one under the empty key, where the hook
// puts a text sent without a workspace. With texts stored under "" and "w2", workspace w2 gets its
// own and w5 gets the shared one. If neither exists, the result is a null array, which tells the
// route to build its own answer.
QByteArray scripted(const QHash<QString, QByteArray>& answers, const QString& workspaceId) {
    if (const auto it = answers.constFind(workspaceId); it != answers.cend())
        return *it;
    return answers.value(QString());
}

}  // namespace

void registerPlanRoutes(Router& router, ServerState& st) {
    router.add(
        QStringLiteral("GET"), QStringLiteral("/api/billing/plan"),
        signedIn(
            st, Hit::NotCounted,
            [&st](const Request& req, const Responder& r, Account* a, const QString& workspaceId) {
                // take() removes the entry, so a scripted failure serves one call. A path without
                // an entry yields 0 and passes; a stored status below 400 is used up without
                // effect.
                if (const int failure = st.failures.take(req.path); failure >= 400)
                    return r.error(failure, QStringLiteral("Scripted failure."));
                const QByteArray raw = scripted(workspaceTools(st).billingPlan, workspaceId);
                // Null, not empty, is what scripted() returns when nothing is stored.
                if (!raw.isNull())
                    return r.raw(200, raw, kJson);
                // roleIn() gives an empty string for a non-member, so owner is then false.
                const bool owner = st.roleIn(*a, workspaceId) == QLatin1String("owner");
                r.json(
                    200,
                    Json{{"plan", "free"},
                         {"limits", {{"devices", 3}, {"connections", 1}}},
                         {"usage",
                          {{"usedSeconds", 0}, {"nextSessionSeconds", 3600}, {"windowHours", 24}}},
                         {"owner", owner},
                         {"checkout", nullptr}});
            }));

    router.add(QStringLiteral("GET"), QStringLiteral("/api/plans"),
               [&st](const Request& req, const Responder& r) {
                   if (const int failure = st.failures.take(req.path); failure >= 400)
                       return r.error(failure, QStringLiteral("Scripted failure."));
                   // The header's workspace, else the caller's home one (anyone may ask).
                   QString workspaceId = QString::fromUtf8(req.header("x-kelvo-workspace"));
                   // The token only helps to pick a workspace here. Without a usable one the id
                   // stays empty, and scripted() then looks under the shared key alone.
                   if (const Account* a = st.accountForToken(req.bearerToken());
                       a && workspaceId.isEmpty() && !a->memberships.empty())
                       workspaceId = a->memberships.front().workspaceId;
                   const QByteArray raw = scripted(workspaceTools(st).plans, workspaceId);
                   if (!raw.isNull())
                       return r.raw(200, raw, kJson);
                   r.json(200, Json{{"limitsEnabled", true}});
               });

    // {"workspace"? (default: every workspace), "plan"?: raw text of "/api/billing/plan",
    //  "plans"?: raw text of "/api/plans"}; a null text goes back to the server's own answer.
    router.add(QStringLiteral("POST"), QStringLiteral("/__test/plan"),
               testHook(st, [&st](const Request& req, const Responder& r) {
                   const Json body = req.json.value_or(Json::object());
                   const QString id = getString(body, "workspace").value_or(QString());
                   WorkspaceToolsState& tools = workspaceTools(st);
                   // An absent key leaves the stored text alone, a string replaces it, and null or
                   // another type removes it. Removal touches this id only: clearing the shared
                   // text keeps the text of w2, and clearing w2 brings it back to the shared text
                   // if there is one.
                   const auto set = [&](const char* key, QHash<QString, QByteArray>& answers) {
                       const auto it = body.find(key);
                       if (it == body.end())
                           return;
                       if (it->is_string())
                           answers.insert(id, toQString(it->get<std::string>()).toUtf8());
                       else
                           answers.remove(id);
                   };
                   set("plan", tools.billingPlan);
                   set("plans", tools.plans);
                   r.json(200, Json::object());
               }));
}

}  // namespace kelvo::testserver
