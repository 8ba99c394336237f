#include "testserver/http.h"
#include "testserver/routes.h"
#include "testserver/server_state.h"

namespace kelvo::testserver {

void registerHealthRoutes(Router& router, ServerState&) {
    router.add(QStringLiteral("GET"), QStringLiteral("/health"),
               [](const Request&, const Responder& r) { r.json(200, {{"ok", true}}); });
}

}  // namespace kelvo::testserver
