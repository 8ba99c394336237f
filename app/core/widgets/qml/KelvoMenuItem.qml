import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit

// One entry of a KelvoMenu: at least 48 high, body medium in the on-surface colour, an optional
// icon at its start, the hover colour under the pointer and a focus ring under the keyboard.
C.MenuItem {
    id: item

    property string iconName: ""
    readonly property kelvoTheme theme: KelvoStyle.theme

    implicitHeight: item.theme.minTarget
    leftPadding: 16
    rightPadding: 16
    opacity: item.enabled ? 1 : 0.5

    contentItem: Row {
        spacing: 12
        // A pop-up stands outside the view's mirroring: the application's direction decides.
        LayoutMirroring.enabled: item.mirrored || KitRules.applicationRightToLeft
        KelvoIcon {
            name: item.iconName
            visible: item.iconName !== ""
            size: 20
            color: item.theme.scheme.onSurfaceVariant
            anchors.verticalCenter: parent.verticalCenter
        }
        StyledText {
            text: item.text
            textStyle: item.theme.text.bodyMedium
            wrapMode: Text.NoWrap
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    background: Rectangle {
        implicitWidth: 200
        radius: 8
        color: item.highlighted || item.hovered ? item.theme.hoverOverlay : "transparent"
        FocusRing {
            shown: item.visualFocus
            radius_: 8
        }
    }
}
