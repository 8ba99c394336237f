import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Shell

// "Plan and usage": the plan as the server reports it; nothing here changes it.
ToolPanel {
    id: panel

    required property PlanUsageModel model
    // Where the model's notice shows (the window's notice host).
    property PageScaffold notices: null
    readonly property AppLocalizations t: KitRules.l10n(panel.model.arabic)

    objectName: "planUsageDialog"
    arabic: panel.model.arabic
    title: panel.t.planTitle
    maxWidth: 580
    maxHeight: 520
    visible: true
    closePolicy: C.Popup.CloseOnEscape | C.Popup.CloseOnPressOutside
    onClosed: panel.model.close()

    Connections {
        target: panel.model
        function onNoticeRequested(text: string) {
            if (panel.notices)
                panel.notices.showNotice(text)
        }
    }

    C.ScrollView {
        id: scroller
        anchors.fill: parent
        LayoutMirroring.enabled: panel.arabic
        LayoutMirroring.childrenInherit: true
        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            width: scroller.availableWidth
            spacing: 16

            LoadingState {
                Layout.fillWidth: true
                visible: panel.model.loading
            }
            Pane {
                objectName: "planError"
                Layout.fillWidth: true
                visible: panel.model.error !== ""
                ErrorState {
                    width: parent.width
                    inPane: true
                    message: panel.model.error
                    canRetry: true
                    onRetry: panel.model.load()
                }
            }
            ColumnLayout {
                objectName: "planLoaded"
                Layout.fillWidth: true
                visible: panel.model.loaded
                spacing: 12

                SectionHeading {
                    objectName: "planHeading"
                    Layout.fillWidth: true
                    title: panel.model.label
                    subtitle: panel.model.workspaceName
                }
                StyledText {
                    objectName: "planActiveUntil"
                    Layout.fillWidth: true
                    visible: panel.model.activeUntil !== ""
                    text: panel.model.activeUntil
                    color: panel.theme.scheme.onSurfaceVariant
                }
                RowGroup {
                    objectName: "planLimits"
                    Layout.fillWidth: true
                    visible: panel.model.limits
                    // qmllint disable unqualified
                    Repeater {
                        model: panel.model.rows
                        delegate: ListRow {
                            id: limitRow
                            required property var modelData
                            breakpoint: 560
                            title: limitRow.modelData.title
                            leading: limitRow.modelData.icon !== "" ? tile : null
                            status: Component {
                                StatusPill {
                                    objectName: "planValue"
                                    label: limitRow.modelData.value
                                    tone: KelvoTone.Neutral
                                }
                            }
                            Component {
                                id: tile
                                IconTile {
                                    iconName: limitRow.modelData.icon
                                }
                            }
                        }
                    }
                    // qmllint enable unqualified
                }
                StyledText {
                    objectName: "planAskAdministrator"
                    Layout.fillWidth: true
                    visible: !panel.model.limits
                    text: panel.t.planAskAdministrator
                }
                KelvoButton {
                    objectName: "planViewPricing"
                    Layout.alignment: Qt.AlignLeft
                    visible: panel.model.pricing
                    kind: KelvoButton.Kind.Outlined
                    iconName: "openInNew"
                    text: panel.t.planViewPricing
                    onClicked: panel.model.openPricing()
                }
            }
        }
    }
}
