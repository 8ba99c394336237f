import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit

// One tab of a KelvoTabBar.
C.TabButton {
    id: tab

    readonly property kelvoTheme theme: KelvoStyle.theme

    implicitHeight: tab.theme.minTarget
    implicitWidth: Math.max(tab.theme.minTarget, implicitContentWidth + 32)
    width: implicitWidth

    contentItem: StyledText {
        objectName: "tabLabel"
        text: tab.text
        textStyle: tab.theme.text.labelLarge
        wrapMode: Text.NoWrap
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: tab.checked ? tab.theme.scheme.primary : tab.theme.scheme.onSurfaceVariant
    }
    background: Rectangle {
        color: tab.hovered ? tab.theme.hoverOverlay : "transparent"
        Rectangle {
            objectName: "tabIndicator"
            visible: tab.checked
            anchors.bottom: parent.bottom
            anchors.horizontalCenter: parent.horizontalCenter
            width: parent.width - 16
            height: 3
            radius: 1.5
            color: tab.theme.scheme.primary
        }
        FocusRing {
            shown: tab.visualFocus
        }
    }
}
