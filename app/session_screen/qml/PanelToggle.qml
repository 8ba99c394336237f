import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Session
import Kelvo.SessionScreen

// Opens and closes the chat and files panel over the stage, with the count of unread messages
// and waiting offers as a badge.
C.AbstractButton {
    id: toggle

    required property SessionViewState screen
    required property RemoteSession session
    required property bool arabic
    readonly property AppLocalizations t: L10n.of(toggle.arabic)

    objectName: "chatFilesToggle"
    width: 40
    height: 40
    text: toggle.t.chatAndFiles
    checkable: true
    checked: toggle.screen.sidePanelOpen
    Accessible.role: Accessible.Button
    Accessible.name: toggle.text
    onClicked: toggleState.togglePanel()

    SessionPanelState {
        id: toggleState
        screen: toggle.screen
        session: toggle.session
    }

    contentItem: Item {
        KelvoIcon {
            anchors.centerIn: parent
            name: "chat"
            size: 20
            color: "#FFFFFF"
        }
    }
    background: Rectangle {
        radius: height / 2
        color: toggle.checked ? "#33FFFFFF" : toggle.hovered ? "#1FFFFFFF" : "transparent"
        FocusRing {
            shown: toggle.visualFocus
        }
    }
    Rectangle {
        objectName: "chatFilesBadge"
        visible: toggleState.badge > 0
        x: toggle.width - width + 2
        y: -2
        width: Math.max(16, badgeText.implicitWidth + 8)
        height: 16
        radius: 8
        color: "#D93349"
        Text {
            id: badgeText
            anchors.centerIn: parent
            text: toggleState.badge
            color: "#FFFFFF"
            font.pixelSize: 10
            font.bold: true
        }
    }
    KelvoToolTip {
        text: toggle.text
        shown: toggle.hovered || toggle.visualFocus
    }
}
