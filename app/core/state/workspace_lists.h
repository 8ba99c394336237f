#pragma once

#include <QDateTime>
#include <QString>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/core/state/workspace_context.h"
#include "toolkit/json.h"

namespace kelvo::app {

// The lists the pages show (devices, sessions, recent connections, members, activity), the
// two-step deadline, the permission questions, switching between the user's workspaces and
// joining one by code. Besides the context's rule, only the newest of several running refreshes
// applies its answers, so a slower, older answer never overwrites a newer list.
class WorkspaceLists {
public:
    explicit WorkspaceLists(WorkspaceContext& context) : ctx_(context) {}

    const std::vector<Json>& devices() const { return devices_; }
    const std::vector<Json>& sessions() const { return sessions_; }
    const std::vector<Json>& members() const { return members_; }
    const std::vector<Json>& auditEvents() const { return auditEvents_; }
    const std::vector<Json>& recentConnections() const { return recentConnections_; }
    std::optional<qint64> twoStepDueAtMs() const { return twoStepDueAtMs_; }
    std::optional<QDateTime> twoStepDueAt() const;
    bool twoStepNoticeDismissed() const { return twoStepNoticeDismissed_; }
    void setTwoStepNoticeDismissed(bool dismissed) { twoStepNoticeDismissed_ = dismissed; }
    int pageIndex() const { return pageIndex_; }
    void setPageIndex(int index) { pageIndex_ = index; }
    bool switching() const { return switching_; }

    QString teamName() const;
    bool workspaceAdministrator() const;
    bool allows(const QString& permission) const;
    bool canReadTeam() const { return allows(QStringLiteral("team.read")); }
    bool canInviteTeam() const { return allows(QStringLiteral("team.invite")); }
    bool canReadAudit() const { return allows(QStringLiteral("audit.read")); }
    bool canExportAudit() const { return allows(QStringLiteral("audit.export")); }
    bool canReadIdentity() const { return allows(QStringLiteral("identity.read")); }
    bool canManageSessions() const { return allows(QStringLiteral("sessions.manage")); }
    bool canOpenTeam() const;

    QCoro::Task<> refresh();
    QCoro::Task<> switchWorkspace(QString id);
    QCoro::Task<std::vector<Json>> loadWorkspaces();
    QCoro::Task<Json> acceptWorkspaceInvite(QString code);

    // Empties the five lists.
    void clear();
    // A session this user ended: gone from the list at once.
    void removeSession(const QString& id);
    // What a sign-out forgets beyond the lists: the deadline, the banner's dismissal, the page.
    void resetAfterSignOut();

private:
    QCoro::Task<> loadTwoStepDeadline(std::optional<QString> workspaceId);
    QCoro::Task<> switchSteps(QString id);

    WorkspaceContext& ctx_;
    std::vector<Json> devices_;
    std::vector<Json> sessions_;
    std::vector<Json> members_;
    std::vector<Json> auditEvents_;
    std::vector<Json> recentConnections_;
    std::optional<qint64> twoStepDueAtMs_;
    bool twoStepNoticeDismissed_ = false;
    int pageIndex_ = 0;
    bool switching_ = false;
    // Raised by every refresh: an older one still running drops its answers.
    quint64 refreshSequence_ = 0;
};

}  // namespace kelvo::app
