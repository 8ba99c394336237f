import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit

// A linear progress indicator in the primary colour on a primary-container track; without a
// known amount (`indeterminate`) a segment runs along the track.
C.ProgressBar {
    id: bar

    readonly property kelvoTheme theme: KelvoStyle.theme

    implicitWidth: 240
    // High contrast: a thicker bar whose track is outlined instead of tinted.
    implicitHeight: bar.theme.highContrast ? 6 : 4
    Accessible.role: Accessible.ProgressBar

    background: Rectangle {
        implicitHeight: bar.implicitHeight
        radius: height / 2
        color: bar.theme.scheme.primaryContainer
        border.width: bar.theme.highContrast ? 1 : 0
        border.color: bar.theme.scheme.outline
    }
    contentItem: Item {
        clip: true
        Rectangle {
            objectName: "progressFill"
            visible: !bar.indeterminate
            // Filled from the start of the reading direction.
            width: bar.position * parent.width
            x: bar.mirrored ? parent.width - width : 0
            height: parent.height
            radius: 2
            color: bar.theme.scheme.primary
        }
        Rectangle {
            objectName: "progressRunner"
            visible: bar.indeterminate
            width: parent.width * 0.3
            height: parent.height
            radius: 2
            color: bar.theme.scheme.primary
            XAnimator on x {
                from: -bar.availableWidth * 0.3
                to: bar.availableWidth
                duration: 1400
                loops: Animation.Infinite
                running: bar.indeterminate && bar.visible
            }
        }
    }
}
