import QtQuick
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Session
import Kelvo.SessionScreen

// The side panel over the viewer's stage: a raised surface with a close button at the end side
// and the chat and files panel below it. Its place in the layer comes from the panel's rules
// (340 wide at the end edge; on a phone beside or above the on-screen keyboard).
Rectangle {
    id: side

    required property SessionViewState screen
    required property RemoteSession session
    required property bool arabic
    property real keyboardInset: 0

    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property AppLocalizations t: L10n.of(side.arabic)
    readonly property rect place: placeState.sideRect(
        Qt.size(side.parent ? side.parent.width : 0, side.parent ? side.parent.height : 0),
        side.keyboardInset)

    objectName: "sidePanel"
    x: side.place.x
    y: side.place.y
    width: side.place.width
    height: side.place.height
    color: side.theme.scheme.surface
    border.width: side.theme.highContrast ? 1 : 0
    border.color: side.theme.border

    SessionPanelState {
        id: placeState
        screen: side.screen
        session: side.session
    }
    // Presses on the panel never reach the stage below it.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        onWheel: (wheel) => wheel.accepted = true
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        PanelIconButton {
            objectName: "sidePanelClose"
            Layout.alignment: Qt.AlignRight
            Layout.topMargin: 4
            Layout.rightMargin: 4
            iconName: "close"
            tip: side.t.close
            onClicked: side.screen.sidePanelOpen = false
        }
        Collaboration {
            Layout.fillWidth: true
            Layout.fillHeight: true
            screen: side.screen
            session: side.session
            arabic: side.arabic
        }
    }
}
