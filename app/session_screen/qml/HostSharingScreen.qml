pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Session
import Kelvo.SessionScreen

// What the host sees while its screen is shared: in one scrolling column at most 640 wide, the
// requests waiting for an answer (HostControlRequestCard, HostDisplayRequestCard), the status
// card (SharingStatusCard), the host tools' place and the preview with the viewer's marks
// (SharedPreview), with the viewer's file offers under the requests; the chat and files panel
// stands beside the column from 900 wide, below it in a card 380 high under that.
Item {
    id: region

    required property SessionViewState screen
    required property RemoteSession session
    required property bool arabic

    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property AppLocalizations t: L10n.of(region.arabic)
    readonly property bool wide: region.width >= 900
    readonly property real sideWidth: 340

    objectName: "hostSharingScreen"

    HostSharingState {
        id: sharingState
        screen: region.screen
        session: region.session
    }
    SessionPanelState {
        id: offersState
        screen: region.screen
        session: region.session
    }
    HostShareState {
        id: shareState
        screen: region.screen
        session: region.session
    }
    ShareDialogs {
        share: shareState
        arabic: region.arabic
    }

    // The request cards stand at the top of the column: scrolling to the top shows them.
    function showRequests() {
        (scroll.contentItem as Flickable).contentY = 0
    }

    C.ScrollView {
        id: scroll
        objectName: "hostSharingScroll"
        x: region.wide && region.arabic ? region.sideWidth : 0
        width: region.wide ? region.width - region.sideWidth : region.width
        height: region.height
        contentWidth: availableWidth
        contentHeight: column.implicitHeight + 48

        ColumnLayout {
            id: column
            width: Math.min(640, scroll.availableWidth - 48)
            x: (scroll.availableWidth - width) / 2
            y: 24
            spacing: 16

            HostControlRequestCard {
                Layout.fillWidth: true
                sharing: sharingState
                session: region.session
                arabic: region.arabic
                // A request comes into view as it arrives, wherever the host had scrolled to.
                onVisibleChanged: if (visible) region.showRequests()
            }
            HostDisplayRequestCard {
                Layout.fillWidth: true
                sharing: sharingState
                session: region.session
                arabic: region.arabic
                onVisibleChanged: if (visible) region.showRequests()
            }
            // The files the viewer offers, each in a card of its own.
            Repeater {
                model: offersState.offers
                delegate: Pane {
                    id: offerPane
                    required property int index
                    required property var modelData
                    objectName: "hostFileOffer" + offerPane.index
                    Layout.fillWidth: true
                    implicitHeight: offerBody.implicitHeight + 2 * offerPane.padding

                    FileOfferBody {
                        id: offerBody
                        width: parent.width
                        panel: offersState
                        offer: offerPane.modelData
                        arabic: region.arabic
                    }
                }
            }
            SharingStatusCard {
                Layout.fillWidth: true
                sharing: sharingState
                session: region.session
                arabic: region.arabic
            }

            // The call card while a call is placed or on, then the host tools' card.
            Item {
                objectName: "hostToolsPlace"
                Layout.fillWidth: true
                implicitHeight: hostTools.implicitHeight

                HostToolsCard {
                    id: hostTools
                    width: parent.width
                    screen: region.screen
                    session: region.session
                    share: shareState
                    arabic: region.arabic
                }
            }

            SharedPreview {
                Layout.fillWidth: true
                sharing: sharingState
                session: region.session
                arabic: region.arabic
            }

            // Under 900 the side panel comes below the column.
            Pane {
                objectName: "sidePanelBelow"
                visible: !region.wide
                Layout.fillWidth: true
                implicitHeight: 380
                padding: 0
                clip: true

                // Inside the card's border.
                Collaboration {
                    x: 1
                    y: 1
                    width: parent.width - 2
                    height: parent.height - 2
                    screen: region.screen
                    session: region.session
                    arabic: region.arabic
                    divider: false
                    radius: KelvoStyle.theme.cardRadius - 1
                }
            }
        }
    }

    // From 900 the side panel stands beside the column, full height.
    Item {
        objectName: "sidePanelBeside"
        visible: region.wide
        x: region.arabic ? 0 : region.width - region.sideWidth
        width: region.sideWidth
        height: region.height

        Collaboration {
            anchors.fill: parent
            screen: region.screen
            session: region.session
            arabic: region.arabic
        }
    }
}
