import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Session
import Kelvo.SessionScreen

// The session screen: the host preview or the viewer's stage fill it, else the frame: the header
// (brand, the peer's name or "Support session", the status with the time since the connection,
// End session or Close), the banner column and the body the state picks. The main shell gives the
// inputs through `state`. Each region is a file of its own (README: "Regions").
Item {
    id: view

    property RemoteSession session: null
    property bool arabic: false
    property int viewKey: 0
    readonly property SessionViewState state: viewState
    readonly property kelvoTheme theme: KelvoStyle.theme

    objectName: "sessionView"
    LayoutMirroring.enabled: view.arabic
    LayoutMirroring.childrenInherit: true

    SessionViewState {
        id: viewState
        session: view.session
        arabic: view.arabic
        key: view.viewKey
        window: view.Window.window
    }

    // The frame's banners.
    SessionNoticesState {
        id: sessionNotices
        screen: viewState
    }

    // The screen goes before its window does: input is let go of, the timers stop.
    Component.onDestruction: viewState.screenGoing()

    Rectangle {
        id: header
        objectName: "sessionHeader"
        visible: viewState.region !== "stage"
        width: view.width
        height: 64
        color: view.theme.surface

        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: view.theme.border
        }
        Brand {
            id: brand
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            compact: true
        }
        Column {
            anchors.left: brand.right
            anchors.leftMargin: 12
            anchors.right: endButton.visible ? endButton.left : parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            StyledText {
                objectName: "sessionTitle"
                width: parent.width
                text: viewState.title
                textStyle: view.theme.text.titleMedium
                elide: Text.ElideRight
                wrapMode: Text.NoWrap
                maximumLineCount: 1
            }
            SessionElapsed {
                objectName: "sessionStatus"
                width: parent.width
                label: viewState.statusLine
                since: viewState.connectedSince
                textStyle: view.theme.text.bodySmall
                color: view.theme.onSurfaceMuted
            }
        }
        KelvoButton {
            id: endButton
            objectName: viewState.terminal ? "sessionClose" : "sessionEnd"
            // Read by tests and assistive technology: "terminal" once the session has ended.
            property bool terminal: viewState.terminal
            visible: viewState.showEndButton
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            implicitHeight: Math.max(44, implicitContentHeight + topPadding + bottomPadding)
            destructive: true
            iconName: viewState.terminal ? "close" : "callEnd"
            text: viewState.endLabel
            enabled: !viewState.ending
            onClicked: viewState.endOrCloseNow()
        }
    }

    Component { id: hostPreviewRegion; HostPreview {} }
    Component { id: stageRegion; ViewerStage {} }
    Component { id: endSummaryRegion; EndSummary {} }
    Component { id: viewerWaitingRegion; ViewerWaitingCard {} }
    Component { id: consentRegion; ConsentScreen {} }
    Component { id: invitationRegion; InvitationCard {} }
    Component { id: chooseRegion; ChooseScreen {} }
    Component { id: hostSharingRegion; HostSharingScreen {} }

    // "Connection details", over whichever region asked for them.
    ConnectionDetailsDialog {
        screen: viewState
        arabic: view.arabic
    }

    // The stage takes the whole screen; the host preview sits under the header.
    RegionHost {
        objectName: "sessionWholeRegion"
        visible: component !== null
        y: viewState.region === "stage" ? 0 : header.height
        width: view.width
        height: view.height - y
        screen: viewState
        session: view.session
        arabic: view.arabic
        component: viewState.region === "stage" ? stageRegion
                 : viewState.region === "hostPreview" ? hostPreviewRegion : null
    }

    Item {
        id: bodySlot
        objectName: "sessionBody"
        visible: viewState.region === "frame"
        anchors.top: header.bottom
        anchors.bottom: parent.bottom
        width: view.width

        // The banners, top to bottom, each on its own condition; the body takes what is left.
        SessionBannerColumn {
            id: banners
            objectName: "sessionBanners"
            width: parent.width
            notices: sessionNotices
            shown: viewState.region === "frame"
        }
        RegionHost {
            objectName: "sessionBodyRegion"
            anchors.top: banners.bottom
            anchors.bottom: parent.bottom
            width: parent.width
            screen: viewState
            session: view.session
            arabic: view.arabic
            component: {
                switch (viewState.body) {
                case "endSummary": return endSummaryRegion
                case "viewerWaiting": return viewerWaitingRegion
                case "consent": return consentRegion
                case "invitation": return invitationRegion
                case "choose": return chooseRegion
                case "hostSharing": return hostSharingRegion
                }
                return null
            }
        }
    }

    // The choosers' question (`pickOption`), over the stage and the frame alike.
    OptionDialog {
        question: viewState.picker
        arabic: view.arabic
    }

    // The screen's short notice (`notice`, an action's failure) at the bottom of the window.
    Rectangle {
        objectName: "sessionNotice"
        visible: viewState.notices.shown
        z: 10
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(560, view.width - 32)
        height: Math.max(noticeText.implicitHeight, noticeAction.visible ? noticeAction.height : 0) + 28
        radius: view.theme.controlRadius
        color: view.theme.noticeBackground

        StyledText {
            id: noticeText
            objectName: "sessionNoticeText"
            x: 16
            width: parent.width - 32 - (noticeAction.visible ? noticeAction.width + 12 : 0)
            anchors.verticalCenter: parent.verticalCenter
            text: viewState.notices.text
            color: view.theme.noticeText
        }
        // A notice with an action ("Paste on computer") stays until it is used or closed.
        KelvoButton {
            id: noticeAction
            objectName: "sessionNoticeAction"
            visible: viewState.notices.actionLabel !== ""
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: viewState.notices.actionLabel
            onClicked: viewState.notices.runAction()
        }
    }
}
