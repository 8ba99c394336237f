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
    onOpened: search.field.forceActiveFocus()

    ColumnLayout {
        anchors.fill: parent
        LayoutMirroring.enabled: panel.arabic
        LayoutMirroring.childrenInherit: true
        spacing: 12

        Item {
            Layout.fillWidth: true
            implicitHeight: search.implicitHeight
            LabeledTextField {
                id: search
                width: parent.width
                label: panel.t.toolsFindTool
                field.objectName: "toolsSearch"
                // Room for the search icon at the start of the field.
                field.leftPadding: panel.arabic ? 16 : 44
                field.rightPadding: panel.arabic ? 44 : 16
                field.onTextEdited: panel.model.setSearch(search.text)
            }
            KelvoIcon {
                name: "search"
                anchors.left: parent.left
                anchors.leftMargin: 14
                y: (search.field.height - height) / 2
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
