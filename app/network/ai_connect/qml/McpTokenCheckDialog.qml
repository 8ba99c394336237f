import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Network

// "Check MCP token": the agent token, hidden, checked against this server.
C.Dialog {
    id: dialog

    required property McpTokenCheckModel model
    readonly property AppLocalizations l10n: KitRules.l10n(dialog.model.arabic)
    readonly property kelvoTheme theme: KelvoStyle.theme

    objectName: "mcpTokenCheckDialog"
    modal: true
    visible: true
    closePolicy: C.Popup.CloseOnEscape
    padding: 24
    x: dialog.parent ? (dialog.parent.width - dialog.width) / 2 : 0
    y: dialog.parent ? Math.max(12, (dialog.parent.height - dialog.height) / 2) : 0
    width: Math.min(430 + 2 * dialog.padding, dialog.parent ? dialog.parent.width - 24 : 478)
    enter: null
    exit: null
    title: dialog.l10n.aiCheckToken
    onClosed: dialog.model.close()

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
            Layout.preferredWidth: 430
            text: dialog.l10n.mcpCheckLine
            color: dialog.theme.scheme.onSurfaceVariant
        }
        CopyableText {
            Layout.fillWidth: true
            LayoutMirroring.enabled: false
            horizontalAlignment: Text.AlignLeft
            text: dialog.model.server
        }
        LabeledTextField {
            objectName: "mcpTokenField"
            Layout.fillWidth: true
            enabled: !dialog.model.busy
            label: dialog.l10n.aiTokenTitle
            echoMode: TextInput.Password
            text: dialog.model.token
            field.focus: true
            field.horizontalAlignment: Text.AlignLeft
            field.LayoutMirroring.enabled: false
            field.inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhSensitiveData
            field.onTextEdited: dialog.model.token = field.text
            field.onAccepted: {
                if (!dialog.model.busy)
                    dialog.model.check()
            }
        }
        InlineNotice {
            objectName: "mcpCheckError"
            Layout.fillWidth: true
            visible: dialog.model.error !== ""
            message: dialog.model.error
            error: true
        }
        InlineNotice {
            objectName: "mcpCheckAccepted"
            Layout.fillWidth: true
            visible: dialog.model.error === "" && dialog.model.accepted !== ""
            message: dialog.model.accepted
            tone: KelvoTone.Info
        }
        KelvoProgressBar {
            Layout.fillWidth: true
            visible: dialog.model.busy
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
                kind: KelvoButton.Kind.Text
                text: dialog.l10n.close
                onClicked: dialog.close()
            }
            KelvoButton {
                objectName: "mcpRunCheck"
                enabled: !dialog.model.busy
                text: dialog.l10n.mcpRunCheck
                onClicked: dialog.model.check()
            }
        }
    }
}
