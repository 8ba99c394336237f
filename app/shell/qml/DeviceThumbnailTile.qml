import QtQuick
import Kelvo.Core
import Kelvo.Kit

// A device's last-seen preview, 96 x 60: the picture when there is a fresh one, else the
// platform's icon on a tile.
Rectangle {
    id: tile

    property string image: ""
    property string iconName: "desktop"
    readonly property kelvoTheme theme: KelvoStyle.theme

    implicitWidth: 96
    implicitHeight: 60
    radius: 8
    clip: true
    color: tile.theme.scheme.surfaceContainerHigh

    Image {
        anchors.fill: parent
        visible: tile.image !== ""
        source: tile.image
        fillMode: Image.PreserveAspectCrop
        asynchronous: false
    }
    KelvoIcon {
        anchors.centerIn: parent
        visible: tile.image === ""
        name: tile.iconName
        size: 28
        color: tile.theme.scheme.onSurfaceVariant
    }
}
