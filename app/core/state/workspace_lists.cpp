// The lists the pages show, the two-step deadline, the permission questions, switching between
// the user's workspaces and joining one by code.
#include <QDateTime>

#include "app/core/state/workspace_lists.h"

#include "app/core/api/api.h"
#include "app/core/api/api_texts.h"
#include "app/core/state/device_registration.h"
#include "app/core/state/preferences.h"
#include "app/core/state/workspace_presence.h"
#include "app/core/state/workspace_settings.h"
#include "app/core/state/workspace_texts.h"
#include "toolkit/errors.h"

namespace kelvo::app {
namespace {

const QString kGet = QStringLiteral("GET");
const QString kPost = QStringLiteral("POST");
const QString kDevicesPath = QStringLiteral("/api/devices");
const QString kSessionsPath = QStringLiteral("/api/sessions");
const QString kTeamPath = QStringLiteral("/api/team");
const QString kAuditPath = QStringLiteral("/api/audit");
const QString kMfaPath = QStringLiteral("/api/auth/mfa");
const QString kWorkspacesPath = QStringLiteral("/api/workspaces");
const QString kJoinPath = QStringLiteral("/api/workspaces/join");
const QString kRecentPath = QStringLiteral("/api/recent-connections");
// Dates beyond this many ms from the epoch cannot be represented as a date-time.
constexpr double kMaxDateMs = 8.64e15;

// Waits for a task and keeps its failure, so that requests sent together are all awaited
// before any failure is passed on.
template <typename T>
QCoro::Task<std::optional<T>> settle(QCoro::Task<T> task,
                                     std::shared_ptr<std::exception_ptr> failure) {
    try {
        std::optional<T> settled = co_await std::move(task);
        co_return settled;
    } catch (...) {
        if (!*failure)
            *failure = std::current_exception();
    }
    co_return std::nullopt;
}

// The answer of a list the user may not read: nothing in it.
QCoro::Task<Json> emptyAnswer() {
    co_return Json::object();
}

QCoro::Task<Json> fetchRecentConnections(Api& api) {
    try {
        QCoro::Task<Json> request = api.request(kGet, kRecentPath);
        Json answer = co_await std::move(request);
        co_return answer;
    } catch (const ApiException&) {
        // A server without this list simply has none.
        co_return Json::object();
    }
}

}  // namespace

bool WorkspaceLists::workspaceAdministrator() const {
    const QString r = ctx_.role();
    return r == QLatin1String("owner") || r == QLatin1String("admin");
}

bool WorkspaceLists::allows(const QString& permission) const {
    return workspaceAdministrator() || ctx_.permissions().contains(permission);
}

bool WorkspaceLists::canOpenTeam() const {
    return canReadTeam() || canInviteTeam() || canReadAudit() || canExportAudit() ||
           canReadIdentity();
}

QString WorkspaceLists::teamName() const {
    const QString& name = ctx_.workspaceName();
    if (name == workspace_text::defaultWorkspaceName())
        return workspace_text::defaultTeamName(ctx_.settings->arabic());
    const QString suffix = workspace_text::workspaceSuffix();
    if (name.endsWith(suffix))
        return name.chopped(suffix.size());
    return name;
}

QCoro::Task<> WorkspaceLists::refresh() {
    Api& api = ctx_.api();
    if (!api.token())
        co_return;
    const auto stamp = ctx_.stamp();
    const quint64 sequence = ++refreshSequence_;
    const std::optional<QString> workspaceId = ctx_.workspaceId();
    // Still the same user and workspace, and no newer refresh has started: a slower, older
    // answer never overwrites a newer one.
    const auto stillCurrent = [&]() {
        return stamp.current(Scope::Selection) && sequence == refreshSequence_;
    };

    // Shared with the waiting requests, which may outlive this frame when the workspace ends.
    const auto failure = std::make_shared<std::exception_ptr>();
    auto devicesTask = settle(api.request(kGet, kDevicesPath), failure);
    auto sessionsTask = settle(api.request(kGet, kSessionsPath), failure);
    std::optional<QCoro::Task<Json>> recentTask;
    if (workspaceId) {
        recentTask = fetchRecentConnections(api);
    }
    const std::optional<Json> devices = co_await std::move(devicesTask);
    if (!stamp.current(Scope::Alive))
        co_return;
    const std::optional<Json> sessions = co_await std::move(sessionsTask);
    if (!stamp.current(Scope::Alive))
        co_return;
    std::optional<Json> recent;
    if (recentTask) {
        recent = co_await std::move(*recentTask);
        if (!stamp.current(Scope::Alive))
            co_return;
    }
    if (*failure)
        std::rethrow_exception(*failure);
    if (!stillCurrent())
        co_return;
    // Checked whole before anything is replaced.
    auto newDevices = Api::rows(*devices, "devices");
    auto newSessions = Api::rows(*sessions, "sessions");
    std::optional<std::vector<Json>> newRecent;
    if (recent)
        newRecent = Api::rows(*recent, "connections");
    devices_ = std::move(newDevices);
    sessions_ = std::move(newSessions);
    if (newRecent)
        recentConnections_ = std::move(*newRecent);
    // The replaced lists are shown at once, even when the second round fails.
    ctx_.notify();

    co_await loadTwoStepDeadline(workspaceId);
    if (!stillCurrent())
        co_return;

    auto teamTask = settle(canReadTeam() ? api.request(kGet, kTeamPath) : emptyAnswer(), failure);
    auto auditTask =
        settle(canReadAudit() ? api.request(kGet, kAuditPath) : emptyAnswer(), failure);
    const std::optional<Json> team = co_await std::move(teamTask);
    if (!stamp.current(Scope::Alive))
        co_return;
    const std::optional<Json> audit = co_await std::move(auditTask);
    if (!stamp.current(Scope::Alive))
        co_return;
    if (*failure)
        std::rethrow_exception(*failure);
    if (!stillCurrent())
        co_return;
    auto newMembers = Api::rows(*team, "members");
    auto newEvents = Api::rows(*audit, "events");
    members_ = std::move(newMembers);
    auditEvents_ = std::move(newEvents);
    ctx_.notify();
}

std::optional<QDateTime> WorkspaceLists::twoStepDueAt() const {
    if (!twoStepDueAtMs_)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(*twoStepDueAtMs_, Qt::LocalTime);
}

QCoro::Task<> WorkspaceLists::loadTwoStepDeadline(std::optional<QString> workspaceId) {
    const auto stamp = ctx_.stamp();
    try {
        const Json answer = co_await ctx_.api().request(kGet, kMfaPath);
        // A late answer belongs to the person and workspace that asked: after a sign-out or
        // another sign-in it is someone else's deadline.
        if (!stamp.current(Scope::Selection) || ctx_.workspaceId() != workspaceId)
            co_return;
        const bool required = getBool(answer, "required").value_or(false);
        const bool enabled = getBool(answer, "enabled").value_or(false);
        const auto grace = answer.find("graceEndsAt");
        if (required && !enabled && grace != answer.end() && grace->is_number()) {
            const double ms = grace->get<double>();
            // A date that cannot be represented leaves the deadline as it was.
            if (!(ms > -kMaxDateMs && ms < kMaxDateMs))
                co_return;
            twoStepDueAtMs_ = qint64(ms);
        } else {
            twoStepDueAtMs_.reset();
        }
    } catch (...) {
        // The deadline is a notice only; the lists do not depend on it.
    }
}

QCoro::Task<> WorkspaceLists::switchWorkspace(QString id) {
    const auto stamp = ctx_.stamp();
    if (ctx_.workspaceId() == id || switching_)
        co_return;
    switching_ = true;
    ctx_.notify();
    std::exception_ptr failure;
    try {
        co_await switchSteps(id);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!stamp.current(Scope::Alive))
        co_return;
    // Also when a sign-out overtook the switch: the progress never stays on.
    switching_ = false;
    ctx_.notify();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> WorkspaceLists::switchSteps(QString id) {
    const auto stamp = ctx_.stamp();
    Api& api = ctx_.api();
    const Json answer = co_await api.workspaceProfile(id);
    if (!stamp.current(Scope::SignIn))
        co_return;
    const Json* ws = getObject(answer, "workspace");
    if (!ws || getString(*ws, "id") != id)
        throw ApiException(workspace_text::noWorkspaceSwitching(), 409);
    WorkspaceContext::Profile profile = WorkspaceContext::parseProfile(answer);
    if (const auto& userId = ctx_.userId())
        ctx_.preferences().setValue(WorkspaceContext::workspaceKey(api.base(), *userId), id);
    ctx_.presence->disconnect();
    api.setWorkspaceId(id == ctx_.homeWorkspaceId() ? std::nullopt : std::optional<QString>(id));
    ctx_.applyProfile(std::move(profile));
    clear();
    twoStepDueAtMs_.reset();
    twoStepNoticeDismissed_ = false;
    ctx_.registration->forgetDevice();
    pageIndex_ = 0;
    ctx_.notify();
    co_await refresh();
    if (!stamp.current(Scope::SignIn))
        co_return;
    co_await ctx_.registration->enroll();
}

QCoro::Task<std::vector<Json>> WorkspaceLists::loadWorkspaces() {
    const Json answer = co_await ctx_.api().request(kGet, kWorkspacesPath);
    co_return Api::rows(answer, "workspaces");
}

QCoro::Task<Json> WorkspaceLists::acceptWorkspaceInvite(QString code) {
    Json body{{"code", toStd(code)}};
    const Json answer = co_await ctx_.api().request(kPost, kJoinPath, std::move(body));
    const Json* ws = getObject(answer, "workspace");
    if (!ws)
        throw ApiException(api_text::unexpectedResponse(), 502);
    co_return *ws;
}

void WorkspaceLists::clear() {
    devices_.clear();
    sessions_.clear();
    recentConnections_.clear();
    members_.clear();
    auditEvents_.clear();
}

void WorkspaceLists::removeSession(const QString& id) {
    std::erase_if(sessions_, [&](const Json& s) { return getString(s, "id") == id; });
}

void WorkspaceLists::resetAfterSignOut() {
    twoStepDueAtMs_.reset();
    twoStepNoticeDismissed_ = false;
    pageIndex_ = 0;
}

}  // namespace kelvo::app
