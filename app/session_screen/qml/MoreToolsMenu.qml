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
    id: menu

    required property SessionViewState screen
    required property ViewerTools tools
    required property Item anchor
    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property bool wanted: menu.screen.toolbar.moreOpen

    objectName: "moreToolsMenu"
    modal: true
    dim: false
    closePolicy: C.Popup.CloseOnEscape | C.Popup.CloseOnPressOutside
    topPadding: 4
    bottomPadding: 4
    leftPadding: 0
    rightPadding: 0
    width: Math.min(menu.tools.menuMaxWidth, Math.max(menu.tools.menuMinWidth, menu.implicitWidth))
    height: Math.min(menu.tools.menuMaxHeight, menu.implicitHeight)
    // Against the anchor's end, below it.
    x: menu.anchor.mirrored ? 0 : menu.anchor.width - menu.width
    y: menu.anchor.height + 6

    onWantedChanged: {
        if (menu.wanted && !menu.opened)
            menu.open()
        else if (!menu.wanted && (menu.opened || menu.visible))
            menu.close()
    }
    onClosed: menu.tools.setMoreOpen(false)

    // Items go in before the divider, in the catalogue's order.
    Instantiator {
        model: menu.tools.menuTools
        onObjectAdded: (index, object) => menu.insertItem(index, object)
        onObjectRemoved: (index, object) => menu.removeItem(object)
        delegate: C.MenuItem {
            id: item
            required property var modelData
            objectName: "moreTool_" + modelData.step
            text: modelData.label
            enabled: modelData.enabled
            implicitHeight: Math.max(menu.theme.minTarget, label.implicitHeight + 16)
            leftPadding: 16
            rightPadding: 16
            opacity: item.enabled ? 1 : 0.5
            onTriggered: {
                menu.tools.setMoreOpen(false)
                menu.tools.run(modelData.step)
            }
            contentItem: Row {
                spacing: 12
                LayoutMirroring.enabled: item.mirrored || KitRules.applicationRightToLeft
                KelvoIcon {
                    name: item.modelData.icon
                    size: 20
                    color: menu.theme.scheme.onSurfaceVariant
                    anchors.verticalCenter: parent.verticalCenter
                }
                StyledText {
                    id: label
                    width: menu.width - 16 - 16 - 20 - 12
                    text: item.text
                    textStyle: menu.theme.text.bodyMedium
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    wrapMode: Text.Wrap
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            background: Rectangle {
                radius: 8
                color: item.highlighted || item.hovered ? menu.theme.hoverOverlay : "transparent"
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
            color: menu.theme.scheme.outlineVariant
        }
    }

    C.MenuItem {
        id: endItem
        objectName: "moreToolsEnd"
        text: L10n.of(menu.screen.arabic).endSession
        enabled: !menu.screen.ending
        implicitHeight: menu.theme.minTarget
        leftPadding: 16
        rightPadding: 16
        opacity: endItem.enabled ? 1 : 0.5
        onTriggered: {
            menu.tools.setMoreOpen(false)
            menu.screen.endOrCloseNow()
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
                textStyle: menu.theme.text.bodyMedium
                wrapMode: Text.NoWrap
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        background: Rectangle {
            radius: 8
            color: endItem.highlighted || endItem.hovered ? menu.theme.hoverOverlay : "transparent"
        }
    }

    background: Rectangle {
        implicitWidth: 208
        radius: 16
        color: menu.theme.scheme.surface
        border.width: menu.theme.highContrast ? 1 : 0
        border.color: menu.theme.scheme.outline
    }
}
