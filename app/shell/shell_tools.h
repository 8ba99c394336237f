#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include "app/shell/plan_usage_model.h"
#include "app/shell/server_check_model.h"
#include "app/shell/workspace_list_model.h"
#include "app/shell/workspace_tools_model.h"

namespace kelvo::app {

class Workspace;

// Where the shell's tool dialogs show: the workspace list, joining a workspace, the all-tools
// palette, plan and usage and the server check. Each open dialog is a model here, which the QML
// host shows while it is set. The shell's openers ("workspaces", "joinWorkspace", "tools",
// "plan", "connection", and "ai" and "tokens" over the screens given) go to the newest host
// that is alive; each opener completes when its dialog closes.
class ShellTools : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the main shell")
    Q_PROPERTY(kelvo::app::WorkspaceListModel* workspaceList READ workspaceList NOTIFY changed)
    Q_PROPERTY(kelvo::app::JoinWorkspaceModel* joinDialog READ joinDialog NOTIFY changed)
    Q_PROPERTY(kelvo::app::WorkspaceToolsModel* palette READ palette NOTIFY changed)
    Q_PROPERTY(kelvo::app::PlanUsageModel* plan READ plan NOTIFY changed)
    Q_PROPERTY(kelvo::app::ServerCheckModel* serverCheck READ serverCheck NOTIFY changed)
    // The sign-in screens (their access tokens dialog) and the AI Connect screens, given by the
    // root view; without them the two tools are not offered.
    Q_PROPERTY(
        QObject* accountScreens READ accountScreens WRITE setAccountScreens NOTIFY screensChanged)
    Q_PROPERTY(QObject* aiConnectScreens READ aiConnectScreens WRITE setAiConnectScreens NOTIFY
                   screensChanged)

public:
    explicit ShellTools(QObject* parent = nullptr);
    ~ShellTools() override;

    WorkspaceListModel* workspaceList() const { return workspaceList_; }
    JoinWorkspaceModel* joinDialog() const { return joinDialog_; }
    WorkspaceToolsModel* palette() const { return palette_; }
    PlanUsageModel* plan() const { return plan_; }
    ServerCheckModel* serverCheck() const { return serverCheck_; }
    QObject* accountScreens() const { return accountScreens_; }
    void setAccountScreens(QObject* screens);
    QObject* aiConnectScreens() const { return aiConnectScreens_; }
    void setAiConnectScreens(QObject* screens);

    // The dialogs (the openers call these). Answers: the list a workspace id, "" to join one or
    // a null text; the join the accepted workspace's id or a null text; the palette the tool;
    // the other dialogs "".
    QCoro::Task<QString> openWorkspaceList(Workspace& workspace);
    QCoro::Task<QString> openJoinWorkspace(Workspace& workspace);
    QCoro::Task<QString> openPalette(Workspace& workspace);
    QCoro::Task<QString> openPlan(Workspace& workspace);
    QCoro::Task<QString> openServerCheck(Workspace& workspace);

signals:
    void changed();
    void screensChanged();

private:
    void registerScreenOpeners();

    LifetimeGuard life_;
    QPointer<WorkspaceListModel> workspaceList_;
    QPointer<JoinWorkspaceModel> joinDialog_;
    QPointer<WorkspaceToolsModel> palette_;
    QPointer<PlanUsageModel> plan_;
    QPointer<ServerCheckModel> serverCheck_;
    QPointer<QObject> accountScreens_;
    QPointer<QObject> aiConnectScreens_;
};

}  // namespace kelvo::app
