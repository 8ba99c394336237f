#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

namespace kelvo::testserver {

struct ServerState;

// What the shell's tools meet on the server and tests set through hooks: invitations made for
// one address, stopped memberships, workspaces whose sign-in rules refuse the caller, the plan
// answers as raw JSON text (so 5.0 and 125.9 go out as written) and what "/health" says.
struct WorkspaceToolsState {
    struct Invite {
        QString workspaceId;
        QString email;  // lower case; empty: anyone signed in
        bool used = false;
    };
    QHash<QString, Invite> invites;  // by code, upper case
    // "accountId workspaceId" of members an administrator stopped.
    QSet<QString> stopped;
    // Workspaces whose profile ("/api/me" with its header) is refused with this code.
    QHash<QString, QString> refusals;
    // Raw answers by workspace id ("" for every workspace without its own).
    QHash<QString, QByteArray> billingPlan;
    QHash<QString, QByteArray> plans;
    // "/health": the service it names, or a raw body instead of the usual answer.
    QString healthService = QStringLiteral("kelvo");
    QByteArray healthRaw;
    // Calls of "/health" and "/api/config", by path, for the check's "which requests" tests.
    QHash<QString, int> calls;
};

// The server's tool state, made on first use.
WorkspaceToolsState& workspaceTools(ServerState& state);

}  // namespace kelvo::testserver
