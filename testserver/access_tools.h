#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "toolkit/json.h"

namespace kelvo::testserver {

// A personal access token: its value is kept only as a SHA-256 digest.
struct PersonalToken {
    QString id;
    QString accountId;
    QString workspaceId;
    QString name;
    QString prefix;  // the first characters of the value, shown in lists
    QByteArray digest;
    QStringList scopes;
    qint64 expires = 0;
    qint64 lastUsed = 0;
};

// An agent token, one day long; the value is kept only as a SHA-256 digest.
struct AgentToken {
    QString id;
    QString prefix;
    QByteArray digest;
    QStringList scopes;
    qint64 expires = 0;
    qint64 lastUsed = 0;
    bool revoked = false;
};

// An AI agent that acts for the member who created it (its delegator), in one workspace.
struct Agent {
    QString id;
    QString name;
    QString workspaceId;
    QString delegatorId;
    bool active = true;
    std::vector<AgentToken> tokens;
};

struct AccessTools {
    std::vector<PersonalToken> tokens;
    std::vector<Agent> agents;
    // A billing answer a test seeded per workspace, or the status to fail with.
    QHash<QString, Json> billing;
    QHash<QString, int> billingFailure;
    // Writes that need a recent sign-in refuse sign-ins older than this; none: no limit.
    std::optional<qint64> recentSignInMaxAgeMs;
    // Every request of these routes: method, path, the two credential headers, the body.
    std::vector<Json> log;
};

}  // namespace kelvo::testserver
