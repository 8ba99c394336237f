import QtQuick
import Kelvo.Core

// A list row laid out from its width: narrower than `breakpoint`, the status (and the action,
// unless inlineAction) move into a line under the row. Both places hold their element, shown
// in one, so a change of width only changes visibility. Positioners rather than layouts: they
// follow a child's visibility and size at once.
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
    readonly property bool alignTop: row.narrow && !row.inlineAction
    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property real innerWidth: row.width - 32
    readonly property real spacing: 12
    readonly property real sideWidth: (leadingSlot.visible ? leadingSlot.width + row.spacing : 0)
                                      + (statusInline.visible ? statusInline.width + row.spacing : 0)
                                      + (actionInline.visible ? actionInline.width + row.spacing : 0)
    readonly property real mainHeight: Math.max(textBlock.implicitHeight,
                                                leadingSlot.visible ? leadingSlot.height : 0,
                                                statusInline.visible ? statusInline.height : 0,
                                                actionInline.visible ? actionInline.height : 0)

    implicitWidth: 480
    implicitHeight: 8 + row.mainHeight + (under.visible ? under.height + 8 : 0)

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

    Row {
        id: mainRow
        x: 16
        y: 4
        width: row.innerWidth
        height: row.mainHeight
        spacing: row.spacing

        Loader {
            id: leadingSlot
            sourceComponent: row.leading
            active: row.leading !== null
            visible: active
            y: row.alignTop ? 0 : (row.mainHeight - height) / 2
        }
        Column {
            id: textBlock
            width: Math.max(0, row.innerWidth - row.sideWidth)
            y: row.alignTop ? 0 : (row.mainHeight - implicitHeight) / 2
            spacing: 2

            StyledText {
                objectName: "listRowTitle"
                width: textBlock.width
                text: row.title
                textStyle: row.theme.text.titleMedium
            }
            Loader {
                width: textBlock.width
                sourceComponent: row.details
                active: row.details !== null
                visible: active
            }
            StyledText {
                width: textBlock.width
                text: row.subtitle
                visible: row.details === null && row.subtitle !== ""
                textStyle: row.theme.text.bodySmall
                color: row.theme.scheme.onSurfaceVariant
            }
            Loader {
                width: textBlock.width
                sourceComponent: row.extra
                active: row.extra !== null
                visible: active
            }
        }
        Loader {
            id: statusInline
            objectName: "listRowStatusInline"
            sourceComponent: row.status
            active: row.status !== null
            visible: active && !row.narrow
            y: (row.mainHeight - height) / 2
        }
        Loader {
            id: actionInline
            objectName: "listRowActionInline"
            sourceComponent: row.action
            active: row.action !== null
            visible: active && row.actionInRow
            y: row.alignTop ? 0 : (row.mainHeight - height) / 2
        }
    }

    // The line under a narrow row: the status at the start, the action at the end.
    Item {
        id: under
        objectName: "listRowUnder"
        x: 16
        y: mainRow.y + row.mainHeight + 8
        width: row.innerWidth
        height: Math.max(statusUnder.visible ? statusUnder.height : 0,
                         actionUnder.visible ? actionUnder.height : 0)
        // From the conditions, not the loaders' visibility: a child reads invisible while this
        // line is, so the line would never show.
        visible: (row.status !== null && row.narrow) || (row.action !== null && !row.actionInRow)

        Loader {
            id: statusUnder
            objectName: "listRowStatusUnder"
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            sourceComponent: row.status
            active: row.status !== null
            visible: active && row.narrow
        }
        Loader {
            id: actionUnder
            objectName: "listRowActionUnder"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            sourceComponent: row.action
            active: row.action !== null
            visible: active && !row.actionInRow
        }
    }
}
