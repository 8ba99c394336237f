import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Shell

// "All tools": the search, then the sections with their rows; the answer is the chosen tool.
ToolPanel {
    id: panel

    required property WorkspaceToolsModel model
    readonly property AppLocalizations t: KitRules.l10n(panel.model.arabic)

    objectName: "workspaceToolsDialog"
    arabic: panel.model.arabic
    title: panel.t.shellAllTools
    maxWidth: 620
    maxHeight: 640
    visible: true
    closePolicy: C.Popup.CloseOnEscape | C.Popup.CloseOnPressOutside
    onClosed: panel.model.dismiss()
    onOpened: search.forceActiveFocus()

    ColumnLayout {
        anchors.fill: parent
        LayoutMirroring.enabled: panel.arabic
        LayoutMirroring.childrenInherit: true
        spacing: 12

        // The search: the label stays inside the field as its hint, beside the icon.
        KelvoTextField {
            id: search
            objectName: "toolsSearch"
            Layout.fillWidth: true
            placeholderText: panel.t.toolsFindTool
            Accessible.name: panel.t.toolsFindTool
            leftPadding: panel.arabic ? 16 : 44
            rightPadding: panel.arabic ? 44 : 16
            onTextEdited: panel.model.setSearch(search.text)

            KelvoIcon {
                name: "search"
                anchors.left: parent.left
                anchors.leftMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                color: panel.theme.scheme.onSurfaceVariant
            }
        }

        C.ScrollView {
            id: scroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            clip: true

            ColumnLayout {
                width: scroller.availableWidth
                spacing: 16

                Pane {
                    objectName: "toolsNothingMatches"
                    Layout.fillWidth: true
                    visible: panel.model.nothingMatches
                    EmptyState {
                        width: parent.width
                        icon: "search"
                        inPane: true
                        title: panel.t.toolsNothingMatches
                        message: panel.t.toolsNothingMatchesHint
                    }
                }
                // qmllint disable unqualified
                Repeater {
                    model: panel.model.sections
                    delegate: ColumnLayout {
                        id: section
                        required property var modelData
                        Layout.fillWidth: true
                        spacing: 8
                        SectionHeading {
                            Layout.fillWidth: true
                            title: section.modelData.title
                        }
                        RowGroup {
                            Layout.fillWidth: true
                            Repeater {
                                model: section.modelData.rows
                                delegate: ListRow {
                                    id: toolRow
                                    required property var modelData
                                    objectName: "tool_" + toolRow.modelData.tool
                                    title: toolRow.modelData.title
                                    subtitle: toolRow.modelData.description
                                    breakpoint: 560
                                    inlineAction: true
                                    tappable: true
                                    Accessible.role: Accessible.Button
                                    Accessible.name: toolRow.title
                                    Accessible.description: toolRow.subtitle
                                    onTapped: panel.model.choose(toolRow.modelData.tool)
                                    leading: Component {
                                        IconTile {
                                            iconName: toolRow.modelData.icon
                                        }
                                    }
                                    action: Component {
                                        KelvoIcon {
                                            name: "chevron"
                                            color: KelvoStyle.theme.scheme.onSurfaceVariant
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
                // qmllint enable unqualified
            }
        }
    }
}
