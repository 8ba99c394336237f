pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Session
import Kelvo.SessionScreen

// The viewer's request to control this computer (or the host's own Allow control before the
// code is compared): the code to compare, Not now (focused whenever the card comes up) and the
// answer that allows, and the codes-are-different way out.
Rectangle {
    id: card
    required property HostSharingState sharing
    required property RemoteSession session
    required property bool arabic
    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property AppLocalizations t: L10n.of(card.arabic)

    objectName: "controlRequestCard"
    visible: card.sharing.showControlCard
    implicitHeight: controlColumn.implicitHeight + 40
    radius: card.theme.cardRadius
    color: card.theme.scheme.primaryContainer
    // In high contrast the container's colour is the page's: its edge shows where it ends.
    border.width: card.theme.highContrast ? 1 : 0
    border.color: card.theme.border
    Accessible.role: Accessible.AlertMessage
    Accessible.name: card.sharing.controlTitle
    // Not now takes the keyboard focus whenever the card comes up.
    onVisibleChanged: if (visible) declineControl.forceActiveFocus()
    Component.onCompleted: if (visible) declineControl.forceActiveFocus()

    ColumnLayout {
        id: controlColumn
        x: 20
        y: 20
        width: parent.width - 40
        spacing: 12

        StyledText {
            objectName: "controlRequestTitle"
            Layout.fillWidth: true
            text: card.sharing.controlTitle
            textStyle: card.theme.text.titleLarge
            color: card.theme.scheme.onPrimaryContainer
        }
        StyledText {
            Layout.fillWidth: true
            text: card.t.hostControlCardBody
            color: card.theme.scheme.onPrimaryContainer
        }
        // The helper's paste while in control, where this computer can offer it.
        C.Switch {
            id: pasteSwitch
            objectName: "controlPasteSwitch"
            visible: card.session.canConfigureControlPaste
            Layout.fillWidth: true
            checked: card.session.controlPasteAllowed
            text: card.t.hostAllowPasteDuringControl
            spacing: 12
            onToggled: card.session.allowControlPaste(pasteSwitch.checked)
            indicator: Rectangle {
                x: pasteSwitch.mirrored ? pasteSwitch.width - width : 0
                anchors.verticalCenter: parent.verticalCenter
                width: 40
                height: 22
                radius: 11
                color: pasteSwitch.checked ? card.theme.scheme.primary
                                           : card.theme.scheme.surfaceContainerHighest
                border.width: 1
                border.color: pasteSwitch.checked ? card.theme.scheme.primary
                                                  : card.theme.scheme.outline
                Rectangle {
                    x: pasteSwitch.checked !== pasteSwitch.mirrored ? parent.width - width - 3 : 3
                    anchors.verticalCenter: parent.verticalCenter
                    width: 16
                    height: 16
                    radius: 8
                    color: pasteSwitch.checked ? card.theme.scheme.onPrimary
                                               : card.theme.scheme.outline
                }
            }
            contentItem: StyledText {
                leftPadding: pasteSwitch.mirrored ? 0 : 40 + pasteSwitch.spacing
                rightPadding: pasteSwitch.mirrored ? 40 + pasteSwitch.spacing : 0
                text: pasteSwitch.text
                color: card.theme.scheme.onPrimaryContainer
                verticalAlignment: Text.AlignVCenter
            }
        }
        StyledText {
            visible: !card.sharing.cardCodeConfirmed && !card.sharing.codeKnown
            Layout.fillWidth: true
            text: card.t.hostPreparingCheck
            color: card.theme.scheme.onPrimaryContainer
        }
        ColumnLayout {
            visible: !card.sharing.cardCodeConfirmed && card.sharing.codeKnown
            Layout.fillWidth: true
            spacing: 6
            // The code the viewer reads out, in the compact form of the labelled code.
            CodeDisplay {
                objectName: "controlCardCode"
                Layout.fillWidth: true
                label: card.t.securityCode
                code: KitRules.formatCode(card.sharing.code)
                compact: true
                codeColor: card.theme.scheme.onPrimaryContainer
                labelColor: card.theme.scheme.onPrimaryContainer
            }
            StyledText {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: card.sharing.askToReadLine
                color: card.theme.scheme.onPrimaryContainer
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            KelvoButton {
                id: declineControl
                objectName: "declineControl"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                kind: KelvoButton.Kind.Outlined
                text: card.t.notNow
                onClicked: card.sharing.answerControl(false)
            }
            KelvoButton {
                objectName: "allowControl"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                enabled: card.sharing.canAllowControl
                text: card.sharing.cardCodeConfirmed ? card.t.hostAllowControlAction
                                                     : card.t.hostSameCodeAllow
                onClicked: card.sharing.answerControl(true)
            }
        }
        KelvoButton {
            objectName: "controlCodesDifferent"
            visible: !card.sharing.cardCodeConfirmed && card.sharing.codeKnown
            Layout.alignment: Qt.AlignHCenter
            kind: KelvoButton.Kind.Text
            destructive: true
            text: card.t.hostCodesAreDifferent
            onClicked: card.sharing.codeDifferent()
        }
    }
}
