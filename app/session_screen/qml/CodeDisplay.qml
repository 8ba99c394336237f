import QtQuick
import Kelvo.Core
import Kelvo.Kit

// A labelled code in large type. The code is laid out left to right in both languages (digits
// alone carry no direction), can be selected and copied, and shrinks as a whole to fit the width
// it is given, never grows.
Column {
    id: display

    property string label
    property string code
    property bool compact: false
    // On a coloured card: its contrasting colour for both lines.
    property color labelColor: display.theme.onSurfaceMuted
    property color codeColor: display.theme.scheme.onSurface
    // The code's own item, for names the window tests find it by.
    property alias codeObjectName: codeText.objectName
    readonly property alias codeItem: codeText
    readonly property kelvoTheme theme: KelvoStyle.theme

    spacing: 2
    Accessible.role: Accessible.StaticText
    Accessible.name: display.label + ": " + display.code

    StyledText {
        width: display.width
        horizontalAlignment: Text.AlignHCenter
        text: display.label
        textStyle: display.theme.text.bodySmall
        color: display.labelColor
    }
    Item {
        width: display.width
        height: codeText.implicitHeight * codeText.scale

        TextEdit {
            id: codeText
            anchors.centerIn: parent
            // Left to right in an Arabic screen too: the groups keep their order.
            LayoutMirroring.enabled: false
            text: display.code
            readOnly: true
            selectByMouse: true
            persistentSelection: false
            wrapMode: TextEdit.NoWrap
            textFormat: TextEdit.PlainText
            color: display.codeColor
            selectionColor: display.theme.scheme.primaryContainer
            selectedTextColor: display.theme.scheme.onPrimaryContainer
            font.family: display.theme.text.bodyMedium.font.family
            font.pixelSize: display.compact ? 26 : 38
            font.weight: Font.Bold
            font.letterSpacing: display.compact ? 4 : 5
            scale: implicitWidth > 0 ? Math.min(1, display.width / implicitWidth) : 1
            Accessible.ignored: true
        }
    }
}
