import QtQuick
import Kelvo.Core

// The 2-point ring every focused control shows, in the theme's focus colour.
Rectangle {
    id: ring

    property bool shown: false
    property real radius_: KelvoStyle.theme.controlRadius

    anchors.fill: parent
    anchors.margins: -1
    radius: ring.radius_ + 1
    color: "transparent"
    border.width: KelvoStyle.theme.focusRingWidth
    border.color: KelvoStyle.colors.focus
    visible: ring.shown
}
