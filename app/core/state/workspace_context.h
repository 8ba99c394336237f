#pragma once

#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "toolkit/json.h"
#include "toolkit/lifetime.h"

namespace kelvo {
class BinaryMessenger;
class Clock;
class Observable;
}  // namespace kelvo

namespace kelvo::app {

class Api;
class Preferences;
class SecureVault;
class WorkspaceSettings;
class WorkspaceSignIn;
class WorkspaceLists;
class DeviceRegistration;
class WorkspacePresence;
class WorkspaceThumbnails;

// What every part of the workspace shares: the services (clock, preferences, vault, server
// client), who is signed in where (the user record, the selected workspace, its permissions),
// the sign-in generation, the last error, and the one rule by which a result that arrives late
// is dropped (`Stamp`). Parts reach each other through it, never through the facade.
class WorkspaceContext {
public:
    // The scopes a waiting operation can depend on, each including the ones above it.
    enum class Scope {
        Alive,      // the workspace has not been disposed
        Server,     // ...and the server address is the one the operation began with
        SignIn,     // ...and no sign-out, server change or disposal came in between
        Selection,  // ...and it is still the same user in the same workspace
    };

    // Taken when an operation begins; after every wait `current(scope)` says whether its result
    // still applies. The token is checked before anything else, so a stamp may outlive the
    // workspace it was taken from.
    class Stamp {
    public:
        bool current(Scope scope = Scope::SignIn) const;

    private:
        friend class WorkspaceContext;
        LifetimeToken alive_;
        const WorkspaceContext* context_ = nullptr;
        quint64 generation_ = 0;
        QString server_;
        std::optional<QString> userId_;
        std::optional<QString> workspaceId_;
    };

    // The user record and the selected workspace, as "/api/me" answered them.
    struct Profile {
        std::optional<Json> user;
        QString name;
        std::optional<QString> id;
        QSet<QString> permissions;
    };

    WorkspaceContext(Clock& clock, BinaryMessenger* messenger,
                     std::shared_ptr<Preferences> preferences, std::shared_ptr<SecureVault> vault,
                     Observable& owner);
    ~WorkspaceContext();

    Stamp stamp() const;
    // A sign-out, a server change or the disposal: work that began before drops its result.
    void endSignIn() { ++generation_; }
    void dispose();
    bool disposing() const { return disposing_; }
    // Ends every stamp at once; the facade does it first thing when it goes.
    void endLifetime() { lifetime_.end(); }

    Clock& clock() const { return clock_; }
    BinaryMessenger* messenger() const { return messenger_; }
    Preferences& preferences() const { return *preferences_; }
    SecureVault& vault() const { return *vault_; }
    Api& api() const { return *api_; }
    // The facade, for notifications and for the signals watches follow.
    Observable& owner() const { return *owner_; }
    void notify() const;

    // --- who is signed in where ---
    const std::optional<Json>& user() const { return user_; }
    void setUser(std::optional<Json> user) { user_ = std::move(user); }
    const QString& workspaceName() const { return workspaceName_; }
    void setWorkspaceName(QString name) { workspaceName_ = std::move(name); }
    const std::optional<QString>& workspaceId() const { return workspaceId_; }
    const std::optional<QString>& homeWorkspaceId() const { return homeWorkspaceId_; }
    void setHomeWorkspaceId(std::optional<QString> id) { homeWorkspaceId_ = std::move(id); }
    // The user's id as taken when the signed-in state was restored; part of stored keys.
    const std::optional<QString>& userId() const { return userId_; }
    void setUserId(std::optional<QString> id) { userId_ = std::move(id); }
    const QSet<QString>& permissions() const { return permissions_; }
    // The user record's "id" now.
    std::optional<QString> recordUserId() const;
    QString role() const;
    // Checks a "/api/me" answer whole; fails before anything is applied.
    static Profile parseProfile(const Json& me);
    void applyProfile(Profile profile);
    // Back to signed out in memory: token, identity, device, lists, presence.
    void clearSignedInState();

    // Text of the last failure of a long operation, also set by sign-out.
    const std::optional<QString>& lastError() const { return lastError_; }
    void setLastError(std::optional<QString> text) { lastError_ = std::move(text); }

    // The parts, set once by the facade.
    WorkspaceSettings* settings = nullptr;
    WorkspaceSignIn* signIn = nullptr;
    WorkspaceLists* lists = nullptr;
    DeviceRegistration* registration = nullptr;
    WorkspacePresence* presence = nullptr;
    WorkspaceThumbnails* thumbnails = nullptr;

    // Stored keys, with the server address they belong to.
    static QString signedOutKey(const QString& server);
    static QString tokenKey(const QString& server);
    static QString workspaceKey(const QString& server, const QString& userId);
    static QString deviceKey(const QString& server, const QString& userId);

private:
    LifetimeGuard lifetime_;
    Clock& clock_;
    BinaryMessenger* messenger_;
    std::shared_ptr<Preferences> preferences_;
    std::shared_ptr<SecureVault> vault_;
    std::unique_ptr<Api> api_;
    Observable* owner_;
    quint64 generation_ = 0;
    bool disposing_ = false;

    std::optional<Json> user_;
    QString workspaceName_;
    std::optional<QString> workspaceId_;
    std::optional<QString> homeWorkspaceId_;
    std::optional<QString> userId_;
    QSet<QString> permissions_;
    std::optional<QString> lastError_;
};

using Scope = WorkspaceContext::Scope;

}  // namespace kelvo::app
