import QtQuick
import Kelvo.Core

// A 44 x 44 rounded square in the primary container colour holding an icon in primary.
Rectangle {
    id: tile

    property string iconName: "devices"

    implicitWidth: 44
    implicitHeight: 44
    radius: 12
    color: KelvoStyle.theme.scheme.primaryContainer
    border.width: KelvoStyle.theme.highContrast ? 1 : 0
    border.color: KelvoStyle.theme.scheme.outline

    KelvoIcon {
        anchors.centerIn: parent
        name: tile.iconName
        color: KelvoStyle.theme.scheme.primary
    }
}
