import QtQuick
import Kelvo.Core
import Kelvo.Network

// The host of the AI Connect dialog over the window: shown while the opener has one open.
Item {
    id: host

    required property KelvoAppState app
    readonly property AiConnectScreens screens: screens

    AiConnectScreens {
        id: screens
        app: host.app
    }

    // qmllint disable unqualified
    Loader {
        active: screens.dialog !== null
        sourceComponent: AiConnectDialog {
            parent: host
            model: screens.dialog
        }
    }
    // qmllint enable unqualified
}
