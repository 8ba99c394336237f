import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit

// The linter of Qt 6.4 does not resolve ids inside a Repeater's delegate.
// qmllint disable unqualified

// The main shell's navigation rail: dark in every theme. Each destination is an icon over its
// label; the selected one on the selected background, a hovered one on the hover colour, a
// focused one with a border in the rail's item colour. `model` holds {icon, label} maps.
Rectangle {
    id: rail

    property var model: []
    property int currentIndex: 0
    signal activated(int index)

    readonly property kelvoTheme theme: KelvoStyle.theme

    implicitWidth: 96
    implicitHeight: items.implicitHeight + 24
    color: KelvoStyle.colors.railBackground
    Accessible.role: Accessible.PageTabList

    Column {
        id: items
        y: 12
        width: parent.width
        spacing: 4

        Repeater {
            model: rail.model
            delegate: C.AbstractButton {
                id: item

                required property int index
                required property var modelData
                readonly property bool selected: item.index === rail.currentIndex

                objectName: "railItem" + item.index
                x: 8
                width: rail.width - 16
                implicitHeight: Math.max(64, implicitContentHeight + 8)
                text: item.modelData.label
                Accessible.role: Accessible.PageTab
                Accessible.name: item.text
                Accessible.selected: item.selected
                onClicked: {
                    rail.currentIndex = item.index
                    rail.activated(item.index)
                }

                contentItem: Column {
                    spacing: 4
                    topPadding: 8
                    bottomPadding: 8
                    KelvoIcon {
                        name: item.modelData.icon
                        size: 24
                        color: item.selected ? KelvoStyle.colors.railSelectedForeground
                                             : KelvoStyle.colors.railForeground
                        anchors.horizontalCenter: parent.horizontalCenter
                    }
                    StyledText {
                        text: item.text
                        textStyle: rail.theme.text.labelSmall
                        width: item.width - 8
                        horizontalAlignment: Text.AlignHCenter
                        // Two lines at most, so a long destination name stays readable.
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        color: item.selected ? KelvoStyle.colors.railSelectedForeground
                                             : KelvoStyle.colors.railForeground
                        anchors.horizontalCenter: parent.horizontalCenter
                    }
                }
                background: Rectangle {
                    radius: rail.theme.controlRadius
                    color: item.selected ? KelvoStyle.colors.railSelectedBackground
                         : item.hovered ? KelvoStyle.colors.railHover : "transparent"
                    border.width: item.visualFocus ? rail.theme.focusRingWidth : 0
                    border.color: KelvoStyle.colors.railForeground
                }
            }
        }
    }
}
