import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Account
import Kelvo.Session
import Kelvo.SessionScreen
import Kelvo.Shell

// The linter of Qt 6.4 does not resolve ids inside delegates and inline Components.
// qmllint disable unqualified

// The main shell: what fills the window (loading, onboarding, the session screen or the pages
// in their frame), the notices and the questions of the shell. Every decision is the view
// model's; this file lays it out.
FocusScope {
    id: shell

    required property KelvoAppState app
    // The screens whose dialogs the tools palette opens (AI Connect, access tokens), given by the
    // root view.
    property QtObject accountScreens: null
    property QtObject aiConnectScreens: null
    readonly property Workspace workspace: shell.app.workspace
    readonly property kelvoTheme theme: shell.app.theme
    readonly property WorkspaceViewModel model: vm
    readonly property shellLayout frame: ShellRules.layout(shell.width, shell.height)
    readonly property AppLocalizations t: KitRules.l10n(shell.workspace.arabic)

    objectName: "workspaceView"
    focus: true

    WorkspaceViewModel {
        id: vm
        app: shell.app
        onNoticeRequested: (text) => scaffold.showNotice(text)
        onDialogRequested: (id, kind, spec) => questions.ask(id, kind, spec)
        onDialogWithdrawn: (id) => questions.withdraw(id)
    }

    Binding {
        target: vm.tools
        property: "accountScreens"
        value: shell.accountScreens
    }
    Binding {
        target: vm.tools
        property: "aiConnectScreens"
        value: shell.aiConnectScreens
    }

    // The back request: Escape that the focused item did not take, and the mouse's back button.
    Keys.onEscapePressed: (event) => { event.accepted = vm.back() }
    Keys.onBackPressed: (event) => { event.accepted = vm.back() }

    PageScaffold {
        id: scaffold
        anchors.fill: parent

        LoadingState {
            objectName: "shellLoading"
            anchors.centerIn: parent
            visible: vm.fill === "loading"
        }

        Loader {
            objectName: "shellOnboarding"
            anchors.fill: parent
            active: vm.fill === "onboarding"
            sourceComponent: OnboardingView {
                workspace: shell.workspace
            }
        }

        // A fresh session screen for every session: the key is the delegate's model.
        Repeater {
            model: vm.fill === "session" ? [vm.sessionViewKey] : []
            delegate: SessionView {
                id: sessionView
                required property int modelData
                width: scaffold.width
                height: scaffold.height
                session: vm.session
                arabic: shell.workspace.arabic
                viewKey: sessionView.modelData
                Component.onCompleted: {
                    vm.bindSessionView(sessionView.state)
                    shell.forceActiveFocus()
                }
            }
        }

        ShellFrame {
            objectName: "shellHome"
            anchors.fill: parent
            visible: vm.fill === "pages"
            shell: vm
            workspace: shell.workspace
            frame: shell.frame
        }
    }

    ShellToolsHost {
        anchors.fill: parent
        tools: vm.tools
        notices: scaffold
    }

    ShellQuestions {
        id: questions
        anchors.fill: parent
        shell: vm
        arabic: shell.workspace.arabic
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.BackButton
        onClicked: vm.back()
    }
}
