import QtQuick
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Session
import Kelvo.SessionScreen

// The viewer's card before the stage: A, the support code to give the customer (QR code, code,
// expiry, copy buttons); B, the security code to read out once approved; C, what it waits for.
Item {
    id: region

    required property SessionViewState screen
    required property RemoteSession session
    required property bool arabic
    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property AppLocalizations t: KitRules.l10n(region.arabic)

    objectName: "viewerWaiting"

    StartCards {
        id: cards
        screen: region.screen
        session: region.session
        arabic: region.arabic
    }

    Centered {
        visible: cards.view !== "C"
        anchors.fill: parent

        Pane {
            id: card
            width: parent.width
            height: (cards.view === "A" ? viewA.implicitHeight : viewB.implicitHeight) + 2 * padding
            padding: 28

            ColumnLayout {
                id: viewA
                objectName: "waitingViewA"
                visible: cards.view === "A"
                width: card.width - 2 * card.padding
                spacing: 16

                StyledText {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: region.t.cardShareThisCode
                    textStyle: region.theme.text.headlineSmall
                }
                StyledText {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: region.t.cardShareThisCodeBody
                    color: region.theme.onSurfaceMuted
                }
                SupportQrCode {
                    objectName: "supportQr"
                    Layout.alignment: Qt.AlignHCenter
                    size: 188
                    data: cards.supportLinkText
                    semanticsLabel: region.t.cardQrLabel
                }
                CodeDisplay {
                    Layout.fillWidth: true
                    label: region.t.cardSupportCode
                    code: cards.supportCode
                    codeObjectName: "supportCode"
                }
                StyledText {
                    objectName: "codeExpiry"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: cards.expiry
                    textStyle: region.theme.text.bodySmall
                    color: region.theme.onSurfaceMuted
                }
                KelvoButton {
                    objectName: "copySupportCode"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    iconName: "copy"
                    text: region.t.cardCopyCode
                    onClicked: cards.copyCode()
                }
                KelvoButton {
                    objectName: "copySupportLink"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    kind: KelvoButton.Kind.Outlined
                    iconName: "globe"
                    text: region.t.cardCopyLink
                    onClicked: cards.copyLink()
                }
                Row {
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 10
                    Spinner {
                        width: 20
                        height: 20
                        anchors.verticalCenter: parent.verticalCenter
                        running: viewA.visible
                        tint: region.theme.primary
                    }
                    StyledText {
                        anchors.verticalCenter: parent.verticalCenter
                        text: region.t.cardWaitingForEntry
                        wrapMode: Text.NoWrap
                        color: region.theme.onSurfaceMuted
                    }
                }
            }

            ColumnLayout {
                id: viewB
                objectName: "waitingViewB"
                visible: cards.view === "B"
                width: card.width - 2 * card.padding
                spacing: 20

                StyledText {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: cards.readCodeTitle
                    textStyle: region.theme.text.titleLarge
                }
                SecurityCodeBig {
                    objectName: "securityCode"
                    Layout.fillWidth: true
                    code: cards.securityCode
                    arabic: region.arabic
                }
                StyledText {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: region.t.cardReadCodeBody
                    color: region.theme.onSurfaceMuted
                }
            }
        }
    }

    Centered {
        visible: cards.view === "C"
        anchors.fill: parent
        maxWidth: 460

        ColumnLayout {
            id: viewC
            objectName: "waitingViewC"
            width: parent.width
            spacing: 16

            Spinner {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 44
                Layout.preferredHeight: 44
                running: viewC.visible
                tint: region.theme.primary
            }
            StyledText {
                objectName: "waitingLine"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: cards.waitingText
                textStyle: region.theme.text.titleLarge
            }
            StyledText {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: region.t.cardKeepWindowOpen
                color: region.theme.onSurfaceMuted
            }
        }
    }
}
