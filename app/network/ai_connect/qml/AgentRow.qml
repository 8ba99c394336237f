import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Network

// One agent of the list: the user's own active agent expands to its tokens and actions; any
// other (someone else's, or revoked) is a plain row with its status.
Column {
    id: row

    required property var agent
    required property AiConnectModel dialog
    required property AppLocalizations l10n
    readonly property bool own: row.agent.own
    readonly property bool open: row.own && row.agent.expanded

    // qmllint disable unqualified
    ListRow {
        objectName: "agentRow"
        width: row.width
        title: row.agent.name
        subtitle: row.own ? row.l10n.aiActive : row.agent.delegator
        tappable: row.own
        onTapped: row.dialog.toggleExpanded(row.agent.id)
        leading: Component {
            IconTile {
                iconName: "robot"
            }
        }
        status: row.own ? null : pillComponent
        action: row.own ? expandComponent : null
    }
    Component {
        id: pillComponent
        StatusPill {
            label: row.agent.active ? row.l10n.aiActive : row.l10n.aiRevoked
            tone: row.agent.active ? KelvoTone.Success : KelvoTone.Neutral
        }
    }
    Component {
        id: expandComponent
        KelvoIcon {
            name: row.open ? "expandLess" : "expandMore"
            color: KelvoStyle.theme.scheme.onSurfaceVariant
        }
    }

    Repeater {
        model: row.open ? row.agent.tokens : []
        delegate: ListRow {
            id: tokenRow
            required property var modelData
            width: row.width
            title: tokenRow.modelData.prefix
            subtitle: tokenRow.modelData.ends
            leading: Component {
                Item {
                    implicitWidth: 40
                    implicitHeight: 1
                }
            }
            action: Component {
                RowAction {
                    id: revokeButton
                    objectName: "agentRevokeToken"
                    label: row.l10n.aiRevokeToken
                    enabled: row.dialog.canAct
                    C.ToolTip.visible: revokeButton.hovered
                    C.ToolTip.delay: 450
                    C.ToolTip.text: row.l10n.aiRevokeToken
                    onClicked: Kit.confirmAction(row, row.l10n.aiRevokeTokenMessage,
                                                 row.l10n.aiRevokeToken, row.l10n.aiRevokeToken,
                                                 true, function (confirmed) {
                        if (confirmed)
                            row.dialog.revokeToken(row.agent.id, tokenRow.modelData.id)
                    })
                    KelvoIcon {
                        name: "delete"
                        color: KelvoStyle.theme.scheme.onSurfaceVariant
                    }
                }
            }
        }
    }
    // qmllint enable unqualified
    Flow {
        visible: row.open
        width: row.width
        leftPadding: 16
        rightPadding: 16
        bottomPadding: 12
        spacing: 8
        KelvoButton {
            objectName: "agentCreateToken"
            enabled: row.dialog.canAct
            text: row.l10n.aiCreateToken
            onClicked: Kit.confirmAction(row, row.l10n.aiCreateTokenMessage, row.l10n.aiCreateToken,
                                         row.l10n.aiCreateTokenTitle, false, function (confirmed) {
                if (confirmed)
                    row.dialog.createToken(row.agent.id)
            })
        }
        KelvoButton {
            objectName: "agentRevoke"
            kind: KelvoButton.Kind.Outlined
            destructive: true
            enabled: row.dialog.canAct
            text: row.l10n.aiRevokeAgent
            onClicked: Kit.confirmAction(row, row.l10n.aiRevokeAgentMessage, row.l10n.aiRevokeAgent,
                                         row.l10n.aiRevokeAgentTitle, true, function (confirmed) {
                if (confirmed)
                    row.dialog.revokeAgent(row.agent.id)
            })
        }
    }
}
