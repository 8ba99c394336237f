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

    // The stage's notices and the cover of an unavailable screen go here.
    Item {
        objectName: "stageOverlay"
        anchors.fill: parent
    }

    // The band: the bar 6 below its top, 8 in from each side, scaled down as a whole when the
    // window is narrower than the bar needs.
    Item {
        id: band
        objectName: "stageBand"
        width: region.width
        height: stage.bandHeight

        Rectangle {
            id: bar
            readonly property real room: band.width - 16
            height: Math.max(0, band.height - 6)
            width: barRow.implicitWidth + 2 * bar.pad
            readonly property real pad: Math.max(6, (bar.height - 44) / 2)
            x: (band.width - width) / 2
            y: 6
            radius: height / 2
            color: region.barColour
            scale: width > bar.room && width > 0 ? bar.room / width : 1
            transformOrigin: Item.Top

            Row {
                id: barRow
                x: bar.pad
                anchors.verticalCenter: parent.verticalCenter
                height: 44
                spacing: 0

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

                // The control element: view only, control on or paused, or the request.
                C.AbstractButton {
                    id: controlElement
                    objectName: "requestControl"
                    readonly property string form: stage.controlForm
                    readonly property bool request: form === "request"
                    // The pressable request sits on the theme's filled colour; the pills and the
                    // disabled request on the dark bar take white.
                    readonly property color label: request && stage.controlEnabled
                                                   ? region.theme.scheme.onPrimary : region.barText
                    property string elapsed: stage.elapsedText()
                    anchors.verticalCenter: parent.verticalCenter
                    height: 40
                    leftPadding: 14
                    rightPadding: 16
                    text: form === "viewOnly" && elapsed !== ""
                          ? stage.controlText + " · " + elapsed : stage.controlText
                    enabled: request && stage.controlEnabled
                    focusPolicy: request ? Qt.StrongFocus : Qt.NoFocus
                    Accessible.role: request ? Accessible.Button : Accessible.StaticText
                    Accessible.name: stage.controlText
                    onClicked: stage.requestControl()

                    Timer {
                        interval: 1000
                        repeat: true
                        running: controlElement.form === "viewOnly"
                        onTriggered: controlElement.elapsed = stage.elapsedText()
                    }

                    contentItem: Row {
                        spacing: 8
                        KelvoIcon {
                            name: "mouse"
                            size: 18
                            visible: controlElement.form !== "viewOnly"
                            color: controlElement.label
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        StyledText {
                            text: controlElement.text
                            textStyle: region.theme.text.labelLarge
                            color: controlElement.label
                            wrapMode: Text.NoWrap
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                    background: Rectangle {
                        radius: controlElement.request ? region.theme.controlRadius : height / 2
                        color: controlElement.request && stage.controlEnabled
                               ? (controlElement.down ? Qt.darker(region.theme.scheme.primary, 1.15)
                                                      : region.theme.scheme.primary)
                               : stage.controlBackground
                        // "Control paused" has the bar's own colour; its edge keeps it a pill.
                        border.width: !controlElement.request
                                      && Qt.colorEqual(stage.controlBackground, region.barColour) ? 1 : 0
                        border.color: region.barMuted
                        FocusRing {
                            shown: controlElement.visualFocus
                        }
                    }
                }

                Item { width: 6; height: 1 }

                // The viewer's tools come here.
                Row {
                    objectName: "stageTools"
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4

                    PanelToggle {
                        screen: region.screen
                        session: region.session
                        arabic: region.arabic
                    }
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
    }

    // The chat and files panel over everything else while it is open.
    SidePanel {
        visible: region.screen.sidePanelOpen
        screen: region.screen
        session: region.session
        arabic: region.arabic
    }
}
