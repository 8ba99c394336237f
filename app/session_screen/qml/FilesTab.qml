pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.SessionScreen

// The files: "Send a file · up to …" and one card per transfer of the session, in its order,
// with the state, the progress and the buttons the state allows.
Item {
    id: tab

    required property SessionPanelState panel
    required property bool arabic

    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property AppLocalizations t: L10n.of(tab.arabic)

    objectName: "filesTab"

    ColumnLayout {
        anchors.fill: parent
        spacing: 12

        KelvoButton {
            objectName: "sendFileButton"
            Layout.fillWidth: true
            kind: KelvoButton.Kind.Outlined
            iconName: "add"
            text: tab.panel.sendFileLabel
            enabled: tab.panel.canSendFile
            onClicked: tab.panel.sendFile()
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            StyledText {
                objectName: "filesEmpty"
                visible: tab.panel.cards.length === 0
                anchors.centerIn: parent
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: tab.t.filesNone
                textStyle: tab.theme.text.bodySmall
                color: tab.theme.scheme.onSurfaceVariant
            }

            ListView {
                id: list
                objectName: "transferList"
                visible: tab.panel.cards.length > 0
                anchors.fill: parent
                clip: true
                spacing: 8
                model: tab.panel.cards
                C.ScrollBar.vertical: C.ScrollBar {}
                delegate: Rectangle {
                    id: card
                    required property int index
                    required property var modelData
                    objectName: "transferCard" + card.index
                    width: list.width
                    height: cardColumn.implicitHeight + 24
                    radius: 12
                    color: tab.theme.scheme.surfaceContainerLow
                    border.width: 1
                    border.color: tab.theme.border

                    ColumnLayout {
                        id: cardColumn
                        x: 12
                        y: 12
                        width: card.width - 24
                        spacing: 4

                        StyledText {
                            objectName: "transferName"
                            Layout.fillWidth: true
                            text: card.modelData.name
                            font.weight: Font.DemiBold
                            maximumLineCount: 2
                            elide: Text.ElideRight
                        }
                        StyledText {
                            objectName: "transferLine"
                            Layout.fillWidth: true
                            text: card.modelData.line
                            textStyle: tab.theme.text.bodySmall
                            color: tab.theme.scheme.onSurfaceVariant
                        }
                        StyledText {
                            objectName: "transferSaved"
                            visible: card.modelData.savedLine !== ""
                            Layout.fillWidth: true
                            text: card.modelData.savedLine
                            textStyle: tab.theme.text.bodySmall
                            maximumLineCount: 2
                            elide: Text.ElideMiddle
                        }
                        KelvoProgressBar {
                            objectName: "transferProgress"
                            visible: card.modelData.running || card.modelData.saving
                            Layout.fillWidth: true
                            Layout.topMargin: 4
                            indeterminate: card.modelData.saving
                            value: card.modelData.progress
                        }
                        StyledText {
                            objectName: "transferProgressLine"
                            visible: card.modelData.running
                            Layout.fillWidth: true
                            text: card.modelData.progressLine
                            textStyle: tab.theme.text.bodySmall
                        }
                        Flow {
                            Layout.fillWidth: true
                            spacing: 4
                            KelvoButton {
                                objectName: "transferAccept"
                                visible: card.modelData.showAccept
                                kind: KelvoButton.Kind.Text
                                text: tab.t.filesAccept
                                enabled: card.modelData.acceptEnabled
                                onClicked: tab.panel.accept(card.modelData.id)
                                HoverHandler {
                                    id: acceptHover
                                }
                                KelvoToolTip {
                                    text: card.modelData.acceptTip
                                    shown: acceptHover.hovered && card.modelData.acceptTip !== ""
                                }
                            }
                            KelvoButton {
                                objectName: "transferSave"
                                visible: card.modelData.showSave
                                kind: KelvoButton.Kind.Text
                                text: tab.t.filesSaveFile
                                onClicked: tab.panel.save(card.modelData.id)
                            }
                            KelvoButton {
                                objectName: "transferCopy"
                                visible: card.modelData.showCopy
                                kind: KelvoButton.Kind.Text
                                iconName: "copy"
                                text: tab.t.filesCopyToClipboard
                                onClicked: tab.panel.copyToClipboard(card.modelData.id)
                            }
                            KelvoButton {
                                objectName: "transferStop"
                                visible: card.modelData.stopLabel !== ""
                                kind: KelvoButton.Kind.Text
                                text: card.modelData.stopLabel
                                onClicked: tab.panel.stop(card.modelData.id)
                            }
                        }
                    }
                }
            }
        }
    }
}
