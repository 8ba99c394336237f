import QtQuick
import QtQuick.Controls.Basic
import Kelvo.Core

// The main shell: a loading state until the workspace has restored itself, then its pages.
Control {
    id: shell

    required property Workspace workspace
    required property kelvoTheme theme

    readonly property bool loading: !shell.workspace.initialized

    contentItem: Item {
        BusyIndicator {
            objectName: "shellLoading"
            anchors.centerIn: parent
            running: shell.loading
            visible: shell.loading
        }

        Column {
            objectName: "shellHome"
            anchors.centerIn: parent
            visible: !shell.loading
            spacing: 12

            Label {
                objectName: "shellTitle"
                anchors.horizontalCenter: parent.horizontalCenter
                text: L10n.of(shell.workspace.arabic).productName
                color: shell.theme.onSurface
                font.family: "PlexArabic"
                font.pixelSize: 28
                font.weight: Font.DemiBold
            }
        }
    }
}
