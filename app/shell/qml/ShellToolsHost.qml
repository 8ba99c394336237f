import QtQuick
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Shell

// The shell's tool dialogs over the window: whichever the host has open is shown.
Item {
    id: host

    required property ShellTools tools
    // Where notices show (the window's scaffold).
    property PageScaffold notices: null

    // The linter of this Qt does not resolve ids inside inline components.
    // qmllint disable unqualified
    Loader {
        active: host.tools.workspaceList !== null
        sourceComponent: WorkspaceListDialog {
            parent: host
            model: host.tools.workspaceList
        }
    }
    Loader {
        active: host.tools.joinDialog !== null
        sourceComponent: JoinWorkspaceDialog {
            parent: host
            model: host.tools.joinDialog
        }
    }
    Loader {
        active: host.tools.palette !== null
        sourceComponent: WorkspaceToolsDialog {
            parent: host
            model: host.tools.palette
        }
    }
    Loader {
        active: host.tools.plan !== null
        sourceComponent: PlanUsageDialog {
            parent: host
            model: host.tools.plan
            notices: host.notices
        }
    }
    Loader {
        active: host.tools.serverCheck !== null
        sourceComponent: ServerCheckDialog {
            parent: host
            model: host.tools.serverCheck
        }
    }
    // qmllint enable unqualified
}
