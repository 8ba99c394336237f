pragma ComponentBehavior: Bound

import QtQuick
import Kelvo.Core
import Kelvo.Kit
import Kelvo.SessionScreen

// One banner between the frame's header and its body (`SessionNoticesState.banners`): a
// full-width strip with its message and, at the end, its buttons; the button the banner names
// takes the keyboard focus when it is shown.
Rectangle {
    id: banner

    required property var model
    required property bool saving
    signal run(string action)

    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property string kind: banner.model.kind

    objectName: "banner_" + banner.kind
    implicitHeight: Math.max(bannerRow.implicitHeight, 44) + 20
    color: banner.kind === "error" ? KelvoStyle.colors.background(KelvoTone.Danger)
                                   : banner.theme.scheme.surfaceContainer
    Accessible.role: banner.model.live ? Accessible.AlertMessage : Accessible.StaticText
    Accessible.name: banner.model.title !== "" ? banner.model.title : banner.model.text

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: banner.theme.border
    }

    Row {
        id: bannerRow
        x: 16
        width: banner.width - 32
        anchors.verticalCenter: parent.verticalCenter
        spacing: 12

        Spinner {
            id: spinner
            visible: banner.kind === "reconnect"
            width: 20
            height: 20
            tint: banner.theme.scheme.primary
            anchors.verticalCenter: parent.verticalCenter
        }
        KelvoIcon {
            id: leading
            visible: banner.kind === "incomingCall"
            name: "call"
            size: 22
            color: banner.theme.scheme.primary
            anchors.verticalCenter: parent.verticalCenter
        }
        Column {
            id: message
            width: bannerRow.width - buttons.width - bannerRow.spacing
                   - (spinner.visible ? spinner.width + bannerRow.spacing : 0)
                   - (leading.visible ? leading.width + bannerRow.spacing : 0)
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4

            StyledText {
                objectName: "bannerTitle_" + banner.kind
                visible: banner.model.title !== ""
                width: message.width
                text: banner.model.title
                textStyle: banner.theme.text.titleMedium
            }
            StyledText {
                objectName: "bannerText_" + banner.kind
                visible: banner.model.text !== ""
                width: message.width
                text: banner.model.text
                color: banner.kind === "error" ? KelvoStyle.colors.foreground(KelvoTone.Danger)
                                               : banner.theme.scheme.onSurface
            }
            Repeater {
                model: banner.model.lines
                delegate: StyledText {
                    required property string modelData
                    width: message.width
                    text: modelData
                    textStyle: banner.theme.text.bodySmall
                    color: banner.theme.onSurfaceMuted
                }
            }
        }
        Row {
            id: buttons
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            Repeater {
                model: banner.model.buttons
                delegate: KelvoButton {
                    required property var modelData
                    objectName: "bannerButton_" + modelData.action
                    text: modelData.label
                    kind: modelData.filled ? KelvoButton.Kind.Filled : KelvoButton.Kind.Text
                    iconName: modelData.action === "saveRecording" ? "download" : ""
                    enabled: modelData.action !== "saveRecording" || !banner.saving
                    onClicked: banner.run(modelData.action)
                    Component.onCompleted: if (modelData.action === banner.model.focus) forceActiveFocus()
                }
            }
        }
    }
}
