import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit

// A vertically scrolling page: inner margin 16 when compact, else 32; the content column is
// centred and at most `maxWidth` wide.
C.ScrollView {
    id: page

    default property alias content: column.data
    property real maxWidth: 960
    property real spacing: 16
    property real windowWidth: page.Window.window ? page.Window.window.width : page.width
    readonly property real margin: KitRules.isCompact(page.windowWidth) ? 16 : 32

    contentWidth: availableWidth
    clip: true

    Item {
        width: page.availableWidth
        implicitHeight: column.implicitHeight + 2 * page.margin

        Column {
            id: column
            y: page.margin
            width: Math.min(page.maxWidth, page.availableWidth - 2 * page.margin)
            x: (page.availableWidth - column.width) / 2
            spacing: page.spacing

            onChildrenChanged: {
                for (let i = 0; i < column.children.length; ++i)
                    column.children[i].width = Qt.binding(function () { return column.width })
            }
        }
    }
}
