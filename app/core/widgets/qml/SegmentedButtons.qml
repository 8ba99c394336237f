import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit

// The linter of Qt 6.4 does not resolve ids inside a Repeater's delegate.
// qmllint disable unqualified

// One choice out of a few, side by side: at least 48 high, corner radius 12, label large, a
// 1-point outline between and around the segments; the chosen one in the primary container
// colour with a check; a 2-point focus ring on the focused segment.
Rectangle {
    id: group

    property var model: []
    property int currentIndex: 0
    signal activated(int index)

    readonly property kelvoTheme theme: KelvoStyle.theme

    implicitWidth: segments.implicitWidth + 2
    implicitHeight: group.theme.minTarget
    radius: group.theme.controlRadius
    color: "transparent"
    border.width: 1
    border.color: group.theme.scheme.outline
    Accessible.role: Accessible.Grouping

    Row {
        id: segments
        anchors.fill: parent
        anchors.margins: 1

        Repeater {
            model: group.model
            delegate: C.AbstractButton {
                id: segment

                required property int index
                required property var modelData
                readonly property bool chosen: segment.index === group.currentIndex
                readonly property bool first: segment.index === 0
                readonly property bool last: segment.index === group.model.length - 1

                objectName: "segment" + segment.index
                text: segment.modelData
                checkable: true
                checked: segment.chosen
                height: parent.height
                implicitWidth: Math.max(group.theme.minTarget, implicitBackgroundWidth)
                Accessible.role: Accessible.RadioButton
                Accessible.name: segment.text
                Accessible.checked: segment.chosen
                onClicked: {
                    group.currentIndex = segment.index
                    group.activated(segment.index)
                }

                contentItem: Item {}
                background: Item {
                    implicitWidth: children[2].implicitWidth + 36
                    // The chosen fill keeps the group's outer corners round.
                    Rectangle {
                        anchors.fill: parent
                        radius: (segment.first || segment.last) ? group.radius - 1 : 0
                        color: segment.chosen ? group.theme.scheme.primaryContainer
                             : segment.hovered ? group.theme.hoverOverlay : "transparent"
                        // In high contrast the chosen one is underlined rather than tinted.
                        Rectangle {
                            visible: segment.chosen && group.theme.highContrast
                            anchors.bottom: parent.bottom
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: parent.width - 16
                            height: 3
                            color: group.theme.scheme.onSurface
                        }
                        Rectangle {
                            // Square off the inner side of an end segment.
                            visible: (segment.first || segment.last) && group.model.length > 1
                            width: parent.radius
                            height: parent.height
                            x: (segment.first !== segment.mirrored) ? parent.width - width : 0
                            color: parent.color
                        }
                    }
                    Rectangle {
                        visible: !segment.last
                        width: 1
                        height: parent.height
                        x: segment.mirrored ? 0 : parent.width - 1
                        color: group.theme.scheme.outline
                    }
                    Row {
                        anchors.centerIn: parent
                        spacing: 6
                        LayoutMirroring.enabled: segment.mirrored
                        KelvoIcon {
                            name: "check"
                            size: 18
                            visible: segment.chosen
                            color: group.theme.scheme.onPrimaryContainer
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        StyledText {
                            text: segment.text
                            textStyle: group.theme.text.labelLarge
                            wrapMode: Text.NoWrap
                            color: segment.chosen ? group.theme.scheme.onPrimaryContainer
                                                  : group.theme.scheme.onSurface
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                    FocusRing {
                        shown: segment.visualFocus
                    }
                }
            }
        }
    }
}
