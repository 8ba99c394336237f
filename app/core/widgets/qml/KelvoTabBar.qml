import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit

// Tabs over a divider in the outline-variant colour: the selected tab's label in the primary
// colour over a 3-point indicator, the others in the on-surface-variant colour, all label large.
// The tabs are KelvoTabButton items.
C.TabBar {
    id: bar

    readonly property kelvoTheme theme: KelvoStyle.theme

    spacing: 0
    background: Item {
        implicitHeight: bar.theme.minTarget
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: bar.theme.scheme.outlineVariant
        }
    }
}
