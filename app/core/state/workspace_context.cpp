/*
 * Holds who is signed in and where, and decides whether a result that arrives late still counts.
 * An operation takes a stamp() before it waits and asks current() afterwards; the stamp compares
 * its copies of the server address, generation and selection with the live fields. A "/api/me"
 * answer passes through parseProfile(), which can throw, and then applyProfile(), which only moves
 * the checked values in. The part pointers start null, so clearSignedInState() needs presence,
 * registration and lists to be set first.
 */
#include "app/core/state/workspace_context.h"

#include "app/core/api/api.h"
#include "app/core/api/api_texts.h"
#include "app/core/state/device_registration.h"
#include "app/core/state/workspace_lists.h"
#include "app/core/state/workspace_presence.h"
#include "app/core/state/workspace_texts.h"
#include "toolkit/errors.h"
#include "toolkit/observable.h"

namespace kelvo::app {
namespace {

ApiException malformedAnswer() {
    return ApiException(api_text::unexpectedResponse(), 502);
}

}  // namespace

bool WorkspaceContext::Stamp::current(Scope scope) const {
    // The token first: the context may be gone.
    if (!alive_ || context_->disposing_)
        return false;
    if (scope == Scope::Alive)
        return true;
    if (context_->api_->base() != server_)
        return false;
    if (scope == Scope::Server)
        return true;
    // Catches a sign-out followed by a new sign-in of the same user: a stamp taken at generation 3
    // fails once endSignIn() has made it 4, although the ids match again.
    if (context_->generation_ != generation_)
        return false;
    if (scope == Scope::SignIn)
        return true;
    // Two absent ids compare equal, so a stamp taken with no user and no workspace holds while
    // both stay absent.
    return context_->recordUserId() == userId_ && context_->workspaceId_ == workspaceId_;
}

WorkspaceContext::WorkspaceContext(Clock& clock, BinaryMessenger* messenger,
                                   std::shared_ptr<Preferences> preferences,
                                   std::shared_ptr<SecureVault> vault, Observable& owner)
    : clock_(clock),
      messenger_(messenger),
      preferences_(std::move(preferences)),
      vault_(std::move(vault)),
      api_(std::make_unique<Api>(clock_)),
      owner_(&owner),
      workspaceName_(workspace_text::defaultWorkspaceName()) {}

// lifetime_ is declared first and so destroyed last; without this explicit end, stamps would still
// look alive while api_ and the other members are being destroyed.
WorkspaceContext::~WorkspaceContext() {
    lifetime_.end();
}

WorkspaceContext::Stamp WorkspaceContext::stamp() const {
    Stamp s;
    s.alive_ = lifetime_.token();
    s.context_ = this;
    s.generation_ = generation_;
    s.server_ = api_->base();
    s.userId_ = recordUserId();
    s.workspaceId_ = workspaceId_;
    return s;
}

void WorkspaceContext::dispose() {
    disposing_ = true;
    ++generation_;
    // Every waiting continuation sees the end before the aborted requests resume it.
    lifetime_.end();
}

void WorkspaceContext::notify() const {
    owner_->notify();
}

std::optional<QString> WorkspaceContext::recordUserId() const {
    return user_ ? getString(*user_, "id") : std::nullopt;
}

QString WorkspaceContext::role() const {
    return user_ ? getString(*user_, "role").value_or(QString()) : QString();
}

WorkspaceContext::Profile WorkspaceContext::parseProfile(const Json& me) {
    std::optional<Json> user;
    if (const auto it = me.find("user"); it != me.end() && !it->is_null()) {
        if (!it->is_object())
            throw malformedAnswer();
        user = *it;
    }
    const Json* ws = getObject(me, "workspace");
    if (!ws)
        throw malformedAnswer();
    const auto name = getString(*ws, "name");
    if (!name)
        throw malformedAnswer();
    std::optional<QString> id;
    // A missing or null id is accepted, unlike the name, but an id of another type rejects the
    // whole answer.
    if (const auto it = ws->find("id"); it != ws->end() && !it->is_null()) {
        if (!it->is_string())
            throw malformedAnswer();
        id = toQString(it->get<std::string>());
    }
    QSet<QString> permissions;
    if (const Json* list = getArray(me, "permissions"))
        for (const Json& p : *list)
            if (p.is_string())
                permissions.insert(toQString(p.get<std::string>()));
    return Profile{std::move(user), *name, std::move(id), std::move(permissions)};
}

// Leaves homeWorkspaceId_ and userId_ as they are, so a workspace switch keeps both.
void WorkspaceContext::applyProfile(Profile profile) {
    user_ = std::move(profile.user);
    workspaceName_ = std::move(profile.name);
    workspaceId_ = std::move(profile.id);
    permissions_ = std::move(profile.permissions);
}

// Calls neither endSignIn() nor notify(), and keeps workspaceName_ and lastError_; dropping
// running work and telling the views is up to the caller.
void WorkspaceContext::clearSignedInState() {
    // Nothing of the old sign-in may stay present on the server.
    presence->disconnect();
    api_->setToken(std::nullopt);
    api_->setWorkspaceId(std::nullopt);
    user_.reset();
    workspaceId_.reset();
    homeWorkspaceId_.reset();
    userId_.reset();
    registration->forgetDevice();
    permissions_.clear();
    lists->clear();
}

QString WorkspaceContext::signedOutKey(const QString& server) {
    return QStringLiteral("signed-out.") + server;
}
QString WorkspaceContext::tokenKey(const QString& server) {
    return QStringLiteral("kelvo.token.") + server;
}
// The user id keeps accounts on one server apart: server "s" and user "7" give "workspace.s.7",
// while tokenKey() holds one entry per server.
QString WorkspaceContext::workspaceKey(const QString& server, const QString& userId) {
    return QStringLiteral("workspace.") + server + QLatin1Char('.') + userId;
}
QString WorkspaceContext::deviceKey(const QString& server, const QString& userId) {
    return QStringLiteral("device.") + server + QLatin1Char('.') + userId;
}

}  // namespace kelvo::app
