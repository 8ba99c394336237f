import QtQuick
import QtQuick.Layouts
import Kelvo.Core

// A list row laid out from its width: narrower than `breakpoint`, the status (and the action,
// unless inlineAction) move into a line under the row.
Item {
    id: row

    property string title
    property string subtitle
    property Component details: null
    property Component extra: null
    property Component leading: null
    property Component status: null
    property Component action: null
    property bool inlineAction: false
    property real breakpoint: 560
    property bool tappable: false

    signal tapped()

    readonly property bool narrow: row.width < row.breakpoint
    readonly property bool actionInRow: !row.narrow || row.inlineAction
    readonly property kelvoTheme theme: KelvoStyle.theme

    implicitWidth: 480
    implicitHeight: layout.implicitHeight + 8

    Rectangle {
        anchors.fill: parent
        color: tapArea.pressed ? row.theme.focusOverlay
                               : tapArea.containsMouse ? row.theme.hoverOverlay : "transparent"
        visible: row.tappable
    }

    MouseArea {
        id: tapArea
        anchors.fill: parent
        enabled: row.tappable
        hoverEnabled: true
        onClicked: row.tapped()
    }

    ColumnLayout {
        id: layout
        x: 16
        y: 4
        width: row.width - 32
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            spacing: 12

            Loader {
                sourceComponent: row.leading
                active: row.leading !== null
                visible: active
                Layout.alignment: row.narrow && !row.inlineAction ? Qt.AlignTop : Qt.AlignVCenter
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: row.narrow && !row.inlineAction ? Qt.AlignTop : Qt.AlignVCenter
                spacing: 2

                StyledText {
                    objectName: "listRowTitle"
                    Layout.fillWidth: true
                    text: row.title
                    textStyle: row.theme.text.titleMedium
                }
                Loader {
                    Layout.fillWidth: true
                    sourceComponent: row.details
                    active: row.details !== null
                    visible: active
                }
                StyledText {
                    Layout.fillWidth: true
                    text: row.subtitle
                    visible: row.details === null && row.subtitle !== ""
                    textStyle: row.theme.text.bodySmall
                    color: row.theme.scheme.onSurfaceVariant
                }
                Loader {
                    Layout.fillWidth: true
                    sourceComponent: row.extra
                    active: row.extra !== null
                    visible: active
                }
            }
            Loader {
                objectName: "listRowStatusInline"
                sourceComponent: row.status
                active: row.status !== null && !row.narrow
                visible: active
                Layout.alignment: Qt.AlignVCenter
            }
            Loader {
                objectName: "listRowActionInline"
                sourceComponent: row.action
                active: row.action !== null && row.actionInRow
                visible: active
                Layout.alignment: row.narrow && !row.inlineAction ? Qt.AlignTop : Qt.AlignVCenter
            }
        }

        RowLayout {
            objectName: "listRowUnder"
            Layout.fillWidth: true
            visible: row.narrow && (statusUnder.active || actionUnder.active)

            Loader {
                id: statusUnder
                objectName: "listRowStatusUnder"
                sourceComponent: row.status
                active: row.status !== null && row.narrow
                visible: active
                Layout.alignment: Qt.AlignVCenter
            }
            Item {
                Layout.fillWidth: true
            }
            Loader {
                id: actionUnder
                objectName: "listRowActionUnder"
                sourceComponent: row.action
                active: row.action !== null && !row.actionInRow
                visible: active
                Layout.alignment: Qt.AlignVCenter
            }
        }
    }
}
