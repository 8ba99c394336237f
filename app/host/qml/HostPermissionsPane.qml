import QtQuick
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Host

// This computer's two host permissions: a row each with its state and the way to the system's
// settings, the set-up and re-check buttons. With the header it stands in a card of its own.
Item {
    id: pane

    property bool arabic: false
    property bool showHeader: true
    property HostPermissionsModel model: HostPermissionsModel {
        arabic: pane.arabic
        watching: true
    }

    readonly property var t: L10n.of(pane.arabic)

    LayoutMirroring.enabled: pane.arabic
    LayoutMirroring.childrenInherit: true
    implicitWidth: 560
    implicitHeight: pane.showHeader ? card.implicitHeight : body.implicitHeight

    Pane {
        id: card
        visible: pane.showHeader
        width: pane.width
        ColumnLayout {
            width: parent.width
            spacing: 16
            SectionHeading {
                Layout.fillWidth: true
                title: pane.t.thisDevice
                subtitle: pane.t.permSubtitle
            }
            Loader {
                Layout.fillWidth: true
                sourceComponent: content
                active: pane.showHeader
            }
        }
    }

    Loader {
        id: body
        width: pane.width
        visible: !pane.showHeader
        active: !pane.showHeader
        sourceComponent: content
    }

    Component {
        id: content
        ColumnLayout {
            spacing: 14

            InlineNotice {
                objectName: "permissionsError"
                Layout.fillWidth: true
                visible: pane.model.error.length > 0
                message: pane.model.error
                error: true
            }

            PermissionRow {
                objectName: "screenRow"
                Layout.fillWidth: true
                title: pane.t.permShareTitle
                reason: pane.t.permShareReason
                granted: pane.model.known && pane.model.screen
                section: "screen"
            }
            KelvoDivider { Layout.fillWidth: true }
            PermissionRow {
                objectName: "inputRow"
                Layout.fillWidth: true
                title: pane.t.permControlTitle
                reason: pane.t.permControlReason
                granted: pane.model.known && pane.model.input
                section: "input"
            }

            StyledText {
                objectName: "permissionsHint"
                Layout.fillWidth: true
                visible: pane.model.missing
                text: pane.t.permRestartHint
                textStyle: KelvoStyle.theme.text.bodySmall
                color: KelvoStyle.theme.scheme.onSurfaceVariant
            }

            Flow {
                Layout.fillWidth: true
                spacing: 10
                KelvoButton {
                    objectName: "setUpPermissions"
                    visible: pane.model.missing
                    enabled: !pane.model.busy
                    text: pane.t.permSetUpAll
                    onClicked: pane.model.check(false, true)
                }
                KelvoButton {
                    objectName: "checkAgain"
                    kind: KelvoButton.Kind.Outlined
                    enabled: !pane.model.busy
                    text: pane.t.permCheckAgain
                    onClicked: pane.model.check(false, false)
                }
            }
        }
    }

    // One permission; narrower than 460 px its pill and action stack under the texts.
    component PermissionRow: Item {
        id: row
        property string title
        property string reason
        property bool granted: false
        property string section
        readonly property bool narrow: row.width < 460

        implicitHeight: grid.implicitHeight
        GridLayout {
            id: grid
            width: row.width
            columns: row.narrow ? 1 : 2
            columnSpacing: 16
            rowSpacing: 8
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                StyledText {
                    Layout.fillWidth: true
                    text: row.title
                    textStyle: KelvoStyle.theme.text.titleSmall
                }
                StyledText {
                    Layout.fillWidth: true
                    text: row.reason
                    color: KelvoStyle.theme.scheme.onSurfaceVariant
                }
            }
            RowLayout {
                Layout.alignment: row.narrow ? Qt.AlignLeft : (Qt.AlignRight | Qt.AlignVCenter)
                spacing: 8
                StatusPill {
                    objectName: row.objectName + "Pill"
                    label: row.granted ? pane.t.permAllowed : pane.t.permNotYet
                    tone: row.granted ? KelvoTone.Success : KelvoTone.Warning
                }
                KelvoButton {
                    objectName: row.objectName + "Action"
                    visible: !row.granted
                    enabled: !pane.model.busy
                    kind: KelvoButton.Kind.Text
                    text: pane.t.permOpenSettings
                    onClicked: pane.model.openSettings(row.section)
                }
            }
        }
    }
}
