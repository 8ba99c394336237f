#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

#include "toolkit/json.h"

namespace kelvo::testserver {

// A password kept only as a salted PBKDF2 digest; the clear text never stays in memory.
struct PasswordHash {
    QByteArray salt;
    QByteArray digest;
    int iterations = 0;
};

struct Membership {
    QString workspaceId;
    QString role;  // "owner", "admin", "technician", "viewer"
    // Set by a test: exactly these permission keys instead of the role's own.
    std::optional<QStringList> permissions;
};

struct Account {
    QString id;
    QString email;  // lower case
    QString name;
    PasswordHash password;
    bool verified = true;
    QByteArray totpSecret;                // raw key; empty: no authenticator
    bool enrollmentRequired = false;      // must set up two-step sign-in before signing in
    int onboardingComplete = 1;           // the number 0 while onboarding is pending
    std::vector<Membership> memberships;  // the first one is the home workspace
    // The two-step sign-in policy as "/api/auth/mfa" reports it; graceEndsAt is kept as given.
    bool mfaRequired = false;
    bool mfaEnabled = false;  // set up by other means than an authenticator in this server
    Json mfaGraceEndsAt;
    QStringList recoveryCodes;  // unused recovery codes, lower-case hex; each works once
};

// A computer registered by a user. The same user and enrolment secret always give the same
// device, which joins each workspace it registers in.
struct Device {
    QString id;
    QString name;
    QString platform;
    QString owner;                // account id
    QByteArray enrollmentDigest;  // SHA-256 of the secret; the secret itself is not kept
    QStringList workspaces;
    QString mac;         // the hardware address last reported over presence; empty: not wakeable
    bool relay = false;  // relays wake requests while online
};

// A viewer session as the sessions list shows it.
struct ListedSession {
    QString id;
    QString controller;  // the viewing user's id
    QString org;         // the workspace id
    QString status;
};

struct WorkspaceRecord {
    QString id;
    QString name;
    QString inviteCode;
};

struct Session {
    QString accountId;
    bool steppedUp = false;
    bool enrollmentOnly = false;  // an enrolment token: good for the enrolment requests only
    qint64 issuedAtMs = 0;        // when this sign-in was made (the recent sign-in rule)
};

// A pending sign-in step: e-mailed code, authenticator code or password reset.
struct Challenge {
    QString id;
    QString secret;
    QString purpose;  // "verify_email", "authenticator", "reset_password", "signin_code", "step_up"
    QString accountId;  // may be empty for a reset of an unknown address
    QString email;
    QString code;  // the e-mailed code, when one was sent
    int attempts = 0;
};

struct ProviderRequest {
    QString pollId;
    QString pollSecret;
    QString accountId;  // set once the browser step finished
    QString invitation;
};

// An authenticator set-up begun with "/api/auth/mfa/start" and not yet confirmed.
struct MfaSetup {
    QString accountId;
    QByteArray key;
};

// What the tests script of the sign-in routes: the next answer of a path, and the last body
// each path received.
struct AuthScript {
    struct Answer {
        int status = 200;
        Json body;  // null: the route's own answer, after the delay
        int delayMs = 0;
    };
    QHash<QString, Answer> next;      // by path, used once
    QHash<QString, Json> lastBodies;  // by path
    QHash<QString, int> calls;        // by path
};

// Failed password sign-ins of one address within the current window.
struct FailureWindow {
    qint64 startedAtMs = 0;
    int failures = 0;
};

// Everything the server knows, in memory. Each endpoint family adds the records it serves.
class SocketHub;
class SignallingHub;
struct AccessTools;  // access tokens, billing and agents (access_tools.h)
struct WorkspaceToolsState;  // invitations, refusals, plans and health (workspace_tools.h)

struct ServerState {
    bool demo = false;
    bool loopbackOnly = true;  // the test hooks answer only on a loopback listener
    // Printed once at start, for the person running the server: the first "demo@kelvo.test",
    // then "demo2@kelvo.test" and on, each with its own password.
    struct DemoAccount {
        QString email;
        QString password;
    };
    QList<DemoAccount> demoAccounts;

    QHash<QString, Account> accounts;  // by id
    QHash<QString, WorkspaceRecord> workspaces;
    QHash<QString, Session> sessions;  // by bearer token
    QHash<QString, Challenge> challenges;
    QHash<QString, ProviderRequest> providerRequests;
    QHash<QString, FailureWindow> signInFailures;  // by e-mail address
    QHash<QString, MfaSetup> mfaSetups;            // by set-up id
    AuthScript authScript;
    QHash<QString, QString> lastCodes;  // e-mail address -> last code "sent"
    quint64 nextId = 1;
    int protectedHits = 0;  // calls of the step-up test route

    QHash<QString, Device> devices;  // by id
    std::vector<ListedSession> listedSessions;
    // Recent connections by account id and workspace id ("account workspace"): session ids.
    QHash<QString, QStringList> recentConnections;
    QHash<QString, std::vector<Json>> auditEvents;  // by workspace id
    // Calls of the list endpoints, by "account path", so tests see which lists were fetched.
    QHash<QString, int> hits;
    // One-shot answer delays a test asked for, by path, in ms.
    QHash<QString, int> delays;
    // One-shot failures a test asked for, by path: the status to answer with.
    QHash<QString, int> failures;
    // A test can make "/api/me" answer the home workspace whatever the header says.
    bool ignoreWorkspaceHeader = false;
    SocketHub* hub = nullptr;
    SignallingHub* signalling = nullptr;  // the remote sessions and their sockets
    std::shared_ptr<AccessTools> tools;
    std::shared_ptr<WorkspaceToolsState> workspaceTools;
    // "features" of GET /api/config; null leaves the key out.
    Json features = Json{{"aiConnect", true}};

    Device* deviceFor(const QString& accountId, const QByteArray& enrollmentDigest);
    void audit(const QString& workspaceId, const QString& type, const Account& actor,
               Json details = Json::object());

    Account* accountByEmail(const QString& email);
    Account* accountForToken(const QString& token, bool allowEnrollment = false);
    QString newId(const QString& prefix);
    Account& createAccount(const QString& email, const QString& password, const QString& name);
    QString issueToken(const QString& accountId, bool enrollmentOnly = false);
    Challenge& newChallenge(const QString& purpose, const QString& accountId, const QString& email);
    // Checks id and secret; null for an unknown challenge or a wrong secret.
    Challenge* findChallenge(const Json& body);
    // "Sends" a new six-digit code to the address: the test hook reads it back.
    QString mailCode(const QString& email);

    Json userJson(const Account& account, const QString& workspaceId) const;
    QString roleIn(const Account& account, const QString& workspaceId) const;
    // The role's permission keys, or the ones a test set for this membership.
    QStringList permissionsIn(const Account& account, const QString& workspaceId) const;
    void seedDemo(int count);
};

// Password digests, compared in constant time.
PasswordHash hashPassword(const QString& password);
bool checkPassword(const PasswordHash& hash, const QString& password);

// Time-based one-time codes: HMAC-SHA1, 6 digits, 30 s steps.
QString totpCode(const QByteArray& key, qint64 unixSeconds);
bool checkTotp(const QByteArray& key, const QString& code, qint64 unixSeconds);
QString base32Encode(const QByteArray& bytes);
std::optional<QByteArray> base32Decode(const QString& text);

}  // namespace kelvo::testserver
