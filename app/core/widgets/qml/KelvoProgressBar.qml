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
    implicitHeight: 4
    Accessible.role: Accessible.ProgressBar

    background: Rectangle {
        implicitHeight: 4
        radius: 2
        color: bar.theme.highContrast ? bar.theme.scheme.outlineVariant
                                      : bar.theme.scheme.primaryContainer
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
