import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Shell

// The linter of Qt 6.4 does not resolve ids inside delegates and inline Components.
// qmllint disable unqualified

// The page frame: the rail (from 740 wide) or the bottom bar, the header, the progress strip,
// the banners and the page of the page index.
Item {
    id: frameRoot

    required property WorkspaceViewModel shell
    required property Workspace workspace
    required property shellLayout frame
    readonly property AppLocalizations t: KitRules.l10n(frameRoot.workspace.arabic)
    readonly property kelvoTheme theme: KelvoStyle.theme

    ShellRail {
        id: rail
        objectName: "shellRail"
        visible: frameRoot.frame.rail
        width: frameRoot.frame.railWidth
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        extended: frameRoot.frame.extended
        showMakerMark: frameRoot.frame.makerMark
        model: frameRoot.shell.navigation
        currentPage: frameRoot.shell.pageIndex
        onActivated: (page) => frameRoot.shell.pageIndex = page
    }
    Rectangle {
        // With high contrast a line parts the rail from the page.
        visible: rail.visible && frameRoot.theme.highContrast
        width: 1
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.left: rail.right
        color: frameRoot.theme.border
    }

    Item {
        id: area
        anchors.top: parent.top
        anchors.bottom: bottomBar.visible ? bottomBar.top : parent.bottom
        anchors.left: rail.visible ? rail.right : parent.left
        anchors.right: parent.right

        ShellHeader {
            id: header
            width: area.width
            shell: frameRoot.shell
            workspace: frameRoot.workspace
            frame: frameRoot.frame
        }
        Item {
            id: progress
            anchors.top: header.bottom
            width: area.width
            height: 3
            KelvoProgressBar {
                objectName: "shellProgress"
                anchors.fill: parent
                visible: frameRoot.workspace.busy
            }
        }
        Column {
            id: banners
            anchors.top: progress.bottom
            width: area.width
            padding: 0

            InlineNotice {
                objectName: "startupBanner"
                visible: frameRoot.shell.startupBanner !== ""
                width: parent.width
                error: true
                message: frameRoot.shell.startupBanner
                Accessible.role: Accessible.AlertMessage
                action: Component {
                    KelvoButton {
                        kind: KelvoButton.Kind.Text
                        text: frameRoot.t.shellDismiss
                        onClicked: frameRoot.shell.dismissStartupError()
                    }
                }
            }
            InlineNotice {
                objectName: "twoStepBanner"
                visible: frameRoot.shell.twoStepBanner !== ""
                width: parent.width
                tone: KelvoTone.Warning
                message: frameRoot.shell.twoStepBanner
                action: Component {
                  Row {
                    spacing: 8
                    KelvoButton {
                        kind: KelvoButton.Kind.Text
                        text: frameRoot.t.shellLater
                        onClicked: frameRoot.shell.later()
                    }
                    KelvoButton {
                        text: frameRoot.t.shellSetItUp
                        onClicked: frameRoot.shell.setUpTwoStep()
                    }
                  }
                }
            }
            InlineNotice {
                objectName: "openSessionBanner"
                visible: frameRoot.shell.openSessionBanner !== ""
                width: parent.width
                tone: KelvoTone.Info
                message: frameRoot.shell.openSessionBanner
                action: Component {
                  Row {
                    spacing: 8
                    KelvoButton {
                        objectName: "openSessionEnd"
                        kind: KelvoButton.Kind.Text
                        text: frameRoot.t.endSession
                        enabled: !frameRoot.workspace.busy
                        onClicked: frameRoot.shell.endOpenSession()
                    }
                    KelvoButton {
                        objectName: "openSessionReconnect"
                        visible: frameRoot.shell.openSessionCanReconnect
                        text: frameRoot.t.shellReconnect
                        enabled: !frameRoot.workspace.busy
                        onClicked: frameRoot.shell.reconnectOpenSession()
                    }
                  }
                }
            }
        }

        // The page, made anew whenever the page index, the workspace or the user changes.
        Repeater {
            model: [frameRoot.shell.shownPage + ":" + frameRoot.shell.workspaceId + ":"
                    + (frameRoot.workspace.user ? frameRoot.workspace.user.id : "")]
            delegate: Loader {
                required property string modelData
                x: 0
                y: banners.y + banners.height
                width: area.width
                height: area.height - y
                Component.onCompleted: {
                    if (frameRoot.shell.shownPage === 0)
                        sourceComponent = home
                    else
                        setSource(frameRoot.shell.pageComponent,
                                  { workspace: frameRoot.workspace, shell: frameRoot.shell })
                }
            }
        }
        Component {
            id: home
            HomePage {
                shell: frameRoot.shell
                workspace: frameRoot.workspace
            }
        }
    }

    C.ToolBar {
        id: bottomBar
        visible: !frameRoot.frame.rail
        anchors.bottom: parent.bottom
        width: parent.width
        padding: 0
        background: null
        NavigationBar {
            objectName: "shellBottomBar"
            width: parent.width
            model: frameRoot.shell.navigation
            currentIndex: frameRoot.shell.navigationPosition
            onActivated: (position) => frameRoot.shell.pageIndex = frameRoot.shell.navigation[position].index
        }
    }
}
