import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Network

// "AI Connect and MCP": the agents and their one-day tokens with the client setup, and the
// instructions text. Both tabs stay alive, so typed text and scroll positions survive a switch.
// The dialog stays while a change runs, so a created token is always shown.
ToolPanel {
    id: panel

    required property AiConnectModel model
    readonly property AppLocalizations l10n: KitRules.l10n(panel.model.arabic)
    readonly property bool listed: panel.model.section === AiConnectModel.Listed

    objectName: "aiConnectDialog"
    arabic: panel.model.arabic
    title: panel.l10n.aiTitle
    maxWidth: 680
    maxHeight: 720
    visible: true
    closePolicy: panel.model.busy ? C.Popup.NoAutoClose : C.Popup.CloseOnEscape
    onClosed: {
        if (!panel.model.requestClose())
            panel.open()
    }

    ColumnLayout {
        anchors.fill: parent
        LayoutMirroring.enabled: panel.arabic
        LayoutMirroring.childrenInherit: true
        spacing: 12

        KelvoTabBar {
            id: tabs
            objectName: "aiTabs"
            Layout.fillWidth: true
            currentIndex: panel.model.tab
            onCurrentIndexChanged: panel.model.tab = tabs.currentIndex
            KelvoTabButton {
                text: panel.l10n.aiTabSetup
            }
            KelvoTabButton {
                objectName: "aiInstructionsTab"
                text: panel.l10n.aiTabInstructions
            }
        }

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: panel.model.tab

            // --- Set up MCP ---
            C.ScrollView {
                id: setupScroller
                objectName: "aiSetupScroller"
                contentWidth: availableWidth
                clip: true
                ColumnLayout {
                    width: setupScroller.availableWidth
                    spacing: 12

                    StyledText {
                        Layout.fillWidth: true
                        text: panel.l10n.aiIntro
                        color: panel.theme.scheme.onSurfaceVariant
                    }
                    LoadingState {
                        Layout.fillWidth: true
                        visible: panel.model.section === AiConnectModel.Loading
                    }
                    // qmllint disable unqualified
                    InlineNotice {
                        objectName: "aiLoadError"
                        Layout.fillWidth: true
                        visible: panel.model.section === AiConnectModel.Failed
                        message: panel.model.loadError
                        error: true
                        action: Component {
                            KelvoButton {
                                kind: KelvoButton.Kind.Outlined
                                text: panel.l10n.refresh
                                onClicked: panel.model.refresh()
                            }
                        }
                    }
                    // qmllint enable unqualified
                    InlineNotice {
                        objectName: "aiUnavailable"
                        Layout.fillWidth: true
                        visible: panel.model.section === AiConnectModel.Unavailable
                        message: panel.l10n.aiUnavailable
                    }

                    InlineNotice {
                        Layout.fillWidth: true
                        visible: panel.listed && panel.model.error !== ""
                        message: panel.model.error
                        error: true
                    }
                    StyledText {
                        Layout.fillWidth: true
                        visible: panel.listed
                        text: panel.l10n.aiInstallHeading
                        textStyle: panel.theme.text.titleMedium
                        Accessible.role: Accessible.Heading
                    }
                    StyledText {
                        Layout.fillWidth: true
                        visible: panel.listed
                        text: panel.l10n.aiInstallText
                    }
                    CopyableText {
                        Layout.fillWidth: true
                        visible: panel.listed
                        LayoutMirroring.enabled: false
                        horizontalAlignment: Text.AlignLeft
                        font.family: "monospace"
                        text: "npm --prefix server ci\nnpm --prefix apps/agent-bridge ci"
                    }
                    KelvoDivider {
                        Layout.fillWidth: true
                        visible: panel.listed
                    }
                    StyledText {
                        Layout.fillWidth: true
                        visible: panel.listed
                        text: panel.l10n.aiAgentsHeading
                        textStyle: panel.theme.text.titleMedium
                        Accessible.role: Accessible.Heading
                    }
                    StyledText {
                        Layout.fillWidth: true
                        visible: panel.listed
                        text: panel.l10n.aiAgentsText
                    }
                    Flow {
                        Layout.fillWidth: true
                        visible: panel.listed
                        spacing: 8
                        KelvoButton {
                            objectName: "aiCreateAgent"
                            enabled: panel.model.canAct
                            text: panel.l10n.aiCreateAgent
                            onClicked: nameDialog.active = true
                        }
                        KelvoButton {
                            objectName: "aiRefresh"
                            kind: KelvoButton.Kind.Outlined
                            enabled: panel.model.canAct
                            text: panel.l10n.refresh
                            onClicked: panel.model.refresh()
                        }
                    }
                    StyledText {
                        Layout.fillWidth: true
                        visible: panel.listed && panel.model.agents.length === 0
                        text: panel.l10n.aiNoAgents
                    }
                    RowGroup {
                        Layout.fillWidth: true
                        visible: panel.listed && panel.model.agents.length > 0
                        // qmllint disable unqualified
                        Repeater {
                            model: panel.model.agents
                            delegate: AgentRow {
                                required property var modelData
                                agent: modelData
                                dialog: panel.model
                                l10n: panel.l10n
                            }
                        }
                        // qmllint enable unqualified
                    }

                    KelvoDivider {
                        Layout.fillWidth: true
                        Layout.topMargin: 8
                    }
                    McpSetupView {
                        Layout.fillWidth: true
                        model: panel.model.setup
                        l10n: panel.l10n
                        onCheckToken: panel.model.openTokenCheck("")
                    }
                }
            }

            // --- Write instructions ---
            C.ScrollView {
                id: textScroller
                contentWidth: availableWidth
                clip: true
                ColumnLayout {
                    width: textScroller.availableWidth
                    spacing: 12

                    StyledText {
                        Layout.fillWidth: true
                        text: panel.l10n.aiInstructionsIntro
                        color: panel.theme.scheme.onSurfaceVariant
                    }
                    StyledText {
                        Layout.fillWidth: true
                        text: panel.l10n.aiTaskLabel
                        textStyle: panel.theme.text.labelLarge
                        color: panel.theme.scheme.primary
                    }
                    C.TextArea {
                        id: taskField
                        objectName: "aiTaskField"
                        Layout.fillWidth: true
                        readonly property real lineHeight: taskField.font.pixelSize * 1.5
                        Layout.preferredHeight: Math.min(Math.max(taskField.contentHeight, 4 * lineHeight),
                                                         8 * lineHeight) + topPadding + bottomPadding
                        wrapMode: TextEdit.Wrap
                        placeholderText: panel.l10n.aiTaskHint
                        placeholderTextColor: panel.theme.scheme.onSurfaceVariant
                        color: panel.theme.scheme.onSurface
                        font.family: "PlexArabic"
                        font.pixelSize: 15
                        padding: 12
                        Accessible.name: panel.l10n.aiTaskLabel
                        background: Rectangle {
                            radius: panel.theme.controlRadius
                            color: "transparent"
                            border.width: taskField.activeFocus ? 2 : 1
                            border.color: taskField.activeFocus ? panel.theme.scheme.primary
                                                                : panel.theme.scheme.outline
                        }
                        onTextChanged: {
                            if (taskField.length > 1200)
                                taskField.remove(1200, taskField.length)
                            panel.model.setTaskText(taskField.text)
                        }
                    }
                    StyledText {
                        Layout.alignment: Qt.AlignRight
                        text: taskField.length + "/1200"
                        textStyle: panel.theme.text.bodySmall
                        color: panel.theme.scheme.onSurfaceVariant
                    }
                    Flow {
                        Layout.fillWidth: true
                        spacing: 8
                        KelvoChip {
                            objectName: "aiChipScreen"
                            checkable: false
                            text: panel.l10n.aiChipScreen
                            onClicked: {
                                taskField.text = panel.model.templateText(0)
                                taskField.cursorPosition = taskField.length
                            }
                        }
                        KelvoChip {
                            objectName: "aiChipInput"
                            checkable: false
                            text: panel.l10n.aiChipInput
                            onClicked: {
                                taskField.text = panel.model.templateText(1)
                                taskField.cursorPosition = taskField.length
                            }
                        }
                    }
                    CopyButton {
                        objectName: "aiCopyInstructions"
                        enabled: panel.model.instructions !== ""
                        copyText: panel.model.instructions
                        label: panel.l10n.aiCopyInstructions
                    }
                }
            }
        }
    }

    // qmllint disable unqualified
    Loader {
        id: nameDialog
        active: false
        sourceComponent: NewAgentDialog {
            parent: panel.parent
            l10n: panel.l10n
            arabic: panel.arabic
            onDone: (name) => {
                nameDialog.active = false
                if (name !== "")
                    panel.model.createAgent(name)
            }
        }
    }
    Loader {
        active: panel.model.createdToken !== ""
        sourceComponent: AgentTokenDialog {
            parent: panel.parent
            model: panel.model
            l10n: panel.l10n
        }
    }
    Loader {
        active: panel.model.tokenCheck !== null
        sourceComponent: McpTokenCheckDialog {
            parent: panel.parent
            model: panel.model.tokenCheck
        }
    }
    // qmllint enable unqualified
}
