import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit

// A vertically scrolling page: inner margin 16 when compact, else 32; the content column is
// centred and at most `maxWidth` wide. With `refreshable` set, the page is always scrollable and
// pulling it down past the top by `refreshDistance` with a finger asks for a refresh; an
// indicator shows while `refreshing` is true.
C.ScrollView {
    id: page

    default property alias content: column.data
    property real maxWidth: 960
    spacing: 16
    property real windowWidth: page.Window.window ? page.Window.window.width : page.width
    readonly property real margin: KitRules.isCompact(page.windowWidth) ? 16 : 32
    property bool refreshable: false
    property bool refreshing: false
    readonly property real refreshDistance: 72
    readonly property var flickable: page.contentItem
    readonly property real pulled: page.refreshable && page.flickable
                                   ? Math.max(0, -page.flickable.verticalOvershoot) : 0
    signal refreshRequested()

    contentWidth: availableWidth
    clip: true

    // Asked once per pull: when the pull passes the distance, not again until it is let go.
    property bool armed: true
    onPulledChanged: {
        if (page.pulled === 0)
            page.armed = true
        else if (page.armed && !page.refreshing && page.pulled >= page.refreshDistance) {
            page.armed = false
            page.refreshRequested()
        }
    }

    // Refreshable: pulled past its top edge, and scrollable even when the content is shorter.
    Component.onCompleted: {
        if (!page.flickable || page.flickable.boundsBehavior === undefined)
            return
        page.flickable.boundsBehavior = Qt.binding(function () {
            return page.refreshable ? Flickable.DragAndOvershootBounds : Flickable.StopAtBounds
        })
        page.flickable.flickableDirection = Qt.binding(function () {
            return page.refreshable ? Flickable.VerticalFlick : Flickable.AutoFlickDirection
        })
    }

    Item {
        width: page.availableWidth
        implicitHeight: column.implicitHeight + 2 * page.margin

        Item {
            objectName: "refreshIndicator"
            visible: page.refreshable && (page.pulled > 0 || page.refreshing)
            width: 40
            height: 40
            x: (parent.width - width) / 2
            y: page.refreshing ? page.margin / 2 : -height + Math.min(page.pulled, page.refreshDistance) * 0.8
            opacity: page.refreshing ? 1 : Math.min(1, page.pulled / page.refreshDistance)
            Rectangle {
                anchors.fill: parent
                radius: 20
                color: KelvoStyle.theme.scheme.surface
                border.width: 1
                border.color: KelvoStyle.theme.border
            }
            Spinner {
                anchors.centerIn: parent
                width: 24
                height: 24
                tint: KelvoStyle.theme.scheme.primary
                running: page.refreshing
                rotation: page.refreshing ? 0 : page.pulled * 3
            }
        }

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
