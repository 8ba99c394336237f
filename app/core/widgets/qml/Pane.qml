import QtQuick
import Kelvo.Core

// A card: surface colour, corner radius 18, 1-point border; holds its content inside `padding`.
Rectangle {
    id: pane

    default property alias content: holder.data
    property real padding: 20

    implicitWidth: holder.childrenRect.width + 2 * pane.padding
    implicitHeight: holder.childrenRect.height + 2 * pane.padding
    color: KelvoStyle.theme.scheme.surface
    radius: KelvoStyle.theme.cardRadius
    border.width: 1
    border.color: KelvoStyle.theme.border

    Item {
        id: holder
        anchors.fill: parent
        anchors.margins: pane.padding
    }
}
