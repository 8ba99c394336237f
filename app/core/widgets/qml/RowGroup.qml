import QtQuick
import Kelvo.Core

// A card holding rows in a column, a 1-pixel divider between consecutive rows.
Rectangle {
    id: group

    default property alias rows: column.data

    implicitWidth: column.implicitWidth
    implicitHeight: Math.max(column.implicitHeight, 2 * group.radius)
    color: KelvoStyle.theme.scheme.surface
    radius: KelvoStyle.theme.cardRadius
    border.width: 1
    border.color: KelvoStyle.theme.border
    clip: true

    function shownBefore(index: int): bool {
        for (let i = 0; i < index; ++i) {
            const c = column.children[i]
            if (c && c.visible && c.height > 0)
                return true
        }
        return false
    }

    Column {
        id: column
        width: group.width

        // Rows are stretched to the card's width.
        onChildrenChanged: {
            for (let i = 0; i < column.children.length; ++i)
                column.children[i].width = Qt.binding(function () { return column.width })
        }
    }

    // Dividers sit on the top edge of every row but the first.
    // qmllint disable unqualified
    Repeater {
        model: column.children.length
        delegate: Rectangle {
            id: divider
            required property int index
            readonly property Item row: column.children[divider.index] ?? null
            x: 0
            y: divider.row ? divider.row.y : 0
            width: group.width
            height: 1
            // A Repeater among the rows is a child too, with no height (and no place): it gets no
            // divider, and the first row is the first shown child that takes space.
            visible: divider.row !== null && divider.row.visible && divider.row.height > 0
                     && group.shownBefore(divider.index)
            color: KelvoStyle.theme.border
            objectName: "rowDivider"
        }
    }
    // qmllint enable unqualified
}
