import QtQuick
import QtQuick.Layouts
import Kelvo.Kit
import Kelvo.SessionScreen

// Decline and Approve under a request to connect, of equal width. Decline takes the keyboard
// focus when the row is first shown; Approve counts down its wait on its label.
RowLayout {
    id: row

    property RequestAnswerState state: null
    // While an answer is on its way neither button sends another.
    property bool busy: false

    spacing: 12

    // Gives Decline the keyboard focus (the row is first shown).
    function focusDecline() {
        declineButton.forceActiveFocus()
    }

    KelvoButton {
        id: declineButton
        objectName: "declineRequest"
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        kind: KelvoButton.Kind.Outlined
        text: row.state ? row.state.declineLabel : ""
        enabled: !row.busy
        focus: true
        onClicked: if (row.state) row.state.decline()
    }
    KelvoButton {
        objectName: "approveRequest"
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        text: row.state ? row.state.approveLabel : ""
        enabled: !row.busy && row.state !== null && row.state.approveEnabled
        onClicked: if (row.state) row.state.approve()
    }
}
