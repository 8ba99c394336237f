import QtQuick
import QtQuick.Controls.Basic as C

// The session screen's centred body: its items stacked in a column at most `maxWidth` wide,
// centred in the body while they fit and scrolled from the top with a margin of 24 on every side
// once they do not. The items take the column's width (`width: parent.width`).
Flickable {
    id: centered

    property real maxWidth: 560
    default property alias content: column.data
    // The item that `reveal` keeps in view until the person scrolls the body themselves.
    property Item revealed: null
    property var watched: []

    // Scrolls just enough to show `item` whole (its top first when it is taller than the body),
    // and keeps it shown while the layout around it settles: its place is only known once the
    // column has laid out what arrived with it.
    function reveal(item: Item) {
        centered.stopWatching()
        centered.revealed = item
        const moved = []
        for (let i = item; i && i !== centered.contentItem; i = i.parent) {
            i.yChanged.connect(centered.keepRevealed)
            moved.push(i)
        }
        item.heightChanged.connect(centered.keepRevealed)
        centered.watched = moved
        centered.keepRevealed()
    }

    function stopWatching() {
        for (const i of centered.watched) {
            if (i)
                i.yChanged.disconnect(centered.keepRevealed)
        }
        if (centered.revealed)
            centered.revealed.heightChanged.disconnect(centered.keepRevealed)
        centered.watched = []
        centered.revealed = null
    }

    function keepRevealed() {
        const item = centered.revealed
        if (!item || !item.visible)
            return
        const top = item.mapToItem(centered.contentItem, 0, 0).y - 24
        const bottom = top + item.height + 48
        const last = Math.max(0, centered.contentHeight - centered.height)
        let y = centered.contentY
        if (bottom > y + centered.height)
            y = bottom - centered.height
        if (top < y)
            y = top
        centered.contentY = Math.max(0, Math.min(last, y))
    }

    contentWidth: width
    contentHeight: Math.max(height, column.height + 48)
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    C.ScrollBar.vertical: C.ScrollBar {}

    onContentHeightChanged: centered.keepRevealed()
    onHeightChanged: centered.keepRevealed()
    // The person's own scrolling wins over a reveal.
    onMovementStarted: centered.stopWatching()
    Component.onDestruction: centered.stopWatching()

    Column {
        id: column
        x: (centered.width - width) / 2
        y: Math.max(24, (centered.height - height) / 2)
        width: Math.max(0, Math.min(centered.maxWidth, centered.width - 48))
    }
}
