import QtQuick
import Kelvo.Core
import Kelvo.Kit
import Kelvo.SessionScreen

// The cover over a host screen that cannot be shown (`SessionNoticesState.cover`): the stage's
// own colour over everything, and centred, scrollable, at most 440 wide with room above for the
// toolbar and below for the notices, the icon, the title, the text and "Connection details".
// One live region for screen readers.
Rectangle {
    id: cover

    required property var model
    required property rect column
    required property bool arabic
    signal details()

    readonly property kelvoTheme theme: KelvoStyle.theme

    color: "#07101D"

    Flickable {
        x: cover.column.x
        y: cover.column.y
        width: cover.column.width
        height: cover.column.height
        contentWidth: width
        contentHeight: Math.max(height, coverBody.implicitHeight)
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: coverBody
            objectName: "peerScreenCoverBody"
            width: parent.width
            y: Math.max(0, (parent.height - implicitHeight) / 2)
            spacing: 12
            Accessible.role: Accessible.AlertMessage
            Accessible.name: (cover.model.title ?? "") + ". " + (cover.model.text ?? "")

            KelvoIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                size: 44
                color: "#FFFFFF"
                name: cover.model.icon === "shield" ? "adminShield"
                    : cover.model.icon === "stopped" ? "screenShareStopped"
                    : cover.model.icon === "pause" ? "pause" : "hourglass"
            }
            StyledText {
                objectName: "peerScreenCoverTitle"
                width: parent.width
                text: cover.model.title ?? ""
                textStyle: cover.theme.text.titleLarge
                color: "#FFFFFF"
                horizontalAlignment: Text.AlignHCenter
            }
            StyledText {
                objectName: "peerScreenCoverText"
                width: parent.width
                text: cover.model.text ?? ""
                color: "#A8B3CC"
                horizontalAlignment: Text.AlignHCenter
            }
            StageNoticeButton {
                id: detailsButton
                objectName: "coverConnectionDetails"
                anchors.horizontalCenter: parent.horizontalCenter
                text: L10n.of(cover.arabic).coverConnectionDetails
                iconName: "desktop"
                background: Rectangle {
                    radius: cover.theme.controlRadius
                    color: detailsButton.hovered ? Qt.rgba(1, 1, 1, 0.12) : "transparent"
                }
                onClicked: cover.details()
            }
        }
    }
}
