#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <optional>

#include "app/network/mcp_client_config.h"

namespace kelvo::app {

class Workspace;

// The MCP client setup: the chosen client and the folder exactly as typed; the configuration is
// worked out again on every change, so the copy button and the folder error follow the typing.
// Nothing is stored.
class McpSetupModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the AI Connect dialog")
    Q_PROPERTY(int client READ clientIndex WRITE setClientIndex NOTIFY changed)
    Q_PROPERTY(QStringList clients READ clients CONSTANT)
    Q_PROPERTY(QString folder READ folder WRITE setFolder NOTIFY changed)
    Q_PROPERTY(QString folderError READ folderError NOTIFY changed)
    Q_PROPERTY(bool hasConfig READ hasConfig NOTIFY changed)
    Q_PROPERTY(QString config READ configText NOTIFY changed)
    Q_PROPERTY(QString copyLine READ copyLine NOTIFY changed)
    Q_PROPERTY(QString server READ server CONSTANT)

public:
    McpSetupModel(const Workspace& workspace, QObject* parent = nullptr);

    McpClient client() const { return client_; }
    void setClient(McpClient client);
    int clientIndex() const { return int(client_); }
    void setClientIndex(int index);
    QStringList clients() const;
    QString folder() const { return folder_; }
    void setFolder(const QString& folder);
    QString folderError() const;
    std::optional<QString> config() const;
    bool hasConfig() const { return config().has_value(); }
    QString configText() const { return config().value_or(QString()); }
    QString copyLine() const;
    QString server() const;

signals:
    void changed();

private:
    const Workspace& ws_;
    McpClient client_ = McpClient::codex;
    QString folder_;
};

}  // namespace kelvo::app
