#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <optional>
#include <vector>

#include "toolkit/json.h"

namespace kelvo::testserver {

// A device's anytime-access record: the owner's switches and the device key that signs the
// agent's calls.
struct UnattendedHost {
    QString deviceId;
    bool enabled = false;
    bool control = false;
    bool reboot = false;
    Json publicKey;  // the JWK as registered, null when none
};

// A person allowed to reach a device while nobody is at it.
struct UnattendedGrant {
    QString deviceId;
    QString userId;
    bool control = false;
    qint64 expiresMs = 0;
};

// A challenge for one signed agent call: good once, for one device and purpose, for 60 s.
struct AgentChallenge {
    QString id;
    QString deviceId;
    QString purpose;
    QString payloadHash;
    QString message;
    qint64 expiresMs = 0;
    bool used = false;
};

// A viewer's request to a device: "pending" until the agent accepts ("accepted") or refuses
// ("refused"); a connect request is known by its attempt id too.
struct UnattendedRequest {
    QString id;
    QString deviceId;
    QString kind;  // "connect", "preview", "reboot"
    QString attemptId;
    QString userId;
    QString workspaceId;
    QString status = QStringLiteral("pending");
    QString sessionId;  // once accepted
    Json viewerGrant;
    Json hostGrant;
    qint64 createdMs = 0;
};

// A share ask from a signed-in user to a device.
struct ShareAsk {
    QString id;
    QString deviceId;
    QString askerId;
    QString status = QStringLiteral("pending");  // "accepted", "declined", "expired"
    QString sessionId;
    QString viewerTicket;
    qint64 expiresMs = 0;
};

struct UnattendedStore {
    static constexpr qint64 kChallengeLifetimeMs = 60'000;
    static constexpr qint64 kAskLifetimeMs = 120'000;

    QHash<QString, UnattendedHost> hosts;  // by device id
    std::vector<UnattendedGrant> grants;
    QHash<QString, AgentChallenge> challenges;   // by id
    QHash<QString, UnattendedRequest> requests;  // by id
    QHash<QString, ShareAsk> asks;               // by id
    // Failures a test asked for: the next `count` answers on the path get that status (0: no
    // answer at all, the connection is held open until the client gives up).
    struct Failure {
        int status = 0;
        int count = 0;
    };
    QHash<QString, Failure> failures;  // by path
    // Every agent call the server verified or refused, for the tests: {"purpose", "ok",
    // "error"?, "payload"}.
    std::vector<Json> agentCalls;
    qint64 clockOffsetMs = 0;  // moves the server's clock forward (challenge and ask expiry)
    // Entries a test seeded as they stand (any key, any kind of value), listed by GET
    // "/api/unattended" of their workspace after the real ones.
    struct Seeded {
        QString workspaceId;
        Json hosts = Json::array();
        Json grants = Json::array();
    };
    std::vector<Seeded> seeded;
    // The settings and grant changes as they arrived: {"method", "path", "body"}.
    std::vector<Json> changeLog;
};

// The server's own form of the text a payload hash is made of: object keys sorted by UTF-16
// code unit, no white space, strings escaping only the quote, the backslash and controls.
QByteArray canonicalPayload(const Json& value);
// Verifies an unpadded base64url DER ECDSA-P256-SHA256 signature against a P-256 JWK.
bool verifyDeviceSignature(const Json& jwk, const QByteArray& message, const QString& signature);

}  // namespace kelvo::testserver
