import QtQuick
import Kelvo.Core
import Kelvo.Kit

// Signed out: the lock mark in a pane and a "Sign in" button.
StateLayout {
    id: signInView

    // The texts follow the workspace's language; without one, the direction of the screen.
    property Workspace workspace: null
    readonly property bool arabic: signInView.workspace ? signInView.workspace.arabic
                                                    : signInView.LayoutMirroring.enabled
    // With register = false, so the sign-in dialog opens on its sign-in step.
    signal signIn(bool register)

    readonly property AppLocalizations l10n: KitRules.l10n(signInView.arabic)

    inPane: true
    tone: KelvoTone.Info
    iconName: "lock"
    title: signInView.l10n.signInRequiredTitle
    message: signInView.l10n.signInRequiredMessage
    actionText: signInView.l10n.signIn
    actionFilled: true
    onActionClicked: signInView.signIn(false)
}
