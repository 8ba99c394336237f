import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit

// A round icon button of the chat and files panel (close, send) with its tool tip, which is
// also its name for screen readers.
C.AbstractButton {
    id: button

    property string iconName
    property string tip
    property color iconColor: KelvoStyle.theme.scheme.onSurface
    readonly property kelvoTheme theme: KelvoStyle.theme

    implicitWidth: button.theme.minTarget
    implicitHeight: button.theme.minTarget
    opacity: button.enabled ? 1 : 0.4
    Accessible.role: Accessible.Button
    Accessible.name: button.tip

    contentItem: Item {
        KelvoIcon {
            anchors.centerIn: parent
            name: button.iconName
            size: 22
            color: button.iconColor
        }
    }
    background: Rectangle {
        radius: width / 2
        color: button.down ? button.theme.focusOverlay
             : button.hovered ? button.theme.hoverOverlay : "transparent"
        FocusRing {
            shown: button.visualFocus
        }
    }

    KelvoToolTip {
        text: button.tip
        shown: button.hovered || button.visualFocus
    }
}
