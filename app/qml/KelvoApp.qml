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
    readonly property bool signedOut: root.workspace.initialized && !root.workspace.signedIn
    readonly property bool onboarding: root.workspace.initialized && root.workspace.needsOnboarding

    LayoutMirroring.enabled: root.app.rightToLeft
    LayoutMirroring.childrenInherit: true

    // Views that are not handed a theme (the shared view kit) read the current one.
    Binding {
        target: KelvoStyle
        property: "theme"
        value: root.app.theme
    }

    Rectangle {
        anchors.fill: parent
        color: root.app.theme.background
        Behavior on color { ColorAnimation { duration: root.app.themeAnimationMs } }
    }

    AppLockGate {
        anchors.fill: parent
        workspace: root.workspace

        WorkspaceView {
            anchors.fill: parent
            visible: !root.onboarding
            workspace: root.workspace
            theme: root.app.theme
            font.family: "PlexArabic"
        }
        // Until the main shell has its pages: signed out, the sign-in panel under its title;
        // before the first start, the onboarding in its place.
        SignInRequired {
            objectName: "signInRequired"
            anchors.top: parent.verticalCenter
            anchors.topMargin: 32
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(parent.width - 32, 480)
            visible: root.signedOut
            workspace: root.workspace
            onSignIn: (registerStep) => signInScreens.screens.openAuthDialog(registerStep)
        }
        // qmllint disable unqualified
        Loader {
            anchors.fill: parent
            active: root.onboarding
            sourceComponent: OnboardingView {
                workspace: root.workspace
            }
        }
        // qmllint enable unqualified
    }

    // The AI Connect dialog, opened through its opener; the sign-in screens stay above it.
    AiConnectHost {
        anchors.fill: parent
        app: root.app
    }

    SignInScreens {
        id: signInScreens
        anchors.fill: parent
        app: root.app
    }
}
