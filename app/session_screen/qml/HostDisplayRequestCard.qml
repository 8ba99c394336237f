pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Session
import Kelvo.SessionScreen

// The viewer's request to see the other displays: Not now (focused when it comes up alone) and
// Allow.
Pane {
    id: card
    required property HostSharingState sharing
    required property RemoteSession session
    required property bool arabic
    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property AppLocalizations t: L10n.of(card.arabic)

    objectName: "displayRequestCard"
    visible: card.sharing.showDisplayCard
    implicitHeight: displayColumn.implicitHeight + 2 * padding
    Accessible.role: Accessible.AlertMessage
    Accessible.name: card.sharing.displayTitle
    // Not now takes the keyboard focus when the card comes up, unless the control card above
    // has it.
    onVisibleChanged: if (visible && !card.sharing.showControlCard) declineDisplay.forceActiveFocus()

    ColumnLayout {
        id: displayColumn
        width: parent.width
        spacing: 12
        StyledText {
            Layout.fillWidth: true
            text: card.sharing.displayTitle
            textStyle: card.theme.text.titleLarge
        }
        StyledText {
            Layout.fillWidth: true
            text: card.t.hostSwitchScreensBody
            color: card.theme.onSurfaceMuted
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            KelvoButton {
                id: declineDisplay
                objectName: "declineDisplay"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                kind: KelvoButton.Kind.Outlined
                text: card.t.notNow
                onClicked: card.sharing.answerDisplay(false)
            }
            KelvoButton {
                objectName: "allowDisplay"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: card.t.hostAllowAnswer
                onClicked: card.sharing.answerDisplay(true)
            }
        }
    }
}
