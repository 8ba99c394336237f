pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Session
import Kelvo.SessionScreen

// The host's invitation card: the session code and passcode to send, Copy invitation and Copy
// join link, and while a helper asks to connect the request with its answer buttons.
Item {
    id: region

    required property SessionViewState screen
    required property RemoteSession session
    required property bool arabic
    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property AppLocalizations t: KitRules.l10n(region.arabic)

    objectName: "invitationCard"

    StartCards {
        id: cards
        screen: region.screen
        session: region.session
        arabic: region.arabic
    }

    Centered {
        id: scroller
        anchors.fill: parent

        Pane {
            id: card
            width: parent.width
            height: column.implicitHeight + 2 * padding
            padding: 28

            ColumnLayout {
                id: column
                width: card.width - 2 * card.padding
                spacing: 16

                KelvoIcon {
                    Layout.alignment: Qt.AlignHCenter
                    name: "shield"
                    size: 48
                    color: region.theme.primary
                }
                StyledText {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: region.t.cardInviteTitle
                    textStyle: region.theme.text.headlineSmall
                }
                StyledText {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: region.t.cardInviteBody
                    color: region.theme.onSurfaceMuted
                }
                CodeDisplay {
                    visible: cards.codes === "codes"
                    Layout.fillWidth: true
                    label: region.t.cardSessionCode
                    code: cards.sessionCode
                    codeObjectName: "invitationCode"
                }
                CodeDisplay {
                    visible: cards.codes === "codes"
                    Layout.fillWidth: true
                    label: region.t.cardPasscode
                    code: cards.passcode
                    compact: true
                    codeObjectName: "invitationPasscode"
                }
                // Until the codes arrive: that they are on their way, not two empty boxes.
                Row {
                    objectName: "invitationCodesPending"
                    visible: cards.codes === "pending"
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 10
                    Spinner {
                        width: 20
                        height: 20
                        anchors.verticalCenter: parent.verticalCenter
                        running: parent.visible
                        tint: region.theme.primary
                    }
                    StyledText {
                        anchors.verticalCenter: parent.verticalCenter
                        text: region.t.cardGettingCodes
                        wrapMode: Text.NoWrap
                        color: region.theme.onSurfaceMuted
                    }
                }
                KelvoButton {
                    objectName: "copyInvitation"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    kind: KelvoButton.Kind.Outlined
                    iconName: "copy"
                    text: region.t.cardCopyInvitation
                    // Without a code there is nothing to invite to.
                    enabled: cards.hasCode
                    onClicked: cards.copyInvitation()
                }
                KelvoButton {
                    objectName: "copyJoinLink"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    kind: KelvoButton.Kind.Outlined
                    iconName: "globe"
                    text: region.t.cardCopyJoinLink
                    enabled: cards.hasCode
                    onClicked: cards.copyJoinLink()
                }

                ColumnLayout {
                    objectName: "requestSection"
                    visible: cards.hasRequest
                    Layout.fillWidth: true
                    spacing: 12

                    KelvoDivider {
                        Layout.fillWidth: true
                    }
                    StyledText {
                        objectName: "requestLine"
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        text: cards.requestText
                        textStyle: region.theme.text.titleMedium
                    }
                    HelperIdentity {
                        Layout.fillWidth: true
                        verified: cards.requesterVerified
                        line: cards.requesterIdentity
                        arabic: region.arabic
                    }
                    SignalNotice {
                        Layout.fillWidth: true
                        text: cards.signalText
                        tone: cards.signalTone
                    }
                    // Made anew for each requester, so Decline takes the focus for each.
                    Repeater {
                        model: cards.answer !== null ? [cards.answer] : []
                        delegate: RequestAnswer {
                            required property RequestAnswerState modelData
                            Layout.fillWidth: true
                            state: modelData
                            busy: cards.answering
                        }
                        // The answer comes into view as it arrives: at the window's usual
                        // size it would sit below the fold.
                        onItemAdded: (index, item) => {
                            (item as RequestAnswer).focusDecline()
                            scroller.reveal(item)
                        }
                    }
                }
            }
        }
    }
}
