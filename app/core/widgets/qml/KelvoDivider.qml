import QtQuick
import Kelvo.Core

// A divider: 1 point thick in the border colour, centred in 24 points of space.
Item {
    id: divider

    implicitHeight: 24
    implicitWidth: 120

    Rectangle {
        objectName: "dividerLine"
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width
        height: 1
        color: KelvoStyle.theme.border
    }
}
