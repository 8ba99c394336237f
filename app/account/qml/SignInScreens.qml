import QtQuick
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Account

// The host of the sign-in screens over the window: whichever of them the screens' state has
// open is shown here.
Item {
    id: host

    required property KelvoAppState app
    readonly property AccountScreens screens: screens

    AccountScreens {
        id: screens
        app: host.app
    }

    // The linter of this Qt does not resolve ids inside inline components.
    // qmllint disable unqualified
    Loader {
        active: screens.authDialog !== null
        sourceComponent: AuthDialog {
            parent: host
            model: screens.authDialog
            workspace: host.app.workspace
        }
    }
    Loader {
        active: screens.authDialog !== null && screens.authDialog.enrollment !== null
        sourceComponent: AuthenticatorView {
            parent: host
            model: screens.authDialog.enrollment
            workspace: host.app.workspace
        }
    }
    Loader {
        active: screens.twoStep !== null
        sourceComponent: AuthenticatorView {
            parent: host
            model: screens.twoStep
            workspace: host.app.workspace
        }
    }
    Loader {
        active: screens.apiTokens !== null
        sourceComponent: ApiTokensDialog {
            parent: host
            model: screens.apiTokens
        }
    }
    Loader {
        active: screens.stepUp !== null
        sourceComponent: StepUpDialog {
            parent: host
            model: screens.stepUp
        }
    }
    // qmllint enable unqualified
}
