pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Session
import Kelvo.SessionScreen

// The customer's consent card: who wants to see the screen, what allowing means, the scam
// warning, and Decline (60) counting down beside Allow. After Allow the countdown stops and
// Allow waits, disabled, for the server's approval; Decline stays as a way to cancel.
Item {
    id: region

    required property SessionViewState screen
    required property RemoteSession session
    required property bool arabic
    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property AppLocalizations t: KitRules.l10n(region.arabic)
    readonly property ConsentCountdown countdown: cards.consent

    objectName: "consentScreen"

    StartCards {
        id: cards
        screen: region.screen
        session: region.session
        arabic: region.arabic
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: card.height + 48
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        Pane {
            id: card
            x: (scroller.width - width) / 2
            y: Math.max(24, (scroller.height - height) / 2)
            width: Math.min(560, scroller.width - 48)
            height: column.implicitHeight + 2 * padding
            padding: 28

            ColumnLayout {
                id: column
                width: card.width - 2 * card.padding
                spacing: 16

                KelvoIcon {
                    Layout.alignment: Qt.AlignHCenter
                    name: "supportAgent"
                    size: 48
                    color: region.theme.primary
                }
                StyledText {
                    objectName: "consentTitle"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: cards.consentTitle
                    textStyle: region.theme.text.headlineSmall
                }
                HelperIdentity {
                    Layout.fillWidth: true
                    verified: true
                    line: cards.technicianIdentity
                    arabic: region.arabic
                }
                Repeater {
                    model: [
                        { icon: "visibility", text: region.t.cardConsentSees },
                        { icon: "mouse", text: region.t.cardConsentNoControl },
                        { icon: "close", text: region.t.cardConsentStop }
                    ]
                    delegate: RowLayout {
                        id: point
                        required property var modelData
                        Layout.fillWidth: true
                        spacing: 12
                        KelvoIcon {
                            Layout.alignment: Qt.AlignTop
                            name: point.modelData.icon
                            size: 20
                            color: region.theme.primary
                        }
                        StyledText {
                            Layout.fillWidth: true
                            text: point.modelData.text
                        }
                    }
                }
                SignalNotice {
                    Layout.fillWidth: true
                    text: cards.signalText
                    tone: cards.signalTone
                }
                InlineNotice {
                    Layout.fillWidth: true
                    tone: KelvoTone.Info
                    message: region.t.cardConsentScam
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    KelvoButton {
                        id: declineButton
                        objectName: "consentDecline"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        kind: KelvoButton.Kind.Outlined
                        text: region.countdown ? region.countdown.declineLabel : ""
                        focus: true
                        onClicked: if (region.countdown) region.countdown.decline()
                    }
                    KelvoButton {
                        objectName: "consentAllow"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        text: region.countdown ? region.countdown.allowLabel : ""
                        enabled: region.countdown !== null && !region.countdown.allowed
                        onClicked: if (region.countdown) region.countdown.allow()
                    }
                }
            }
        }
    }

    Component.onCompleted: declineButton.forceActiveFocus()
}
