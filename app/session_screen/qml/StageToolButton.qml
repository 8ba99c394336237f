import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit

// One icon button of the desktop toolbar: the tool's icon, its label as the tool tip and the
// accessible name, a highlighted background while the tool's mode is on, its badge on the icon,
// muted while it has no action.
C.AbstractButton {
    id: button

    property string iconName: ""
    property bool selected: false
    property int badge: 0
    readonly property kelvoTheme theme: KelvoStyle.theme

    width: 40
    height: 40
    opacity: button.enabled ? 1 : 0.45
    // Reached with Tab; a click leaves the keys with the remote screen.
    focusPolicy: Qt.TabFocus
    Accessible.role: Accessible.Button
    Accessible.name: button.text

    contentItem: Item {
        KelvoIcon {
            anchors.centerIn: parent
            name: button.iconName
            size: 20
            color: "#FFFFFF"
        }
    }
    // The badge sits on the icon's top end corner.
    Rectangle {
        visible: button.badge > 0
        x: button.width / 2 + 4
        y: button.height / 2 - 16
        width: Math.max(16, badgeText.implicitWidth + 8)
        height: 16
        radius: 8
        color: "#D93349"
        StyledText {
            id: badgeText
            anchors.centerIn: parent
            text: button.badge > 99 ? "99+" : String(button.badge)
            textStyle: button.theme.text.labelSmall
            color: "#FFFFFF"
            wrapMode: Text.NoWrap
        }
    }
    background: Rectangle {
        radius: height / 2
        color: button.selected ? Qt.rgba(1, 1, 1, 0.22)
                               : (button.down ? Qt.rgba(1, 1, 1, 0.16)
                                              : (button.hovered ? Qt.rgba(1, 1, 1, 0.10) : "transparent"))
        FocusRing {
            shown: button.visualFocus
        }
    }
    KelvoToolTip {
        text: button.text
        shown: button.hovered || button.visualFocus
    }
}
