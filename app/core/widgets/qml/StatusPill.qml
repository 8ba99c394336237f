import QtQuick
import Kelvo.Core

// A small pill: a dot (a hollow ring for the neutral tone) and a label, in its tone's colours.
Rectangle {
    id: pill

    property string label
    property int tone: -1
    property bool positive: false

    readonly property int effectiveTone: pill.tone >= 0 ? pill.tone
                                         : pill.positive ? KelvoTone.Success : KelvoTone.Neutral
    readonly property color foreground: KelvoStyle.colors.foreground(pill.effectiveTone)

    implicitWidth: row.implicitWidth + 20
    implicitHeight: Math.max(26, row.implicitHeight + 8)
    radius: height / 2
    color: KelvoStyle.colors.background(pill.effectiveTone)
    border.width: KelvoStyle.theme.highContrast ? 1 : 0
    border.color: pill.foreground

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6

        Rectangle {
            objectName: "pillDot"
            anchors.verticalCenter: parent.verticalCenter
            width: 8
            height: 8
            radius: 4
            color: pill.effectiveTone === KelvoTone.Neutral ? "transparent" : pill.foreground
            border.width: pill.effectiveTone === KelvoTone.Neutral ? 1.5 : 0
            border.color: pill.foreground
        }
        StyledText {
            anchors.verticalCenter: parent.verticalCenter
            text: pill.label
            textStyle: KelvoStyle.theme.text.labelSmall
            color: pill.foreground
            wrapMode: Text.NoWrap
        }
    }
}
