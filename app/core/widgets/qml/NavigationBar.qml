import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit

// The linter of Qt 6.4 does not resolve ids inside a Repeater's delegate.
// qmllint disable unqualified

// The bottom navigation of narrow windows: 76 high on the surface colour; the selected
// destination's icon sits on an indicator in the primary container colour; labels are label
// small at weight 400 in the on-surface colour. `model` holds {icon, label} maps.
Rectangle {
    id: bar

    property var model: []
    property int currentIndex: 0
    signal activated(int index)

    readonly property kelvoTheme theme: KelvoStyle.theme

    implicitHeight: 76
    implicitWidth: 360
    color: bar.theme.scheme.surface
    Accessible.role: Accessible.PageTabList

    Rectangle {
        width: parent.width
        height: 1
        color: bar.theme.border
    }

    Row {
        anchors.fill: parent

        Repeater {
            model: bar.model
            delegate: C.AbstractButton {
                id: item

                required property int index
                required property var modelData
                readonly property bool selected: item.index === bar.currentIndex

                objectName: "barItem" + item.index
                width: bar.width / Math.max(1, bar.model.length)
                height: bar.height
                text: item.modelData.label
                Accessible.role: Accessible.PageTab
                Accessible.name: item.text
                Accessible.selected: item.selected
                onClicked: {
                    bar.currentIndex = item.index
                    bar.activated(item.index)
                }

                contentItem: Column {
                    topPadding: 12
                    spacing: 4
                    Rectangle {
                        objectName: "barIndicator"
                        width: 64
                        height: 32
                        radius: 16
                        color: item.selected ? bar.theme.scheme.primaryContainer : "transparent"
                        // In high contrast the container is the surface itself: outline it.
                        border.width: item.selected && bar.theme.highContrast ? 2 : 0
                        border.color: bar.theme.scheme.onSurface
                        anchors.horizontalCenter: parent.horizontalCenter
                        KelvoIcon {
                            anchors.centerIn: parent
                            name: item.modelData.icon
                            size: 24
                            color: item.selected ? bar.theme.scheme.onPrimaryContainer
                                                 : bar.theme.scheme.onSurfaceVariant
                        }
                    }
                    StyledText {
                        text: item.text
                        textStyle: bar.theme.text.labelSmall
                        font.weight: Font.Normal
                        width: item.width - 8
                        horizontalAlignment: Text.AlignHCenter
                        elide: Text.ElideRight
                        wrapMode: Text.NoWrap
                        color: bar.theme.scheme.onSurface
                        anchors.horizontalCenter: parent.horizontalCenter
                    }
                }
                background: Item {
                    FocusRing {
                        shown: item.visualFocus
                    }
                }
            }
        }
    }
}
