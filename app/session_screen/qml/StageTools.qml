import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Session
import Kelvo.SessionScreen

// The linter of Qt 6.4 does not resolve ids inside a Repeater's delegate.
// qmllint disable unqualified

// The desktop toolbar's tools between the control element and End session: the keyboard
// palette's place, paste, fit and pan, then the catalogue's tools inline on a wide window or
// "More session tools" on a narrower one, then the pin.
Row {
    id: row

    required property SessionViewState screen
    required property RemoteSession session
    required property ViewerTools tools
    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property var t: L10n.of(row.screen.arabic)
    // {"step", "icon", "label", "enabled", "selected", "badge"}; the pan tool is empty while
    // the view is neither filled nor zoomed in.
    readonly property var fit: row.tools.fitTool
    readonly property var pan: row.tools.panTool

    spacing: 4
    height: 44

    // The keyboard palette (its own button and menu) comes here.
    Item {
        objectName: "keyboardPaletteSlot"
        width: childrenRect.width
        height: 40
        anchors.verticalCenter: parent.verticalCenter
    }

    StageToolButton {
        objectName: "toolPaste"
        anchors.verticalCenter: parent.verticalCenter
        iconName: "paste"
        text: row.t.toolsPaste
        enabled: row.tools.canPaste
        onClicked: row.tools.pasteNow()
    }

    StageToolButton {
        objectName: "toolFit"
        anchors.verticalCenter: parent.verticalCenter
        iconName: row.fit.icon ?? ""
        text: row.fit.label ?? ""
        onClicked: row.tools.run(row.fit.step)
    }

    StageToolButton {
        objectName: "toolPan"
        anchors.verticalCenter: parent.verticalCenter
        visible: row.pan.step !== undefined
        iconName: row.pan.icon ?? ""
        text: row.pan.label ?? ""
        selected: row.pan.selected ?? false
        onClicked: row.tools.run(row.pan.step)
    }

    // The catalogue inline (wide windows).
    Repeater {
        model: row.tools.compact ? [] : row.tools.inlineTools
        delegate: StageToolButton {
            required property var modelData
            objectName: "tool_" + modelData.step
            anchors.verticalCenter: parent.verticalCenter
            iconName: modelData.icon
            text: modelData.label
            enabled: modelData.enabled
            selected: modelData.selected
            badge: modelData.badge
            onClicked: row.tools.run(modelData.step)
        }
    }

    // "More session tools" (narrower windows).
    StageToolButton {
        id: moreButton
        objectName: "moreTools"
        anchors.verticalCenter: parent.verticalCenter
        visible: row.tools.compact
        iconName: "moreHoriz"
        text: row.t.toolbarMoreTools
        badge: row.tools.unreadChat
        onClicked: row.tools.setMoreOpen(!row.screen.toolbar.moreOpen)

        MoreToolsMenu {
            id: moreMenu
            screen: row.screen
            tools: row.tools
            anchor: moreButton
        }
    }

    StageToolButton {
        id: pinButton
        objectName: "toolbarPin"
        anchors.verticalCenter: parent.verticalCenter
        readonly property bool pinned: row.screen.toolbar.pinned
        iconName: pinned ? "pinFilled" : "pin"
        text: pinned ? row.t.toolbarLetHide : row.t.toolbarKeepVisible
        selected: pinned
        onClicked: row.screen.toolbar.togglePin()
    }
}
