import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit

// A dialog for a tool or settings panel: a header with the title and a close button, the
// content, and an action row when there are actions. Fills the window when the window is small.
C.Dialog {
    id: panel

    property alias actions: actionFlow.children
    property real maxWidth: 680
    property real maxHeight: 640
    property bool arabic: false

    readonly property real windowWidth: panel.parent ? panel.parent.width : 800
    readonly property real windowHeight: panel.parent ? panel.parent.height : 600
    readonly property bool fillsScreen: KitRules.fillsScreen(panel.windowWidth, panel.windowHeight)
    readonly property kelvoTheme theme: KelvoStyle.theme

    modal: true
    padding: 16
    x: panel.fillsScreen ? 0 : (panel.windowWidth - panel.width) / 2
    y: panel.fillsScreen ? 0 : (panel.windowHeight - panel.height) / 2
    width: panel.fillsScreen ? panel.windowWidth : Math.min(panel.maxWidth, panel.windowWidth - 48)
    height: panel.fillsScreen ? panel.windowHeight : Math.min(panel.maxHeight, panel.windowHeight - 48)
    enter: null
    exit: null

    background: Rectangle {
        color: panel.theme.scheme.surface
        radius: panel.fillsScreen ? 0 : panel.theme.cardRadius
        border.width: panel.theme.highContrast && !panel.fillsScreen ? 1 : 0
        border.color: panel.theme.scheme.outline
    }

    // A popup is not an item: each part of it takes the caller's direction. The content is the
    // caller's own and sets its direction itself.
    header: Column {
        LayoutMirroring.enabled: panel.arabic
        LayoutMirroring.childrenInherit: true
        RowLayout {
            width: parent.width
            StyledText {
                Layout.fillWidth: true
                Layout.margins: 16
                text: panel.title
                textStyle: panel.theme.text.headlineSmall
                Accessible.role: Accessible.Heading
            }
            RowAction {
                id: closeButton
                objectName: "toolPanelClose"
                Layout.margins: 8
                label: KitRules.l10n(panel.arabic).close
                C.ToolTip.visible: closeButton.hovered
                C.ToolTip.delay: 450
                C.ToolTip.text: closeButton.label
                onClicked: panel.close()
                KelvoIcon {
                    name: "close"
                    color: panel.theme.scheme.onSurfaceVariant
                }
            }
        }
        Rectangle {
            width: parent.width
            height: 1
            color: panel.theme.border
        }
    }

    footer: Column {
        LayoutMirroring.enabled: panel.arabic
        LayoutMirroring.childrenInherit: true
        visible: panel.actions.length > 0
        Rectangle {
            objectName: "toolPanelActionDivider"
            width: parent.width
            height: 1
            color: panel.theme.border
        }
        Flow {
            id: actionFlow
            objectName: "toolPanelActions"
            width: parent.width - 32
            x: 16
            topPadding: 12
            bottomPadding: 12
            spacing: 8
            // Aligned to the end of the row in either direction.
            layoutDirection: panel.arabic ? Qt.LeftToRight : Qt.RightToLeft
        }
    }
}
