pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit
import Kelvo.SessionScreen

// One of the stage's notices (`SessionNoticesState.notices`): a dark bubble (0E1A2B at 92 %,
// radius 18, white content, 8 of space below it) with the text, the reconnect lines, the code
// or the buttons and, when it can be dismissed, a close button at the end; the clipboard button
// and the call pill stand centred without a bubble.
Item {
    id: notice

    required property var model
    required property bool arabic
    // Runs a button's action, and a close button's dismissal, by name.
    signal run(string action)
    signal dismiss(string kind)

    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property string kind: notice.model.kind
    readonly property var buttons: notice.model.buttons
    readonly property color bubbleColour: Qt.rgba(0x0E / 255, 0x1A / 255, 0x2B / 255, 0.92)

    objectName: "notice_" + notice.kind
    implicitHeight: (notice.model.bubble ? bubble.height : pill.height) + 8

    // The clipboard button and the call pill.
    Item {
        id: pill
        visible: !notice.model.bubble
        width: notice.width
        height: visible ? 44 : 0

        C.AbstractButton {
            id: pillButton
            objectName: notice.kind === "clipboard" ? "noticeButton_openClipboard" : "callPill"
            anchors.centerIn: parent
            height: 40
            leftPadding: 16
            rightPadding: 18
            enabled: notice.kind === "clipboard"
            focusPolicy: enabled ? Qt.StrongFocus : Qt.NoFocus
            text: notice.model.text
            Accessible.role: enabled ? Accessible.Button : Accessible.StaticText
            Accessible.name: notice.model.text
            onClicked: notice.run("openClipboard")
            contentItem: Row {
                spacing: 8
                KelvoIcon {
                    name: notice.kind === "clipboard" ? "paste"
                        : notice.model.text === L10n.of(notice.arabic).noticeYouAreMuted ? "micOff" : "mic"
                    size: 18
                    color: "#FFFFFF"
                    anchors.verticalCenter: parent.verticalCenter
                }
                StyledText {
                    text: pillButton.text
                    textStyle: notice.theme.text.labelLarge
                    color: "#FFFFFF"
                    wrapMode: Text.NoWrap
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            background: Rectangle {
                radius: height / 2
                color: notice.kind === "clipboard"
                       ? (pillButton.down ? Qt.darker("#2F4A6D", 1.15) : "#2F4A6D")
                       : notice.bubbleColour
                FocusRing {
                    shown: pillButton.visualFocus
                }
            }
        }
    }

    Rectangle {
        id: bubble
        visible: notice.model.bubble
        width: notice.width
        height: visible ? content.implicitHeight + 24 : 0
        radius: 18
        color: notice.bubbleColour
        Accessible.role: notice.model.live ? Accessible.AlertMessage : Accessible.StaticText
        Accessible.name: notice.model.text

        Row {
            id: content
            x: 16
            y: 12
            width: bubble.width - 32
            spacing: 12
            readonly property real textWidth: content.width - (closeButton.visible ? closeButton.width + 12 : 0)
                                              - (spinner.visible ? spinner.width + 12 : 0)
                                              - (recordingDot.visible ? recordingDot.width + 12 : 0)
                                              - (callIcon.visible ? callIcon.width + 12 : 0)

            Spinner {
                id: spinner
                visible: notice.kind === "reconnecting"
                width: 18
                height: 18
                tint: "#FFFFFF"
            }
            Rectangle {
                id: recordingDot
                visible: notice.kind === "peerRecording"
                width: 10
                height: 10
                radius: 5
                y: 6
                color: "#FF4D4F"
            }
            KelvoIcon {
                id: callIcon
                visible: notice.kind === "incomingCall"
                name: "call"
                size: 20
                color: "#FFFFFF"
            }
            Column {
                id: body
                width: content.textWidth
                spacing: 8

                StyledText {
                    objectName: "noticeText_" + notice.kind
                    width: body.width
                    text: notice.model.text
                    textStyle: notice.kind === "reconnecting" ? notice.theme.text.titleSmall
                                                              : notice.theme.text.bodyMedium
                    font.weight: notice.kind === "reconnecting" ? Font.DemiBold : notice.theme.text.bodyMedium.font.weight
                    color: "#FFFFFF"
                    horizontalAlignment: notice.model.centred ? Text.AlignHCenter : Text.AlignLeft
                }
                Repeater {
                    model: notice.model.lines
                    delegate: StyledText {
                        required property string modelData
                        width: body.width
                        text: modelData
                        textStyle: notice.theme.text.bodySmall
                        color: "#C9D3E3"
                    }
                }
                // The code to read out: left to right in both languages.
                Text {
                    objectName: "noticeCode"
                    visible: notice.model.code !== ""
                    width: body.width
                    LayoutMirroring.enabled: false
                    horizontalAlignment: Text.AlignHCenter
                    text: "\u2066" + notice.model.code + "\u2069"
                    font.family: notice.theme.text.bodyMedium.font.family
                    font.pixelSize: 30
                    font.bold: true
                    font.letterSpacing: 4
                    color: "#FFFFFF"
                    Accessible.name: L10n.of(notice.arabic).noticeSecurityCode + " " + notice.model.code
                }
                Flow {
                    visible: notice.buttons.length > 0
                    width: body.width
                    spacing: 8
                    Repeater {
                        model: notice.buttons
                        delegate: StageNoticeButton {
                            required property var modelData
                            objectName: "noticeButton_" + modelData.action
                            text: modelData.label
                            filled: modelData.filled
                            onClicked: notice.run(modelData.action)
                        }
                    }
                }
            }
            C.AbstractButton {
                id: closeButton
                objectName: "noticeClose_" + notice.kind
                visible: notice.model.closable
                // Level with a one-line text; beside a longer one, in its middle.
                anchors.verticalCenter: parent.verticalCenter
                width: 32
                height: 32
                text: L10n.of(notice.arabic).close
                Accessible.role: Accessible.Button
                Accessible.name: closeButton.text
                onClicked: notice.dismiss(notice.kind)
                contentItem: Item {
                    KelvoIcon {
                        anchors.centerIn: parent
                        name: "close"
                        size: 18
                        color: "#FFFFFF"
                    }
                }
                background: Rectangle {
                    radius: height / 2
                    color: closeButton.hovered ? Qt.rgba(1, 1, 1, 0.12) : "transparent"
                    FocusRing {
                        shown: closeButton.visualFocus
                    }
                }
                KelvoToolTip {
                    text: closeButton.text
                    shown: closeButton.hovered || closeButton.visualFocus
                }
            }
        }
    }
}
