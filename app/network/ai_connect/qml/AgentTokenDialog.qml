import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Network

// "MCP token": the one-day token, shown once. Only its close button closes it.
C.Dialog {
    id: dialog

    required property AiConnectModel model
    required property AppLocalizations l10n
    readonly property kelvoTheme theme: KelvoStyle.theme

    objectName: "agentTokenDialog"
    modal: true
    visible: true
    closePolicy: C.Popup.NoAutoClose
    padding: 24
    x: dialog.parent ? (dialog.parent.width - dialog.width) / 2 : 0
    y: dialog.parent ? Math.max(12, (dialog.parent.height - dialog.height) / 2) : 0
    width: Math.min(480 + 2 * dialog.padding, dialog.parent ? dialog.parent.width - 24 : 528)
    enter: null
    exit: null
    title: dialog.l10n.aiTokenTitle

    background: Rectangle {
        color: dialog.theme.scheme.surface
        radius: dialog.theme.cardRadius
        border.width: dialog.theme.highContrast ? 1 : 0
        border.color: dialog.theme.scheme.outline
    }
    header: StyledText {
        LayoutMirroring.enabled: dialog.model.arabic
        padding: 24
        bottomPadding: 0
        text: dialog.title
        textStyle: dialog.theme.text.headlineSmall
        Accessible.role: Accessible.Heading
    }

    contentItem: ColumnLayout {
        LayoutMirroring.enabled: dialog.model.arabic
        LayoutMirroring.childrenInherit: true
        spacing: 12
        StyledText {
            Layout.fillWidth: true
            Layout.preferredWidth: 480
            text: dialog.l10n.aiTokenShownOnce
        }
        CopyableText {
            objectName: "agentToken"
            Layout.fillWidth: true
            LayoutMirroring.enabled: false
            horizontalAlignment: Text.AlignLeft
            wrapMode: Text.WrapAnywhere
            font.family: "monospace"
            text: dialog.model.createdToken
            label: dialog.l10n.aiTokenTitle
        }
        CopyButton {
            copyText: dialog.model.createdToken
            label: dialog.l10n.aiCopyToken
        }
    }

    footer: Item {
        LayoutMirroring.enabled: dialog.model.arabic
        LayoutMirroring.childrenInherit: true
        implicitHeight: buttons.implicitHeight + 24
        RowLayout {
            id: buttons
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.leftMargin: 24
            anchors.rightMargin: 24
            spacing: 8
            Item {
                Layout.fillWidth: true
            }
            KelvoButton {
                objectName: "agentTokenCheck"
                kind: KelvoButton.Kind.Outlined
                text: dialog.l10n.aiCheckToken
                onClicked: dialog.model.openTokenCheck(dialog.model.createdToken)
            }
            KelvoButton {
                objectName: "agentTokenClose"
                text: dialog.l10n.close
                onClicked: dialog.model.closeTokenDialog()
            }
        }
    }
}
