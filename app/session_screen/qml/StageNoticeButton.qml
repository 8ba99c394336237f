import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit

// A button on the stage's dark notices: filled in the theme's main colour, or outlined in white.
C.AbstractButton {
    id: button

    property bool filled: false
    property string iconName: ""
    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property color label: button.filled ? button.theme.scheme.onPrimary : "#FFFFFF"

    implicitHeight: 40
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    leftPadding: 16
    rightPadding: 16
    opacity: enabled ? 1 : 0.5
    Accessible.role: Accessible.Button
    Accessible.name: button.text

    contentItem: Item {
        implicitWidth: children[0].implicitWidth
        implicitHeight: children[0].implicitHeight
        Row {
            anchors.centerIn: parent
            spacing: 8
            LayoutMirroring.enabled: button.mirrored
            KelvoIcon {
                name: button.iconName
                visible: button.iconName !== ""
                size: 18
                color: button.label
                anchors.verticalCenter: parent.verticalCenter
            }
            StyledText {
                text: button.text
                textStyle: button.theme.text.labelLarge
                color: button.label
                wrapMode: Text.NoWrap
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
    background: Rectangle {
        radius: button.theme.controlRadius
        color: button.filled ? (button.down ? Qt.darker(button.theme.scheme.primary, 1.15)
                                            : button.theme.scheme.primary)
                             : (button.hovered || button.down ? Qt.rgba(1, 1, 1, 0.12) : "transparent")
        border.width: button.filled ? 0 : 1
        border.color: Qt.rgba(1, 1, 1, 0.6)
        FocusRing {
            shown: button.visualFocus
        }
    }
}
