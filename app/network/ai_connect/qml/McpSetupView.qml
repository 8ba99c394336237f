import QtQuick
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Network

// The MCP client setup: the client, the source folder, the configuration to copy (never shown,
// never holding the token), and the connection test.
ColumnLayout {
    id: view

    required property McpSetupModel model
    required property AppLocalizations l10n
    readonly property kelvoTheme theme: KelvoStyle.theme

    signal checkToken()

    spacing: 12

    StyledText {
        Layout.fillWidth: true
        text: view.l10n.mcpHeading
        textStyle: view.theme.text.titleMedium
        Accessible.role: Accessible.Heading
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 12
        StyledText {
            text: view.l10n.mcpClient
        }
        KelvoButton {
            id: clientButton
            objectName: "mcpClient"
            kind: KelvoButton.Kind.Outlined
            iconName: "expandMore"
            text: view.model.clients[view.model.client]
            Accessible.name: view.l10n.mcpClient
            onClicked: clientMenu.openBelow(clientButton)
        }
        KelvoMenu {
            id: clientMenu
            // qmllint disable unqualified
            Repeater {
                model: view.model.clients
                delegate: KelvoMenuItem {
                    required property int index
                    required property string modelData
                    text: modelData
                    onTriggered: view.model.client = index
                }
            }
            // qmllint enable unqualified
        }
        Item {
            Layout.fillWidth: true
        }
    }
    LabeledTextField {
        objectName: "mcpFolder"
        Layout.fillWidth: true
        label: view.l10n.mcpFolder
        errorText: view.model.folderError
        text: view.model.folder
        field.placeholderText: "C:\\Projects\\kelvo"
        field.inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
        field.horizontalAlignment: Text.AlignLeft
        field.LayoutMirroring.enabled: false
        field.onTextEdited: view.model.folder = field.text
    }
    StyledText {
        Layout.fillWidth: true
        text: view.model.copyLine
    }
    StyledText {
        Layout.fillWidth: true
        text: view.l10n.mcpEnvLine
    }
    CopyButton {
        objectName: "mcpCopyConfig"
        visible: view.model.hasConfig
        copyText: view.model.config
        label: view.l10n.mcpCopyConfig
    }
    StyledText {
        Layout.fillWidth: true
        Layout.topMargin: 8
        text: view.l10n.mcpTestHeading
        textStyle: view.theme.text.titleMedium
        Accessible.role: Accessible.Heading
    }
    StyledText {
        Layout.fillWidth: true
        text: view.l10n.mcpTestLine
    }
    Flow {
        Layout.fillWidth: true
        spacing: 8
        KelvoButton {
            objectName: "mcpCheckToken"
            text: view.l10n.aiCheckToken
            onClicked: view.checkToken()
        }
        CopyButton {
            copyText: view.l10n.mcpTestMessage
            label: view.l10n.mcpCopyTest
        }
    }
}
