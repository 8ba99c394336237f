import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit
import Kelvo.SessionScreen

// The viewer's control element on the toolbar and its handle: view only with the time since the
// connection, control on or paused, or the request for control.
C.AbstractButton {
    id: controlElement

    required property StageViewState stage
    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property color barText: "#FFFFFF"
    readonly property color barMuted: "#A9B6C8"
    readonly property color barColour: "#0E1A2B"

    objectName: "requestControl"
    readonly property string form: controlElement.stage.controlForm
    readonly property bool request: form === "request"
    // The pressable request sits on the theme's filled colour; the pills and the disabled
    // request on the dark bar take white.
    readonly property color label: request && controlElement.stage.controlEnabled
                                   ? controlElement.theme.scheme.onPrimary : controlElement.barText
    property string elapsed: controlElement.stage.elapsedText()
    height: 40
    leftPadding: 14
    rightPadding: 16
    text: form === "viewOnly" && elapsed !== ""
          ? controlElement.stage.controlText + " · " + elapsed : controlElement.stage.controlText
    enabled: request && controlElement.stage.controlEnabled
    focusPolicy: request ? Qt.StrongFocus : Qt.NoFocus
    Accessible.role: request ? Accessible.Button : Accessible.StaticText
    Accessible.name: controlElement.stage.controlText
    onClicked: controlElement.stage.requestControl()

    Timer {
        interval: 1000
        repeat: true
        running: controlElement.form === "viewOnly"
        onTriggered: controlElement.elapsed = controlElement.stage.elapsedText()
    }

    contentItem: Row {
        spacing: 8
        KelvoIcon {
            name: "mouse"
            size: 18
            visible: controlElement.form !== "viewOnly"
            color: controlElement.label
            anchors.verticalCenter: parent.verticalCenter
        }
        StyledText {
            text: controlElement.text
            textStyle: controlElement.theme.text.labelLarge
            color: controlElement.label
            wrapMode: Text.NoWrap
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    background: Rectangle {
        radius: controlElement.request ? controlElement.theme.controlRadius : height / 2
        color: controlElement.request && controlElement.stage.controlEnabled
               ? (controlElement.down ? Qt.darker(controlElement.theme.scheme.primary, 1.15)
                                      : controlElement.theme.scheme.primary)
               : controlElement.stage.controlBackground
        // "Control paused" has the bar's own colour; its edge keeps it a pill.
        border.width: !controlElement.request
                      && Qt.colorEqual(controlElement.stage.controlBackground, controlElement.barColour) ? 1 : 0
        border.color: controlElement.barMuted
        FocusRing {
            shown: controlElement.visualFocus
        }
    }
}
