import QtQuick
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Shell
import Kelvo.Account
import Kelvo.Network

// The root view: the application frame around the main shell. Direction and theme follow the
// root state, which rebuilds on every workspace notification.
Item {
    id: root

    required property KelvoAppState app
    readonly property Workspace workspace: root.app.workspace

    LayoutMirroring.enabled: root.app.rightToLeft
    LayoutMirroring.childrenInherit: true

    // Views that are not handed a theme (the shared view kit) read the current one.
    Binding {
        target: KelvoStyle
        property: "theme"
        value: root.app.theme
    }

    Rectangle {
        objectName: "rootBackground"
        anchors.fill: parent
        color: root.app.theme.background
        Behavior on color { ColorAnimation { duration: root.app.themeAnimationMs } }
    }

    AppLockGate {
        anchors.fill: parent
        workspace: root.workspace

        WorkspaceView {
            anchors.fill: parent
            app: root.app
            accountScreens: signInScreens.screens
            aiConnectScreens: aiConnectHost.screens
        }
    }

    // The AI Connect dialog, opened through its opener; the sign-in screens stay above it.
    AiConnectHost {
        id: aiConnectHost
        anchors.fill: parent
        app: root.app
    }

    SignInScreens {
        id: signInScreens
        anchors.fill: parent
        app: root.app
    }
}
