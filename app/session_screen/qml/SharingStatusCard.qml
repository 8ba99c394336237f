pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Session
import Kelvo.SessionScreen

// The sharing status card: who sees the screen, the pills, the agent's buttons, the confirmed
// code or the comparison, the emergency key's note and the control button.
Pane {
    id: card
    required property HostSharingState sharing
    required property RemoteSession session
    required property bool arabic
    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property AppLocalizations t: L10n.of(card.arabic)

    objectName: "statusCard"
    implicitHeight: statusColumn.implicitHeight + 2 * padding

    ColumnLayout {
        id: statusColumn
        width: parent.width
        spacing: 14

        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            // On the middle of the title's first line, however many lines the title wraps to.
            Rectangle {
                objectName: "sharingDot"
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: Math.max(0, ((title.lineCount > 1 ? title.lineHeight : title.height) - 12) / 2)
                Layout.preferredWidth: 12
                Layout.preferredHeight: 12
                radius: 6
                color: card.sharing.connected ? "#15803D" : card.theme.scheme.outline
            }
            StyledText {
                id: title
                objectName: "sharingTitle"
                Layout.fillWidth: true
                text: card.sharing.title
                textStyle: card.theme.text.titleLarge
            }
        }
        Flow {
            objectName: "sharingPills"
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: card.sharing.pills
                delegate: StatusPill {
                    required property var modelData
                    label: modelData.text
                    tone: modelData.tone
                }
            }
        }
        KelvoButton {
            objectName: "switchToSupervised"
            visible: card.sharing.agentFullControl
            kind: KelvoButton.Kind.Outlined
            text: card.t.hostSwitchToSupervised
            onClicked: card.sharing.switchToSupervised()
        }
        InlineNotice {
            visible: card.sharing.agentModeChangeFailed
            Layout.fillWidth: true
            message: card.t.hostAgentSwitchUnconfirmed
        }
        KelvoButton {
            objectName: "secretEntry"
            visible: card.sharing.agent
            kind: card.sharing.secretEntry ? KelvoButton.Kind.Filled : KelvoButton.Kind.Outlined
            text: card.sharing.secretEntry ? card.t.hostSecretEntryOn : card.t.hostSecretEntry
            onClicked: card.sharing.setSecretEntry(!card.sharing.secretEntry)
        }
        // The confirmed code: its label, then the digit groups left to right. Each group
        // is a text of its own: inside one text the Arabic window's direction swapped the
        // groups whatever marks surrounded them.
        RowLayout {
            objectName: "sharingCodeLine"
            visible: card.sharing.codeLine !== ""
            Layout.fillWidth: true
            spacing: 4
            StyledText {
                text: card.t.securityCode + ":"
                textStyle: card.theme.text.bodySmall
                color: card.theme.onSurfaceMuted
                wrapMode: Text.NoWrap
            }
            Row {
                objectName: "sharingCodeDigits"
                LayoutMirroring.enabled: false
                spacing: 4
                Repeater {
                    model: KitRules.formatCode(card.sharing.code).split(" ")
                    StyledText {
                        required property string modelData
                        text: modelData
                        textStyle: card.theme.text.bodySmall
                        color: card.theme.onSurfaceMuted
                        wrapMode: Text.NoWrap
                    }
                }
            }
            Item {
                Layout.fillWidth: true
            }
        }

        // The comparison: the code the helper reads out, It matches, It's different.
        ColumnLayout {
            objectName: "codeComparison"
            visible: card.sharing.showComparison
            Layout.fillWidth: true
            spacing: 12
            StyledText {
                visible: card.sharing.codeKnown
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: card.t.hostHelperWillRead
            }
            // The same element as the viewer's, who reads the code out from it.
            SecurityCodeBig {
                objectName: "hostSecurityCode"
                visible: card.sharing.codeKnown
                Layout.fillWidth: true
                code: card.sharing.code
                arabic: card.arabic
            }
            KelvoButton {
                objectName: "codeMatches"
                visible: card.sharing.codeKnown
                Layout.fillWidth: true
                enabled: card.sharing.canConfirm
                text: card.t.hostItMatches
                onClicked: card.sharing.confirmCode()
            }
            KelvoButton {
                objectName: "codeDifferent"
                visible: card.sharing.codeKnown
                Layout.alignment: Qt.AlignHCenter
                kind: KelvoButton.Kind.Text
                text: card.t.hostItsDifferent
                onClicked: card.sharing.codeDifferent()
            }
            InlineNotice {
                Layout.fillWidth: true
                message: card.t.hostStaysPrivate
            }
        }

        StyledText {
            objectName: "panicNote"
            visible: card.sharing.panicNote !== ""
            Layout.fillWidth: true
            text: card.sharing.panicNote
            textStyle: card.theme.text.bodySmall
            color: card.theme.onSurfaceMuted
        }
        KelvoButton {
            objectName: "stopControl"
            visible: card.sharing.showControlButton && card.sharing.controlOn
            destructive: true
            text: card.t.hostStopControlAction
            onClicked: card.sharing.stopControl()
        }
        KelvoButton {
            objectName: "offerControl"
            visible: card.sharing.showControlButton && !card.sharing.controlOn
            enabled: card.sharing.canOfferControl
            kind: KelvoButton.Kind.Outlined
            text: card.t.hostAllowControlAction
            onClicked: card.sharing.offerControl()
        }
    }
}
