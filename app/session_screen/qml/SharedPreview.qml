pragma ComponentBehavior: Bound
import QtQuick
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Session
import Kelvo.SessionScreen

// The preview of the shared screen, fitted whole in a 16:9 box, with the viewer's marks over it.
Rectangle {
    id: card
    required property HostSharingState sharing
    required property RemoteSession session
    required property bool arabic
    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property AppLocalizations t: L10n.of(card.arabic)

    objectName: "sharedPreview"
    implicitHeight: width * 9 / 16
    radius: card.theme.cardRadius
    color: "#14171C"
    border.width: 1
    border.color: card.theme.border
    clip: true

    SharedPreviewVideo {
        id: preview
        objectName: "sharedPreviewVideo"
        anchors.fill: parent
        anchors.margins: 1
        session: card.session
    }
    Marks {
        objectName: "sharedPreviewMarks"
        cornerRadius: card.theme.cardRadius - 1
        anchors.fill: preview
        points: card.sharing.marks
        videoSize: preview.videoSize
    }
}
