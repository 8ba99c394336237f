#pragma once

#include <memory>

#include "app/host/host_shell.h"
#include "tests/session/scripted_bridge.h"
#include "tests/support/server_with_accounts.h"

namespace kelvo::test {

// The test server for suites whose main shells hold real sessions: each test has the media
// bridge's native end scripted (the sessions' engine calls succeed), and the host shell forgets
// what a test left before the bridge goes.
struct ShellServerFixture : ServerWithAccounts {
    std::unique_ptr<ScriptedBridge> bridge;

    void beginTest() { bridge = std::make_unique<ScriptedBridge>(); }
    void endTest() {
        app::HostShell::instance().resetForTesting();
        bridge.reset();
    }
};

}  // namespace kelvo::test
