import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core

// A row's action button: its child with `label` as the accessibility name of the one node.
C.AbstractButton {
    id: action

    property string label
    default property alias content: holder.data

    implicitWidth: Math.max(KelvoStyle.theme.minTarget, holder.childrenRect.width + 16)
    implicitHeight: Math.max(KelvoStyle.theme.minTarget, holder.childrenRect.height + 16)
    Accessible.name: action.label
    Accessible.role: Accessible.Button

    contentItem: null

    Item {
        id: holder
        anchors.centerIn: parent
        width: holder.childrenRect.width
        height: holder.childrenRect.height
        Accessible.ignored: true
    }
    background: Rectangle {
        radius: KelvoStyle.theme.controlRadius
        color: action.hovered ? KelvoStyle.theme.hoverOverlay : "transparent"
        FocusRing {
            shown: action.visualFocus
        }
    }
}
