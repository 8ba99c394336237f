import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit

// A filter chip: corner radius 8, a 1-point border in the border colour, label medium in the
// on-surface colour; selected, it takes the primary container colour and shows a check. The
// visible chip is 32 high inside a 48-point target.
C.AbstractButton {
    id: chip

    readonly property kelvoTheme theme: KelvoStyle.theme

    checkable: true
    implicitHeight: chip.theme.minTarget
    implicitWidth: Math.max(chip.theme.minTarget, implicitContentWidth + leftPadding + rightPadding)
    opacity: chip.enabled ? 1 : 0.5
    Accessible.role: Accessible.CheckBox
    Accessible.name: chip.text
    Accessible.checked: chip.checked

    // The chip's own outline, 32 high, centred in its target.
    background: Rectangle {
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width
        height: 32
        radius: chip.theme.chipRadius
        color: chip.checked ? chip.theme.scheme.primaryContainer
             : chip.hovered ? chip.theme.hoverOverlay : "transparent"
        border.width: chip.checked && chip.theme.highContrast ? 2 : 1
        border.color: chip.checked && !chip.theme.highContrast ? chip.theme.scheme.primaryContainer
                                                               : chip.theme.border

        FocusRing {
            shown: chip.visualFocus
            radius_: chip.theme.chipRadius
        }
    }
    leftPadding: 12
    rightPadding: 12
    contentItem: Item {
        implicitWidth: children[0].implicitWidth
        implicitHeight: 32

        Row {
            anchors.centerIn: parent
            spacing: 6
            LayoutMirroring.enabled: chip.mirrored
            KelvoIcon {
                name: "check"
                size: 18
                visible: chip.checked
                color: chip.theme.scheme.onPrimaryContainer
                anchors.verticalCenter: parent.verticalCenter
            }
            StyledText {
                text: chip.text
                textStyle: chip.theme.text.labelMedium
                wrapMode: Text.NoWrap
                color: chip.checked ? chip.theme.scheme.onPrimaryContainer : chip.theme.scheme.onSurface
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
