// "/health": who answers at this address. Through `answer()`, so "/__test/delay" and
// "/__test/fail" apply to it; "/__test/health" makes it name another service or answer raw text.
#include "testserver/access.h"
#include "testserver/http.h"
#include "testserver/routes.h"
#include "testserver/server_state.h"
#include "testserver/workspace_tools.h"

namespace kelvo::testserver {

void registerHealthRoutes(Router& router, ServerState& st) {
    router.add(QStringLiteral("GET"), QStringLiteral("/health"),
               [&st](const Request& req, const Responder& r) {
                   WorkspaceToolsState& tools = workspaceTools(st);
                   tools.calls[req.path] += 1;
                   if (!tools.healthRaw.isNull() && !st.failures.contains(req.path))
                       return r.raw(200, tools.healthRaw, "application/json; charset=utf-8");
                   answer(st, req, r, 200,
                          Json{{"status", "ok"}, {"service", toStd(tools.healthService)}});
               });

    // {"service"?: the name it gives (default "kelvo"), "raw"?: a body sent instead}
    router.add(QStringLiteral("POST"), QStringLiteral("/__test/health"),
               testHook(st, [&st](const Request& req, const Responder& r) {
                   const Json body = req.json.value_or(Json::object());
                   WorkspaceToolsState& tools = workspaceTools(st);
                   tools.healthService =
                       getString(body, "service").value_or(QStringLiteral("kelvo"));
                   const auto raw = getString(body, "raw");
                   tools.healthRaw = raw ? raw->toUtf8() : QByteArray();
                   r.json(200, Json::object());
               }));

    // ?path=: how often "/health" or "/api/config" was asked for.
    router.add(QStringLiteral("GET"), QStringLiteral("/__test/check-calls"),
               testHook(st, [&st](const Request& req, const Responder& r) {
                   const QString path =
                       req.query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded);
                   r.json(200, Json{{"calls", workspaceTools(st).calls.value(path)}});
               }));
}

}  // namespace kelvo::testserver
