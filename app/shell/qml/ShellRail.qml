import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit

// The linter of Qt 6.4 does not resolve ids inside a Repeater's delegate.
// qmllint disable unqualified

// The navigation rail at the start side: the brand on top, then the entries (a bar at the start
// side of the selected one, its icon and, extended, its label), the maker's mark at the foot of
// an extended rail when the window is high enough. `model` holds {index, icon, label} maps.
Rectangle {
    id: rail

    property var model: []
    property int currentPage: 0
    property bool extended: false
    property bool showMakerMark: false
    signal activated(int page)

    readonly property kelvoTheme theme: KelvoStyle.theme

    color: KelvoStyle.colors.railBackground
    Accessible.role: Accessible.PageTabList

    Brand {
        id: brand
        objectName: "railBrand"
        x: rail.extended ? 16 : (rail.width - width) / 2
        y: 16
        compact: !rail.extended
        darkBackdrop: true
    }

    Column {
        id: entries
        anchors.top: brand.bottom
        anchors.topMargin: 20
        width: rail.width
        spacing: 4

        Repeater {
            model: rail.model
            delegate: C.AbstractButton {
                id: entry

                required property var modelData
                readonly property bool selected: entry.modelData.index === rail.currentPage

                objectName: "railItem" + entry.modelData.index
                x: 8
                width: rail.width - 16
                height: 48
                text: entry.modelData.label
                focusPolicy: Qt.StrongFocus
                Accessible.role: Accessible.Button
                Accessible.name: entry.text
                Accessible.checkable: true
                Accessible.checked: entry.selected
                onClicked: rail.activated(entry.modelData.index)

                KelvoToolTip {
                    shown: !rail.extended && (entry.hovered || entry.visualFocus)
                    text: entry.text
                }

                contentItem: Item {
                    LayoutMirroring.enabled: entry.mirrored
                    LayoutMirroring.childrenInherit: true
                    Rectangle {
                        // The short bar at the start side of the selected entry.
                        visible: entry.selected
                        width: 3
                        height: 24
                        radius: 1.5
                        anchors.left: parent.left
                        anchors.verticalCenter: parent.verticalCenter
                        color: KelvoStyle.colors.railSelectedForeground
                    }
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.left: rail.extended ? parent.left : undefined
                        anchors.leftMargin: 16
                        anchors.horizontalCenter: rail.extended ? undefined : parent.horizontalCenter
                        spacing: 14
                        KelvoIcon {
                            name: entry.modelData.icon
                            size: 22
                            anchors.verticalCenter: parent.verticalCenter
                            color: entry.selected ? KelvoStyle.colors.railSelectedForeground
                                                  : KelvoStyle.colors.railForeground
                        }
                        StyledText {
                            visible: rail.extended
                            text: entry.text
                            width: entry.width - 16 - 22 - 14 - 12
                            anchors.verticalCenter: parent.verticalCenter
                            textStyle: rail.theme.text.labelLarge
                            font.weight: entry.selected ? Font.DemiBold : Font.Normal
                            elide: Text.ElideRight
                            wrapMode: Text.NoWrap
                            color: entry.selected ? KelvoStyle.colors.railSelectedForeground
                                                  : KelvoStyle.colors.railForeground
                        }
                    }
                }
                background: Rectangle {
                    radius: rail.theme.controlRadius
                    color: entry.selected ? KelvoStyle.colors.railSelectedBackground
                         : entry.hovered ? KelvoStyle.colors.railHover : "transparent"
                    border.width: entry.visualFocus ? 2 : 0
                    border.color: KelvoStyle.colors.railForeground
                }
            }
        }
    }

    HalvarSignature {
        objectName: "railMakerMark"
        visible: rail.showMakerMark
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        anchors.horizontalCenter: parent.horizontalCenter
    }
}
