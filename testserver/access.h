#pragma once

#include <QString>

#include "testserver/http.h"
#include "testserver/server_state.h"

namespace kelvo::testserver {

// The signed-in caller and the workspace the request works in (its "X-Kelvo-Workspace"
// header, else the caller's home workspace). Answers the failure itself and gives null.
Account* caller(ServerState& state, const Request& request, const Responder& responder,
                QString& workspaceId);
// Wraps a handler for signed-in callers: the failure of a request without a valid caller is
// answered here, and a counted route records the call for the "which lists were fetched" tests.
enum class Hit { Counted, NotCounted };
using SignedInHandler = std::function<void(const Request&, const Responder&, Account* caller,
                                           const QString& workspaceId)>;
Handler signedIn(ServerState& state, Hit hit, SignedInHandler handler);
// Owners and administrators hold every permission; others the keys of their membership.
bool holds(const ServerState& state, const Account& account, const QString& workspaceId,
           const QString& permission);
// Counts the call, as "METHOD path", for the tests' "which lists were fetched" question.
void countHit(ServerState& state, const Account& account, const Request& request);
// Answers at once, or after the delay a test asked for on this path (the answer is the one
// computed now, so a delayed answer is an older one), or with the failure a test asked for.
void answer(ServerState& state, const Request& request, const Responder& responder, int status,
            const Json& body);

// Test hooks answer only while the server listens on a loopback address.
Handler testHook(ServerState& state, Handler handler);

}  // namespace kelvo::testserver
