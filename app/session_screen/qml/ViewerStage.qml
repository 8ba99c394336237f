import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Templates as T
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Session
import Kelvo.SessionScreen

// The viewer's stage: the remote screen below the band at the top, fitted or filled, with the
// input surface over it; the overlay layer for the stage's notices; the band's bar with the
// peer, the link, the control element, a place for the tools and End session.
Item {
    id: region

    required property SessionViewState screen
    required property RemoteSession session
    required property bool arabic

    readonly property kelvoTheme theme: KelvoStyle.theme
    // The bar stays dark in every theme: it floats over the remote screen.
    readonly property color barColour: "#0E1A2B"
    readonly property color barText: "#FFFFFF"
    readonly property color barMuted: "#A9B6C8"

    objectName: "viewerStage"

    // Whether `item` lies inside `ancestor` (itself included).
    function within(item: Item, ancestor: Item): bool {
        for (let i = item; i; i = i.parent)
            if (i === ancestor)
                return true
        return false
    }
    // Outside the phone layout the keys belong to the remote screen: the stage takes the focus
    // back whenever nothing of its own or of a dialog or menu over it holds it (a dialog closed,
    // the pressed control element was disabled) and when a control request is answered, so
    // typing right after the grant reaches the host and Escape is not taken for "go back".
    function takeKeysBack(answered: bool) {
        if (stage.phone || region.screen.keyboardOpen || !stage.desktopShown || !region.visible)
            return
        const holder = region.Window.activeFocusItem
        if (holder === stageInput)
            return
        if (holder && region.within(holder, T.Overlay.overlay))
            return
        if (!answered && holder && holder.enabled && region.within(holder, region))
            return
        stageInput.forceActiveFocus()
    }
    readonly property Item focusHolder: region.Window.activeFocusItem
    readonly property bool controlPending: stage.controlPending
    // After the focus change has settled (a closing pop-up hands the focus on in steps).
    onFocusHolderChanged: {
        focusSettled.running = false
        focusSettled.running = true
    }
    KitDelay {
        id: focusSettled
        interval: 0
        onTriggered: region.takeKeysBack(false)
    }
    onControlPendingChanged: if (!region.controlPending) region.takeKeysBack(true)

    StageViewState {
        id: stage
        screen: region.screen
        input: stageInput
        areaSize: Qt.size(region.width, region.height)
        phone: region.screen.phone
    }

    Rectangle {
        anchors.fill: parent
        color: "#07101D"
    }

    // The remote screen's area; what the viewport draws beyond its bounds is cut off.
    Item {
        id: screenArea
        objectName: "stageScreenArea"
        y: stage.screenTop
        width: region.width
        height: Math.max(0, region.height - stage.screenTop)
        visible: stage.desktopShown
        clip: true

        StageVideo {
            id: stageVideo
            objectName: "stageVideo"
            session: region.session
            x: stage.stageRect.x
            y: stage.stageRect.y
            width: stage.stageRect.width
            height: stage.stageRect.height
        }

        StageInput {
            id: stageInput
            objectName: "stageInput"
            anchors.fill: parent
            session: region.session
            aspect: stageVideo.aspect
            peerHorizontalScroll: region.session.peerHorizontalScroll
            peerScrollTarget: region.session.peerScrollTarget
            Accessible.role: Accessible.Graphic
            Accessible.name: stage.screenLabel
            // Keys go to the host from the start outside the phone layout.
            Component.onCompleted: if (!stage.phone) stageInput.forceActiveFocus()
        }
    }

    // What the session tells the viewer over the picture, and where it goes.
    SessionNoticesState {
        id: noticeState
        screen: region.screen
        drawing: stageInput.drawing
        areaSize: Qt.size(region.width, region.height)
    }

    // Over the remote screen while the host's screen cannot be shown; the notices and the bar
    // stay usable above it.
    PeerScreenCover {
        objectName: "peerScreenCover"
        anchors.fill: parent
        visible: noticeState.hasCover
        model: noticeState.cover
        column: noticeState.coverColumn
        arabic: region.arabic
        onDetails: noticeState.connectionDetailsRequested()
    }

    // The overlay: on the phone layout the control element at the bottom; the notice column
    // (at the top on the phone layout, else at the bottom).
    Item {
        id: overlay
        objectName: "stageOverlay"
        anchors.fill: parent
        // On the phone layout the notices stand at the top, where the bar still is until the
        // quick tools grip takes its place there: they lie over it, so that they can be read
        // and closed.
        z: stage.phone ? 1 : 0

        C.AbstractButton {
            id: phoneControl
            objectName: "phoneControl"
            visible: stage.phone && noticeState.controlButtonShown
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: noticeState.controlBottom
            height: 44
            leftPadding: 16
            rightPadding: 18
            text: stage.controlText
            enabled: stage.controlForm === "request" && stage.controlEnabled
            Accessible.role: Accessible.Button
            Accessible.name: stage.controlText
            onClicked: stage.requestControl()
            contentItem: Row {
                spacing: 8
                KelvoIcon {
                    name: "mouse"
                    size: 18
                    color: region.barText
                    anchors.verticalCenter: parent.verticalCenter
                }
                StyledText {
                    text: phoneControl.text
                    textStyle: region.theme.text.labelLarge
                    color: region.barText
                    wrapMode: Text.NoWrap
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            background: Rectangle {
                radius: height / 2
                color: phoneControl.enabled
                       ? (phoneControl.down ? Qt.darker(region.theme.scheme.primary, 1.15)
                                            : region.theme.scheme.primary)
                       : region.barColour
                FocusRing {
                    shown: phoneControl.visualFocus
                }
            }
        }

        StageNoticeColumn {
            objectName: "stageNotices"
            x: noticeState.noticesX
            y: noticeState.noticesAtTop ? noticeState.noticesTop
                                    : overlay.height - noticeState.noticesBottom - height
            width: noticeState.noticesWidth
            notices: noticeState
            arabic: region.arabic
        }
    }

    // The tools of the toolbar and their placement; the bar's decisions are C++ (ViewerTools).
    ViewerTools {
        id: tools
        screen: region.screen
        stage: stage
        input: stageInput
        windowWidth: region.width
        windowHeight: region.height
    }

    // The band: the toolbar (or, once it hid, its handle) 8 in from the start edge and 6 below
    // the band's top, 348 in from the end while the side panel is open; the toolbar is centred
    // there and scaled down as a whole when the room is narrower than it needs.
    Item {
        id: band
        objectName: "stageBand"
        width: region.width
        height: stage.bandHeight
        readonly property bool toolbarShown: region.screen.toolbar.shown

        Item {
            id: toolbarArea
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: tools.startInset
            anchors.rightMargin: tools.endInset
            y: tools.topInset
            height: tools.barHeight
        }

        Rectangle {
            id: bar
            objectName: "stageToolbar"
            readonly property real room: toolbarArea.width
            readonly property bool pointerOn: barHover.hovered && bar.visible
            height: toolbarArea.height
            width: barRow.implicitWidth + 2 * bar.pad
            readonly property real pad: Math.max(6, (bar.height - 44) / 2)
            anchors.horizontalCenter: toolbarArea.horizontalCenter
            y: toolbarArea.y
            radius: height / 2
            color: region.barColour
            scale: width > bar.room && width > 0 ? bar.room / width : 1
            transformOrigin: Item.Top
            // The cross-fade: the outgoing element takes no input and is hidden from assistive
            // technology while it fades.
            opacity: band.toolbarShown ? 1 : 0
            visible: opacity > 0
            Accessible.ignored: !band.toolbarShown
            Behavior on opacity {
                NumberAnimation { duration: 160 }
            }
            onPointerOnChanged: bar.pointerOn ? region.screen.toolbar.pointerEntered()
                                              : region.screen.toolbar.pointerLeft()

            HoverHandler {
                id: barHover
            }

            Row {
                id: barRow
                x: bar.pad
                anchors.verticalCenter: parent.verticalCenter
                height: 44
                spacing: 0
                enabled: band.toolbarShown

                Item { width: 4; height: 1 }

                // Who is on the other side and how the link is.
                Row {
                    id: connectionBlock
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8

                    HoverHandler {
                        id: connectionHover
                    }
                    KelvoToolTip {
                        text: stage.connectionTooltip
                        shown: connectionHover.hovered
                    }
                    Rectangle {
                        objectName: "connectionDot"
                        width: 9
                        height: 9
                        radius: 4.5
                        color: stage.connectionDot
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        StyledText {
                            objectName: "stagePeerName"
                            width: Math.min(implicitWidth, 150)
                            text: stage.peerLabel
                            textStyle: region.theme.text.labelLarge
                            color: region.barText
                            elide: Text.ElideRight
                            wrapMode: Text.NoWrap
                            maximumLineCount: 1
                        }
                        StyledText {
                            objectName: "connectionWord"
                            text: stage.connectionWord
                            textStyle: region.theme.text.labelMedium
                            color: region.barMuted
                            wrapMode: Text.NoWrap
                        }
                    }
                }

                Item { width: 10; height: 1 }

                StageControlElement {
                    stage: stage
                    anchors.verticalCenter: parent.verticalCenter
                    // The phone layout has its own at the bottom of the stage.
                    visible: !stage.phone
                }

                Item { width: 6; height: 1 }

                // The viewer's tools: the keyboard palette's place, paste, fit and pan, the
                // catalogue inline or in "More session tools", the pin.
                StageTools {
                    objectName: "stageTools"
                    anchors.verticalCenter: parent.verticalCenter
                    screen: region.screen
                    session: region.session
                    tools: tools
                }

                Item { width: 4; height: 1 }

                C.AbstractButton {
                    id: endButton
                    objectName: "stageEnd"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 44
                    height: 40
                    text: stage.endLabel
                    enabled: !region.screen.ending
                    opacity: enabled ? 1 : 0.5
                    Accessible.role: Accessible.Button
                    Accessible.name: stage.endLabel
                    onClicked: region.screen.endOrCloseNow()

                    contentItem: Item {
                        KelvoIcon {
                            anchors.centerIn: parent
                            name: "callEnd"
                            size: 20
                            color: "#FFFFFF"
                        }
                    }
                    background: Rectangle {
                        radius: height / 2
                        color: endButton.down ? Qt.darker("#D93349", 1.15) : "#D93349"
                        FocusRing {
                            shown: endButton.visualFocus
                        }
                    }
                    KelvoToolTip {
                        text: stage.endLabel
                        shown: endButton.hovered || endButton.visualFocus
                    }
                }
            }
        }

        // The handle while the toolbar is hidden: "Show toolbar", the control element while
        // control is off, the link's pill on a fair or poor link.
        Row {
            id: handle
            objectName: "stageToolbarHandle"
            readonly property bool pointerOn: handleHover.hovered && handle.visible
            anchors.left: toolbarArea.left
            y: toolbarArea.y
            height: toolbarArea.height
            spacing: 8
            opacity: band.toolbarShown ? 0 : 1
            visible: opacity > 0
            enabled: !band.toolbarShown
            Accessible.ignored: band.toolbarShown
            Behavior on opacity {
                NumberAnimation { duration: 160 }
            }
            onPointerOnChanged: handle.pointerOn ? region.screen.toolbar.pointerEntered()
                                                 : region.screen.toolbar.pointerLeft()

            HoverHandler {
                id: handleHover
            }

            C.AbstractButton {
                id: showButton
                objectName: "showToolbar"
                anchors.verticalCenter: parent.verticalCenter
                width: 56
                height: 32
                text: L10n.of(region.arabic).toolbarShow
                // A click leaves the keys with the remote screen.
                focusPolicy: Qt.TabFocus
                Accessible.role: Accessible.Button
                Accessible.name: showButton.text
                onClicked: region.screen.toolbar.reveal()
                contentItem: Item {
                    KelvoIcon {
                        anchors.centerIn: parent
                        name: "expandMore"
                        size: 20
                        color: region.barText
                    }
                }
                background: Rectangle {
                    radius: height / 2
                    color: showButton.down ? Qt.lighter(region.barColour, 1.4) : region.barColour
                    border.width: 1
                    border.color: Qt.rgba(1, 1, 1, 0.18)
                    FocusRing {
                        shown: showButton.visualFocus
                    }
                }
                KelvoToolTip {
                    text: showButton.text
                    shown: showButton.hovered || showButton.visualFocus
                }
            }

            StageControlElement {
                objectName: "handleControl"
                visible: tools.handleControl && !stage.phone
                stage: stage
                anchors.verticalCenter: parent.verticalCenter
            }

            Rectangle {
                objectName: "handleLink"
                visible: tools.handleLink
                anchors.verticalCenter: parent.verticalCenter
                width: linkRow.implicitWidth + 24
                height: 32
                radius: height / 2
                color: region.barColour
                Row {
                    id: linkRow
                    anchors.centerIn: parent
                    spacing: 8
                    Rectangle {
                        width: 9
                        height: 9
                        radius: 4.5
                        color: stage.connectionDot
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    StyledText {
                        text: stage.connectionWord
                        textStyle: region.theme.text.labelMedium
                        color: region.barText
                        wrapMode: Text.NoWrap
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
            }
        }
    }

    // The chat and files panel over everything else while it is open.
    SidePanel {
        visible: region.screen.sidePanelOpen
        screen: region.screen
        session: region.session
        arabic: region.arabic
    }
}
