pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.SessionScreen

// The chat: the messages oldest first (mine at the end side), or a line saying messages stay in
// this session; the message field (Enter sends) and the send button.
Item {
    id: tab

    required property SessionPanelState panel
    required property bool arabic

    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property AppLocalizations t: L10n.of(tab.arabic)

    objectName: "chatTab"

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            C.ScrollView {
                objectName: "chatEmpty"
                visible: tab.panel.chat.length === 0
                anchors.fill: parent
                contentWidth: availableWidth
                ColumnLayout {
                    width: parent.width
                    y: Math.max(0, (tab.height - 120 - implicitHeight) / 2)
                    spacing: 8
                    KelvoIcon {
                        Layout.alignment: Qt.AlignHCenter
                        name: "forum"
                        size: 40
                        color: tab.theme.scheme.primary
                    }
                    StyledText {
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        text: tab.t.chatEmpty
                        textStyle: tab.theme.text.bodySmall
                        color: tab.theme.scheme.onSurfaceVariant
                    }
                }
            }

            // After the new row has its height.
            KitDelay {
                id: toEnd
                interval: 0
                onTriggered: list.positionViewAtEnd()
            }
            ListView {
                id: list
                objectName: "chatList"
                visible: tab.panel.chat.length > 0
                anchors.fill: parent
                clip: true
                spacing: 8
                model: tab.panel.chat
                // The newest message stays in view as messages come.
                onCountChanged: {
                    toEnd.running = false
                    toEnd.running = true
                }
                C.ScrollBar.vertical: C.ScrollBar {}
                delegate: Item {
                    id: row
                    required property int index
                    required property var modelData
                    readonly property bool mine: row.modelData.mine
                    width: list.width
                    implicitHeight: bubble.height
                    height: bubble.height

                    Rectangle {
                        id: bubble
                        objectName: "chatMessage" + row.index
                        readonly property real room: row.width * 0.85
                        width: messageText.width + 24
                        height: messageText.implicitHeight + 16
                        // Mine at the end side; the layout's mirroring turns the sides round.
                        anchors.right: row.mine ? parent.right : undefined
                        anchors.left: row.mine ? undefined : parent.left
                        radius: 12
                        color: row.mine ? tab.theme.scheme.primaryContainer
                                        : tab.theme.scheme.surfaceContainerHighest

                        // The message's width on one line, which the bubble takes up to its room.
                        StyledText {
                            id: natural
                            visible: false
                            text: row.modelData.text
                            font: messageText.font
                            wrapMode: Text.NoWrap
                        }
                        CopyableText {
                            id: messageText
                            objectName: "chatMessageText"
                            x: 12
                            y: 8
                            width: Math.min(bubble.room - 24, natural.implicitWidth + 6)
                            text: row.modelData.text
                            label: row.modelData.text
                            // A message reads in the direction of its own words, in either screen.
                            LayoutMirroring.enabled: false
                            horizontalAlignment: KitRules.typedTextIsRightToLeft(row.modelData.text)
                                                 ? Text.AlignRight : Text.AlignLeft
                            color: row.mine ? tab.theme.scheme.onPrimaryContainer
                                            : tab.theme.scheme.onSurface
                        }
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 4

            KelvoTextField {
                id: field
                objectName: "chatField"
                Layout.fillWidth: true
                placeholderText: tab.t.chatMessageLabel
                Accessible.name: tab.t.chatMessageLabel
                maximumLength: tab.panel.maxMessageLength
                enabled: tab.panel.ready
                text: tab.panel.chatText
                onTextEdited: tab.panel.chatText = field.text
                onAccepted: tab.panel.submit()
            }
            PanelIconButton {
                objectName: "chatSend"
                iconName: "send"
                tip: tab.t.chatSendMessage
                iconColor: tab.theme.scheme.primary
                enabled: tab.panel.canSend
                onClicked: tab.panel.sendMessage()
            }
        }
    }
}
