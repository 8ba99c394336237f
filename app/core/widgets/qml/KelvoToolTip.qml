import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit

// A tool tip shown below its target 450 ms after the pointer rests on it (or the target takes
// the keyboard focus), gone when it leaves. Put it inside the target and bind `shown` to the
// target's hovered or focus state.
C.ToolTip {
    id: tip

    property bool shown: false
    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property int delayMs: 450

    y: parent ? parent.height + 4 : 0
    x: parent ? (parent.width - width) / 2 : 0
    padding: 8
    leftPadding: 12
    rightPadding: 12
    visible: false
    onShownChanged: {
        wait.running = tip.shown
        if (!tip.shown)
            tip.visible = false
    }

    KitDelay {
        id: wait
        interval: tip.delayMs
        onTriggered: tip.visible = tip.shown
    }

    contentItem: StyledText {
        text: tip.text
        textStyle: tip.theme.text.bodySmall
        color: tip.theme.noticeText
        wrapMode: Text.Wrap
    }
    background: Rectangle {
        radius: 8
        color: tip.theme.noticeBackground
        border.width: tip.theme.highContrast ? 1 : 0
        border.color: tip.theme.scheme.outline
    }
}
