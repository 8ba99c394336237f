/*
 * Declares the functions that put the server's endpoints on a Router, with handlers that work on
 * one shared ServerState. Plan handlers, for one, keep a reference to the state, so it has to
 * outlive the router that holds them.
 */
#pragma once

#include <memory>

namespace kelvo::testserver {

// Forward declarations are enough for references and for a shared_ptr passed by reference; code
// that uses the members needs the full headers.
class Router;
struct ServerState;
struct UnattendedStore;

// One function per endpoint family, each in its own source file.
void registerHealthRoutes(Router& router, ServerState& state);
void registerAuthRoutes(Router& router, ServerState& state);
void registerAccountRoutes(Router& router, ServerState& state);
void registerTestHookRoutes(Router& router, ServerState& state);
void registerDeviceRoutes(Router& router, ServerState& state);
void registerListRoutes(Router& router, ServerState& state);
void registerWorkspaceRoutes(Router& router, ServerState& state);
void registerWorkspaceHookRoutes(Router& router, ServerState& state);
void registerPlanRoutes(Router& router, ServerState& state);
void registerPresenceHookRoutes(Router& router, ServerState& state);
void registerSessionRoutes(Router& router, ServerState& state);
void registerSessionHookRoutes(Router& router, ServerState& state);
void registerAccessToolRoutes(Router& router, ServerState& state);
void registerAgentSessionRoutes(Router& router, ServerState& state);
// Anytime access and share asks share one store (unattended_store.h).
void registerUnattendedRoutes(Router& router, ServerState& state,
                              const std::shared_ptr<UnattendedStore>& store);
// Pass the same pointer as to registerUnattendedRoutes(), or the two families would work on
// separate records.
void registerShareAskRoutes(Router& router, ServerState& state,
                            const std::shared_ptr<UnattendedStore>& store);

}  // namespace kelvo::testserver
