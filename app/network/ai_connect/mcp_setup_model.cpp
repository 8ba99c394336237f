/*
 * Keeps two inputs, the chosen client and the folder text, and derives everything else from them
 * on demand. A setter that changes an input emits changed(), and the bound properties then read
 * the configuration, folder error and copy line afresh.
 */
#include "app/network/ai_connect/mcp_setup_model.h"

#include "app/core/api/api.h"
#include "app/core/l10n/l10n.h"
#include "app/core/state/workspace.h"

namespace kelvo::app {

McpSetupModel::McpSetupModel(const Workspace& workspace, QObject* parent)
    : QObject(parent), ws_(workspace) {}

void McpSetupModel::setClient(McpClient client) {
    if (client == client_)
        return;
    client_ = client;
    emit changed();
}

// An index outside the enum, such as -1, is dropped before the cast, so client_ stays a real
// McpClient value.
void McpSetupModel::setClientIndex(int index) {
    if (index == 0 || index == 1)
        setClient(McpClient(index));
}

// The order must match McpClient, because a position in this list comes back through
// setClientIndex.
QStringList McpSetupModel::clients() const {
    return {QStringLiteral("Codex"), QStringLiteral("Claude Code")};
}

void McpSetupModel::setFolder(const QString& folder) {
    if (folder == folder_)
        return;
    folder_ = folder;
    emit changed();
}

QString McpSetupModel::server() const {
    return ws_.api().base();
}

std::optional<QString> McpSetupModel::config() const {
    return mcpClientConfig(client_, folder_, server());
}

// An empty folder counts as not yet filled in, so it shows no error although config() has no
// value.
QString McpSetupModel::folderError() const {
    if (folder_.isEmpty() || config())
        return {};
    return l10nFor(ws_.arabic()).mcpFolderError();
}

QString McpSetupModel::copyLine() const {
    const AppLocalizations& l = l10nFor(ws_.arabic());
    return client_ == McpClient::codex ? l.mcpCodexLine() : l.mcpClaudeLine();
}

}  // namespace kelvo::app
