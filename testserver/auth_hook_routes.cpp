// Hooks for the sign-in screens' tests: script the next answer of a sign-in path and read the
// last body a path received. They answer only while the server listens on a loopback address.
#include <QTimer>

#include "testserver/access.h"
#include "testserver/auth_hooks.h"
#include "testserver/input_limits.h"
#include "testserver/server_state.h"

namespace kelvo::testserver {

void ScriptedRouter::add(const QString& method, const QString& pattern, Handler handler) {
    ServerState& st = state;
    router.add(method, pattern,
               [&st, handler = std::move(handler)](const Request& req, const Responder& r) {
                   st.authScript.lastBodies.insert(req.path, req.json.value_or(Json()));
                   ++st.authScript.calls[req.path];
                   const auto it = st.authScript.next.find(req.path);
                   if (it == st.authScript.next.end())
                       return handler(req, r);
                   const AuthScript::Answer scripted = *it;
                   st.authScript.next.erase(it);
                   // The answer is the one of the moment it is sent; the request is kept.
                   auto send = [handler, req, r, scripted]() {
                       if (scripted.body.is_null())
                           return handler(req, r);
                       r.json(scripted.status, scripted.body);
                   };
                   if (scripted.delayMs <= 0)
                       return send();
                   QTimer::singleShot(scripted.delayMs, send);
               });
}

void registerAuthHookRoutes(Router& router, ServerState& st) {
    // {"path", "status" (200 unless given), "body" (absent: the route's own answer), "delayMs"}:
    // the next request to the path gets it.
    router.add(QStringLiteral("POST"), QStringLiteral("/__test/auth-script"),
               testHook(st, [&st](const Request& req, const Responder& r) {
                   const Json body = req.json.value_or(Json::object());
                   const QString path = getString(body, "path").value_or(QString());
                   if (!path.startsWith(QLatin1Char('/')))
                       return r.error(400, QStringLiteral("Give the path to script."));
                   AuthScript::Answer a;
                   a.status = int(boundedInt(body, "status", 100, 599).value_or(200));
                   const auto it = body.find("body");
                   a.body = it == body.end() ? Json() : *it;
                   a.delayMs = int(boundedInt(body, "delayMs", 0, 3'600'000).value_or(0));
                   st.authScript.next.insert(path, a);
                   r.json(200, Json::object());
               }));
    // ?path=...: {"body": the last JSON body that path received (null when none), "received",
    // "calls": how many requests the path received}.
    router.add(QStringLiteral("GET"), QStringLiteral("/__test/auth-body"),
               testHook(st, [&st](const Request& req, const Responder& r) {
                   const QString path =
                       req.query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded);
                   const auto it = st.authScript.lastBodies.constFind(path);
                   r.json(200, {{"body", it == st.authScript.lastBodies.cend() ? Json() : *it},
                                {"received", it != st.authScript.lastBodies.cend()},
                                {"calls", st.authScript.calls.value(path)}});
               }));
}

}  // namespace kelvo::testserver
