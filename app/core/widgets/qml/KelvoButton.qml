import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core

// The standard button on the Basic style: filled, outlined or text; at least 48 x 48, corner
// radius 12, label large, a 2-point focus ring while it has the keyboard focus (not after a click).
C.Button {
    id: button

    enum Kind { Filled, Outlined, Text }

    property int kind: KelvoButton.Kind.Filled
    property bool destructive: false
    property string iconName: ""

    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property color fillColor: button.destructive ? button.theme.scheme.error
                                                          : button.theme.scheme.primary
    readonly property color labelColor: button.kind === KelvoButton.Kind.Filled
        ? (button.destructive ? button.theme.scheme.onError : button.theme.scheme.onPrimary)
        : (button.destructive ? button.theme.scheme.error : button.theme.scheme.primary)

    implicitWidth: Math.max(button.theme.minTarget, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(button.theme.minTarget, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: button.kind === KelvoButton.Kind.Filled ? 22 : button.kind === KelvoButton.Kind.Outlined ? 18 : 12
    rightPadding: button.leftPadding
    topPadding: 12
    bottomPadding: 12
    opacity: button.enabled ? 1 : 0.5

    // The label sits in the middle of a button made wider than it (full-width buttons).
    contentItem: Item {
        // The row's own size: its place in the middle must not feed back into the button's.
        implicitWidth: children[0].implicitWidth
        implicitHeight: children[0].implicitHeight

        Row {
            anchors.centerIn: parent
            spacing: 8
            // Icon first at the start of the reading direction, also inside pop-ups, which do not
            // inherit the view's mirroring.
            LayoutMirroring.enabled: button.mirrored

            KelvoIcon {
                name: button.iconName
                visible: button.iconName !== ""
                size: 18
                color: button.labelColor
                anchors.verticalCenter: parent.verticalCenter
            }
            StyledText {
                text: button.text
                textStyle: button.theme.text.labelLarge
                color: button.labelColor
                wrapMode: Text.NoWrap
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }

    background: Rectangle {
        radius: button.theme.controlRadius
        color: button.kind === KelvoButton.Kind.Filled
            ? (button.down ? Qt.darker(button.fillColor, 1.15) : button.fillColor)
            : (button.hovered ? button.theme.hoverOverlay : "transparent")
        border.width: button.kind === KelvoButton.Kind.Outlined ? 1 : 0
        border.color: button.theme.scheme.outline

        // Also for the default button that a card focuses when it comes up (Decline on the
        // consent card): the activation key answers it, so it must say so. A click's focus
        // shows no ring.
        FocusRing {
            shown: button.visualFocus
                   || (button.activeFocus && button.focusReason !== Qt.MouseFocusReason)
        }
    }
}
