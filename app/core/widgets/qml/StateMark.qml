import QtQuick
import Kelvo.Core

// The 56 x 56 mark of a state view, in its tone's colours.
Rectangle {
    id: mark

    property int tone: KelvoTone.Info
    property string iconName: "info"
    property bool busy: false

    implicitWidth: 56
    implicitHeight: 56
    radius: 16
    color: KelvoStyle.colors.background(mark.tone)
    border.width: KelvoStyle.theme.highContrast ? 1 : 0
    border.color: KelvoStyle.colors.foreground(mark.tone)

    KelvoIcon {
        anchors.centerIn: parent
        visible: !mark.busy
        name: mark.iconName
        size: 26
        color: KelvoStyle.colors.foreground(mark.tone)
    }
    Spinner {
        anchors.centerIn: parent
        visible: mark.busy
        running: mark.busy
        tint: KelvoStyle.colors.foreground(mark.tone)
    }
}
