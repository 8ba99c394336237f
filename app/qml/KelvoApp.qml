import QtQuick
import Kelvo.Core
import Kelvo.Shell

// The root view: the application frame around the main shell. Direction and theme follow the
// root state, which rebuilds on every workspace notification.
Item {
    id: root

    required property KelvoAppState app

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

    WorkspaceView {
        anchors.fill: parent
        workspace: root.app.workspace
        theme: root.app.theme
        font.family: "PlexArabic"
    }
}
