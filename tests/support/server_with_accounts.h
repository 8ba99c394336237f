#pragma once

#include <QString>

#include "tests/core/state/workspace_fixture.h"
#include "tests/support/test_server_process.h"

namespace kelvo::test {

// The test server, started once for a suite, with its account hooks at its address.
struct ServerWithAccounts {
    TestServerProcess server;
    ServerAccounts accounts;

    // QVERIFY-style: QVERIFY2(s.start(), qPrintable(s.errorOutput())).
    bool start() {
        if (!server.start())
            return false;
        accounts.base = server.baseUrl().toString();
        return true;
    }
    QString errorOutput() const { return server.errorOutput(); }
    const QString& base() const { return accounts.base; }
};

}  // namespace kelvo::test
