#pragma once

#include <QString>

#include "testserver/http.h"

namespace kelvo::testserver {

struct ServerState;

// Adds routes that first answer what a test scripted for the path ("/__test/auth-script"),
// once, and record every body received ("/__test/auth-body").
struct ScriptedRouter {
    Router& router;
    ServerState& state;
    void add(const QString& method, const QString& pattern, Handler handler);
};

// "/__test/auth-script" and "/__test/auth-body".
void registerAuthHookRoutes(Router& router, ServerState& state);

}  // namespace kelvo::testserver
