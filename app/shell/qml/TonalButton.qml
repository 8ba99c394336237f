import QtQuick
import Kelvo.Core
import Kelvo.Kit

// A tonal filled button: the secondary container colour, at least 48 x 44.
KelvoButton {
    id: tonal
    kind: KelvoButton.Kind.Text
    implicitHeight: Math.max(44, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: 18
    rightPadding: 18
    background: Rectangle {
        radius: tonal.theme.controlRadius
        color: tonal.down ? Qt.darker(tonal.theme.scheme.primaryContainer, 1.1)
                          : tonal.theme.scheme.primaryContainer
        FocusRing { shown: tonal.visualFocus }
    }
}
