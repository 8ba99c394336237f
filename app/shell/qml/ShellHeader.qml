import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Shell

// The header across the page area: at its start the team name (with the rail) or the brand;
// at its end the language button, the theme switch (unless narrow) and "Sign in" or the account
// menu. A line runs under it.
Rectangle {
    id: header

    required property WorkspaceViewModel shell
    required property Workspace workspace
    required property shellLayout frame
    readonly property AppLocalizations t: KitRules.l10n(header.workspace.arabic)
    readonly property kelvoTheme theme: KelvoStyle.theme

    implicitHeight: 64
    color: header.theme.surface

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: header.theme.border
    }

    Item {
        id: start
        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.right: end.left
        anchors.rightMargin: 12
        height: parent.height

        KelvoButton {
            objectName: "shellTeamName"
            visible: header.frame.rail && header.shell.teamName !== "" && header.shell.hasWorkspaceList
            kind: KelvoButton.Kind.Text
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, start.width)
            text: header.shell.teamName
            enabled: header.shell.teamButtonEnabled
            onClicked: header.shell.showWorkspaces()
        }
        StyledText {
            objectName: "shellTeamLabel"
            visible: header.frame.rail && header.shell.teamName !== "" && !header.shell.hasWorkspaceList
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, start.width)
            text: header.shell.teamName
            textStyle: header.theme.text.titleMedium
            elide: Text.ElideRight
            wrapMode: Text.NoWrap
            maximumLineCount: 1
        }
        Brand {
            objectName: "headerBrand"
            visible: !header.frame.rail
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            compact: header.frame.narrow
        }
    }

    Row {
        id: end
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8

        LanguageButton {
            objectName: "shellLanguage"
            anchors.verticalCenter: parent.verticalCenter
            arabic: header.workspace.arabic
            onClicked: header.shell.switchLanguage()
        }
        KelvoButton {
            id: themeButton
            objectName: "shellTheme"
            visible: !header.frame.narrow
            anchors.verticalCenter: parent.verticalCenter
            kind: KelvoButton.Kind.Text
            iconName: header.theme.dark ? "lightMode" : "darkMode"
            text: ""
            Accessible.name: header.t.shellSwitchTheme
            onClicked: header.shell.switchTheme()
            KelvoToolTip {
                text: header.t.shellSwitchTheme
                shown: themeButton.hovered || themeButton.visualFocus
            }
        }
        KelvoButton {
            objectName: "shellSignIn"
            visible: !header.workspace.signedIn
            anchors.verticalCenter: parent.verticalCenter
            kind: KelvoButton.Kind.Outlined
            text: header.t.signIn
            leftPadding: header.frame.narrow ? 10 : 18
            rightPadding: header.frame.narrow ? 10 : 18
            enabled: !header.workspace.busy
            onClicked: header.shell.openAuthDialog(false)
        }
        C.AbstractButton {
            id: account
            objectName: "shellAccount"
            visible: header.workspace.signedIn
            anchors.verticalCenter: parent.verticalCenter
            implicitHeight: 44
            implicitWidth: account.implicitContentWidth + 12
            Accessible.name: header.t.shellYourAccount
            onClicked: menu.openBelow(account)
            KelvoToolTip {
                text: header.t.shellYourAccount
                shown: account.hovered || account.visualFocus
            }
            contentItem: Row {
                spacing: 8
                leftPadding: 6
                LayoutMirroring.enabled: account.mirrored
                Avatar {
                    anchors.verticalCenter: parent.verticalCenter
                    name: header.shell.userName
                    radius_: 18
                }
                StyledText {
                    visible: header.frame.nameBesideAvatar
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, 140)
                    text: header.shell.userName
                    elide: Text.ElideRight
                    wrapMode: Text.NoWrap
                    maximumLineCount: 1
                }
                KelvoIcon {
                    visible: header.frame.nameBesideAvatar
                    anchors.verticalCenter: parent.verticalCenter
                    name: "expandMore"
                    size: 20
                    color: header.theme.onSurface
                }
            }
            background: Rectangle {
                radius: header.theme.controlRadius
                color: account.hovered ? header.theme.hoverOverlay : "transparent"
                border.width: account.visualFocus ? header.theme.focusRingWidth : 0
                border.color: KelvoStyle.colors.focus
            }
            KelvoMenu {
                id: menu
                KelvoMenuItem {
                    objectName: "accountEmail"
                    text: "\u2066" + header.shell.userEmail + "\u2069"
                    enabled: false
                }
                KelvoMenuItem {
                    objectName: "accountWorkspaces"
                    visible: header.shell.workspaceId !== "" && header.shell.hasWorkspaceList
                    height: visible ? implicitHeight : 0
                    text: header.t.shellWorkspaces
                    onTriggered: header.shell.accountMenu("workspaces")
                }
                KelvoMenuItem {
                    objectName: "accountSignOut"
                    text: header.t.signOut
                    onTriggered: header.shell.accountMenu("logout")
                }
            }
        }
    }
}
