pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Session
import Kelvo.SessionScreen

// The chat and files panel: the two-segment switch (Chat, Files) and the chosen tab below it,
// on the surface colour with a divider line along the start edge. Used by the side panel over
// the viewer's stage and by the host's sharing screen.
Rectangle {
    id: collab

    required property SessionViewState screen
    required property RemoteSession session
    required property bool arabic
    // The line along the start edge, where the panel stands against the column.
    property bool divider: true

    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property AppLocalizations t: L10n.of(collab.arabic)

    objectName: "collaboration"
    color: collab.theme.scheme.surface

    SessionPanelState {
        id: panelState
        screen: collab.screen
        session: collab.session
    }

    Rectangle {
        // The divider along the start edge.
        visible: collab.divider
        x: collab.arabic ? collab.width - 1 : 0
        width: 1
        height: collab.height
        color: collab.theme.scheme.outlineVariant
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 12

        // The switch: the chosen segment is tinted, without a check mark.
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: collab.theme.minTarget
            radius: collab.theme.controlRadius
            color: "transparent"
            border.width: 1
            border.color: collab.theme.scheme.outline
            Accessible.role: Accessible.PageTabList

            Row {
                anchors.fill: parent
                anchors.margins: 1
                Repeater {
                    model: [
                        { name: "panelTabChat", label: collab.t.panelChat, icon: "chat" },
                        { name: "panelTabFiles", label: collab.t.panelFiles, icon: "folder" }
                    ]
                    delegate: C.AbstractButton {
                        id: segment
                        required property int index
                        required property var modelData
                        readonly property bool chosen: collab.screen.panelTab === segment.index
                        objectName: segment.modelData.name
                        width: parent.width / 2
                        height: parent.height
                        text: segment.modelData.label
                        checkable: true
                        checked: segment.chosen
                        Accessible.role: Accessible.PageTab
                        Accessible.name: segment.text
                        onClicked: collab.screen.panelTab = segment.index
                        contentItem: Item {}
                        background: Rectangle {
                            radius: collab.theme.controlRadius - 1
                            color: segment.chosen ? collab.theme.scheme.primaryContainer
                                 : segment.hovered ? collab.theme.hoverOverlay : "transparent"
                            Row {
                                anchors.centerIn: parent
                                spacing: 6
                                KelvoIcon {
                                    name: segment.modelData.icon
                                    size: 18
                                    color: segment.chosen ? collab.theme.scheme.onPrimaryContainer
                                                          : collab.theme.scheme.onSurface
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                                StyledText {
                                    text: segment.text
                                    textStyle: collab.theme.text.labelLarge
                                    wrapMode: Text.NoWrap
                                    color: segment.chosen ? collab.theme.scheme.onPrimaryContainer
                                                          : collab.theme.scheme.onSurface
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

        ChatTab {
            visible: collab.screen.panelTab === 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            panel: panelState
            arabic: collab.arabic
        }
        FilesTab {
            visible: collab.screen.panelTab === 1
            Layout.fillWidth: true
            Layout.fillHeight: true
            panel: panelState
            arabic: collab.arabic
        }
    }
}
