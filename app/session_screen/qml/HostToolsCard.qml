pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Session
import Kelvo.SessionScreen

// The host's call card (while a call is being placed or is on) above the host tools card: one
// wrapping row of the tools `HostTools` lists, each a button, the screen-switching chip among
// them. What a press does is `HostTools`' own.
ColumnLayout {
    id: card

    required property SessionViewState screen
    required property RemoteSession session
    required property HostShareState share
    required property bool arabic

    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property AppLocalizations t: L10n.of(card.arabic)

    objectName: "hostTools"
    spacing: 16

    HostTools {
        id: tools
        screen: card.screen
        session: card.session
        share: card.share
    }

    Pane {
        objectName: "hostCallCard"
        visible: tools.showCallCard
        Layout.fillWidth: true
        padding: 12

        RowLayout {
            width: parent.width
            spacing: 12

            KelvoIcon {
                objectName: "hostCallIcon"
                name: tools.callActive ? "call" : "ringVolume"
                color: card.theme.scheme.primary
                size: 22
            }
            StyledText {
                objectName: "hostCallStatus"
                Layout.fillWidth: true
                text: tools.callStatus
                elide: Text.ElideRight
                wrapMode: Text.NoWrap
            }
            KelvoButton {
                id: micButton
                objectName: "hostCallMic"
                visible: tools.callActive
                kind: tools.micMuted ? KelvoButton.Kind.Filled : KelvoButton.Kind.Text
                iconName: tools.micMuted ? "micOff" : "mic"
                checkable: false
                checked: tools.micMuted
                Accessible.name: tools.micTooltip
                onClicked: tools.toggleMic()

                KelvoToolTip {
                    shown: micButton.hovered || micButton.visualFocus
                    text: tools.micTooltip
                }
            }
            KelvoButton {
                objectName: "hostCallEnd"
                kind: KelvoButton.Kind.Outlined
                text: card.t.callEnd
                onClicked: tools.hangUp()
            }
        }
    }

    Pane {
        objectName: "hostToolsCard"
        Layout.fillWidth: true
        padding: 12

        Flow {
            width: parent.width
            spacing: 8

            Repeater {
                model: tools.rows
                delegate: Item {
                    id: cell

                    required property var modelData
                    readonly property bool chip: cell.modelData.style === "chip"
                    readonly property string toolName:
                        "hostTool" + cell.modelData.id.charAt(0).toUpperCase()
                        + cell.modelData.id.slice(1)

                    implicitWidth: cell.chip ? chipItem.implicitWidth : buttonItem.implicitWidth
                    implicitHeight: cell.chip ? chipItem.implicitHeight : buttonItem.implicitHeight
                    width: implicitWidth
                    height: implicitHeight

                    KelvoButton {
                        id: buttonItem
                        objectName: cell.chip ? "" : cell.toolName
                        visible: !cell.chip
                        kind: cell.modelData.style === "emphasis" ? KelvoButton.Kind.Filled
                            : cell.modelData.style === "button" ? KelvoButton.Kind.Outlined
                            : KelvoButton.Kind.Text
                        iconName: cell.modelData.icon
                        text: cell.modelData.label
                        enabled: cell.modelData.enabled && cell.modelData.action
                        onClicked: tools.press(cell.modelData.id)
                    }
                    KelvoChip {
                        id: chipItem
                        objectName: cell.chip ? cell.toolName : ""
                        visible: cell.chip
                        checkable: false
                        checked: cell.modelData.selected
                        text: cell.modelData.label
                        enabled: cell.modelData.enabled
                        onClicked: tools.press(cell.modelData.id)
                    }
                }
            }
        }
    }
}
