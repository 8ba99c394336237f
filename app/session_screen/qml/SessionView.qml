import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Session
import Kelvo.SessionScreen

// The session screen's frame: the header (brand, the peer's name or "Support session", the
// status with the time since the connection, End session or Close) over the body. The body's
// regions come as children (`body`); the main shell gives the inputs through `state`.
Item {
    id: view

    property RemoteSession session: null
    property bool arabic: false
    property int viewKey: 0
    default property alias body: bodySlot.data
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
    }

    Rectangle {
        id: header
        objectName: "sessionHeader"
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
                // One line each: the type scale's leading would push the pair off centre.
                lineHeight: 1
                width: parent.width
                text: viewState.title
                textStyle: view.theme.text.titleMedium
                elide: Text.ElideRight
                wrapMode: Text.NoWrap
                maximumLineCount: 1
            }
            StyledText {
                objectName: "sessionStatus"
                lineHeight: 1
                width: parent.width
                text: viewState.statusLine
                textStyle: view.theme.text.bodySmall
                color: view.theme.onSurfaceMuted
                elide: Text.ElideRight
                wrapMode: Text.NoWrap
                maximumLineCount: 1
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

    Item {
        id: bodySlot
        objectName: "sessionBody"
        anchors.top: header.bottom
        anchors.bottom: parent.bottom
        width: view.width
    }
}
