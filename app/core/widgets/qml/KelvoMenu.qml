import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit

// The linter of Qt 6.4 does not resolve ids inside a Repeater's delegate.
// qmllint disable unqualified

// A pop-up menu: the surface colour, corner radius 12, a soft shadow for its elevation of 8 and,
// in high contrast, a 1-point outline. Its entries are KelvoMenuItem items.
C.Menu {
    id: menu

    readonly property kelvoTheme theme: KelvoStyle.theme

    padding: 6

    // Opens under `anchor`, lined up with its leading edge: in right to left the menu grows
    // leftwards from the anchor's right edge instead of running off past it.
    function openBelow(anchor: C.Control) {
        const w = Math.max(menu.width, menu.implicitWidth);
        menu.popup(anchor, anchor.mirrored ? anchor.width - w : 0, anchor.height);
    }
    background: Item {
        implicitWidth: 220
        // The elevation: a few faint layers under the card.
        Repeater {
            model: 3
            delegate: Rectangle {
                required property int index
                anchors.fill: parent
                anchors.margins: -(index + 1) * 1.5
                anchors.topMargin: -(index + 1) * 0.5
                anchors.bottomMargin: -(index + 1) * 2.5
                radius: menu.theme.controlRadius + (index + 1) * 1.5
                color: Qt.rgba(0, 0, 0, menu.theme.dark ? 0.22 : 0.06)
            }
        }
        Rectangle {
            anchors.fill: parent
            radius: menu.theme.controlRadius
            color: menu.theme.scheme.surface
            border.width: menu.theme.highContrast ? 1 : 0
            border.color: menu.theme.scheme.outline
        }
    }
}
