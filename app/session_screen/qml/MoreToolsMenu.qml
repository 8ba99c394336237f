import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit
import Kelvo.SessionScreen

// The linter of Qt 6.4 does not resolve ids inside a Repeater's delegate.
// qmllint disable unqualified

// "More session tools": every tool of the catalogue but the key combinations, then End session,
// in the phone menu style (208 to 272 wide, at most clamp(0.42 × the window's height, 96, 280)
// high). It is modal without a dim, so the press outside that closes it never reaches the
// remote screen below. Its open state is the toolbar's, which the back action closes.
C.Menu {
    id: toolsMenu

    required property SessionViewState screen
    required property ViewerTools tools
    required property StageToolButton anchor
    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property bool wanted: toolsMenu.screen.toolbar.moreOpen

    objectName: "moreToolsMenu"
    modal: true
    dim: false
    closePolicy: C.Popup.CloseOnEscape | C.Popup.CloseOnPressOutside
    topPadding: 4
    bottomPadding: 4
    leftPadding: 0
    rightPadding: 0
    width: Math.min(toolsMenu.tools.menuMaxWidth, Math.max(toolsMenu.tools.menuMinWidth, toolsMenu.implicitWidth))
    height: Math.min(toolsMenu.tools.menuMaxHeight, toolsMenu.implicitHeight)
    // Against the anchor's end, below it.
    x: toolsMenu.anchor.mirrored ? 0 : toolsMenu.anchor.width - toolsMenu.width
    y: toolsMenu.anchor.height + 6

    onWantedChanged: {
        if (toolsMenu.wanted && !toolsMenu.opened)
            toolsMenu.open()
        else if (!toolsMenu.wanted && (toolsMenu.opened || toolsMenu.visible))
            toolsMenu.close()
    }
    onClosed: toolsMenu.tools.setMoreOpen(false)

    // Items go in before the divider, in the catalogue's order.
    Instantiator {
        model: toolsMenu.tools.menuTools
        onObjectAdded: (index, object) => toolsMenu.insertItem(index, object)
        onObjectRemoved: (index, object) => toolsMenu.removeItem(object)
        delegate: C.MenuItem {
            id: item
            required property var modelData
            objectName: "moreTool_" + modelData.step
            text: modelData.label
            enabled: modelData.enabled
            implicitHeight: Math.max(toolsMenu.theme.minTarget, item.contentItem.implicitHeight + 16)
            leftPadding: 16
            rightPadding: 16
            opacity: item.enabled ? 1 : 0.5
            onTriggered: {
                toolsMenu.tools.setMoreOpen(false)
                toolsMenu.tools.run(modelData.step)
            }
            contentItem: Row {
                spacing: 12
                LayoutMirroring.enabled: item.mirrored || KitRules.applicationRightToLeft
                KelvoIcon {
                    name: item.modelData.icon
                    size: 20
                    color: toolsMenu.theme.scheme.onSurfaceVariant
                    anchors.verticalCenter: parent.verticalCenter
                }
                StyledText {
                    width: toolsMenu.width - 16 - 16 - 20 - 12
                    text: item.text
                    textStyle: toolsMenu.theme.text.bodyMedium
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    wrapMode: Text.Wrap
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            background: Rectangle {
                radius: 8
                color: item.highlighted || item.hovered ? toolsMenu.theme.hoverOverlay : "transparent"
                FocusRing {
                    shown: item.visualFocus
                    radius_: 8
                }
            }
        }
    }

    C.MenuSeparator {
        contentItem: Rectangle {
            implicitHeight: 1
            color: toolsMenu.theme.scheme.outlineVariant
        }
    }

    C.MenuItem {
        id: endItem
        objectName: "moreToolsEnd"
        text: L10n.of(toolsMenu.screen.arabic).endSession
        enabled: !toolsMenu.screen.ending
        implicitHeight: toolsMenu.theme.minTarget
        leftPadding: 16
        rightPadding: 16
        opacity: endItem.enabled ? 1 : 0.5
        onTriggered: {
            toolsMenu.tools.setMoreOpen(false)
            toolsMenu.screen.endOrCloseNow()
        }
        contentItem: Row {
            spacing: 12
            LayoutMirroring.enabled: endItem.mirrored || KitRules.applicationRightToLeft
            KelvoIcon {
                name: "callEnd"
                size: 20
                color: "#D93349"
                anchors.verticalCenter: parent.verticalCenter
            }
            StyledText {
                text: endItem.text
                textStyle: toolsMenu.theme.text.bodyMedium
                wrapMode: Text.NoWrap
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        background: Rectangle {
            radius: 8
            color: endItem.highlighted || endItem.hovered ? toolsMenu.theme.hoverOverlay : "transparent"
        }
    }

    background: Rectangle {
        implicitWidth: 208
        radius: 16
        color: toolsMenu.theme.scheme.surface
        border.width: toolsMenu.theme.highContrast ? 1 : 0
        border.color: toolsMenu.theme.scheme.outline
    }
}
