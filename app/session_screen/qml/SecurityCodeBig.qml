pragma ComponentBehavior: Bound
import QtQuick
import Kelvo.Core
import Kelvo.Kit

// The six-digit security code in large figures on a rounded box, left to right in both
// languages. Every digit sits in a cell of one width, so two codes read side by side line up
// digit under digit; the whole shrinks to fit the width it is given.
Rectangle {
    id: big

    // "123 456" as the session derived it, or its six digits alone: shown in the two groups
    // either way.
    property string code
    property bool arabic: false
    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property real fontSize: 48
    readonly property real cellWidth: big.fontSize * 0.62 + 6
    readonly property real gapWidth: big.fontSize * 0.4
    readonly property var glyphs: KitRules.formatCode(big.code).split("")

    implicitWidth: 480
    implicitHeight: digits.height * digits.scale + 32
    radius: big.theme.cardRadius
    color: big.theme.scheme.primaryContainer
    // In high contrast the container's colour is the card's: its edge shows the box.
    border.width: big.theme.highContrast ? 1 : 0
    border.color: big.theme.border
    Accessible.role: Accessible.StaticText
    Accessible.name: KitRules.l10n(big.arabic).cardSecurityCode + ": " + big.code

    Row {
        id: digits
        anchors.centerIn: parent
        LayoutMirroring.enabled: false
        LayoutMirroring.childrenInherit: true
        scale: width > 0 ? Math.min(1, (big.width - 32) / width) : 1

        Repeater {
            model: big.glyphs
            delegate: Item {
                id: cell
                required property string modelData
                width: cell.modelData === " " ? big.gapWidth : big.cellWidth
                height: glyph.implicitHeight
                Text {
                    id: glyph
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: cell.modelData
                    color: big.theme.scheme.onPrimaryContainer
                    font.family: big.theme.text.bodyMedium.font.family
                    font.pixelSize: big.fontSize
                    font.weight: Font.ExtraBold
                }
            }
        }
    }
}
