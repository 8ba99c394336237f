#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariant>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/account/recent_sign_in.h"
#include "app/network/ai_connect/mcp_setup_model.h"
#include "app/network/ai_connect/mcp_token_check_model.h"
#include "toolkit/future.h"
#include "toolkit/json.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

class SignInDialogs;
class Workspace;

// The AI Connect dialog: the server's agents, the changes to them (one at a time, each followed
// by a new load of the list), the one-day MCP token shown once, the client setup and the
// instructions text. The dialog cannot close while a change runs, so a token the server created
// is always shown before the dialog goes.
class AiConnectModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by the AI Connect screens")
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(int section READ section NOTIFY changed)
    Q_PROPERTY(QString loadError READ loadError NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool canAct READ canAct NOTIFY changed)
    Q_PROPERTY(QVariantList agents READ agentRows NOTIFY changed)
    Q_PROPERTY(int tab READ tab WRITE setTab NOTIFY changed)
    Q_PROPERTY(QString taskText READ taskText NOTIFY changed)
    Q_PROPERTY(QString instructions READ instructions NOTIFY changed)
    Q_PROPERTY(QString createdToken READ createdToken NOTIFY changed)
    Q_PROPERTY(kelvo::app::McpSetupModel* setup READ setup CONSTANT)
    Q_PROPERTY(kelvo::app::McpTokenCheckModel* tokenCheck READ tokenCheck NOTIFY changed)
    Q_PROPERTY(bool arabic READ arabic CONSTANT)

public:
    // What the agent section shows.
    enum Section { Loading, Failed, Unavailable, Listed };
    Q_ENUM(Section)
    static constexpr int kNameLimit = 60;
    static constexpr int kTaskLimit = 1200;

    AiConnectModel(Workspace& workspace, SignInDialogs* dialogs, QObject* parent = nullptr);
    ~AiConnectModel() override;

    bool busy() const { return busy_; }
    QString error() const { return error_; }
    int section() const;
    QString loadError() const { return loadError_.value_or(QString()); }
    bool loading() const { return loading_; }
    bool canAct() const { return !busy_ && !loading_; }
    const std::optional<std::vector<Json>>& agents() const { return agents_; }
    QVariantList agentRows() const;
    int tab() const { return tab_; }
    void setTab(int tab);
    QString taskText() const { return taskText_; }
    QString instructions() const;
    QString createdToken() const { return createdToken_.value_or(QString()); }
    McpSetupModel* setup() const { return setup_; }
    McpTokenCheckModel* tokenCheck() const { return tokenCheck_; }
    bool arabic() const { return arabic_; }
    // Whether the agent is the signed-in user's own and still active.
    bool ownActive(const Json& agent) const;

    // Opening and Refresh.
    Q_INVOKABLE void refresh();
    QCoro::Task<> load();
    Q_INVOKABLE void toggleExpanded(const QString& agentId);
    Q_INVOKABLE bool expanded(const QString& agentId) const { return expanded_.contains(agentId); }

    // The changes; the confirmations and the name dialog come before them.
    Q_INVOKABLE void createAgent(const QString& name);
    QCoro::Task<> createAgentTask(QString name);
    Q_INVOKABLE void createToken(const QString& agentId);
    QCoro::Task<> createTokenTask(QString agentId);
    Q_INVOKABLE void revokeToken(const QString& agentId, const QString& tokenId);
    QCoro::Task<> revokeTokenTask(QString agentId, QString tokenId);
    Q_INVOKABLE void revokeAgent(const QString& agentId);
    QCoro::Task<> revokeAgentTask(QString agentId);
    // The token dialog's close button.
    Q_INVOKABLE void closeTokenDialog();

    // The token check, over the setup (empty) or the token dialog (filled with its token).
    Q_INVOKABLE void openTokenCheck(const QString& token);
    // Instructions: the field's text (stored trimmed) and the two templates.
    Q_INVOKABLE void setTaskText(const QString& text);
    Q_INVOKABLE QString templateText(int index) const;

    // Refused while a change runs.
    Q_INVOKABLE bool requestClose();

signals:
    void changed();
    void closed();

private:
    QCoro::Task<> runChange(std::function<QCoro::Task<>()> work);
    // Token and agent actions are only offered on the user's own active agents.
    bool ownActiveAgent(const QString& agentId) const;
    ViewContext context() const { return {lifetime_.token(), dialogs_}; }

    LifetimeGuard lifetime_;
    Workspace& ws_;
    SignInDialogs* dialogs_;
    bool arabic_;
    bool busy_ = false;
    bool closed_ = false;
    QString error_;
    bool loading_ = false;
    quint64 loadGeneration_ = 0;
    bool answered_ = false;                    // a load has finished at least once
    std::optional<QString> loadError_;         // the last load failed
    std::optional<std::vector<Json>> agents_;  // none: not offered (once answered)
    QSet<QString> expanded_;
    int tab_ = 0;
    QString taskText_;
    std::optional<QString> createdToken_;
    std::optional<Promise<void>> tokenDialog_;
    McpSetupModel* setup_;
    QPointer<McpTokenCheckModel> tokenCheck_;
};

}  // namespace kelvo::app
