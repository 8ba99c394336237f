import QtQuick
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Session
import Kelvo.SessionScreen

// The host's body of an anytime-access preview, under the frame's header: what is going on, and
// that it ended once the session is over.
Item {
    id: region

    required property SessionViewState screen
    required property RemoteSession session
    required property bool arabic

    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property AppLocalizations t: L10n.of(region.arabic)

    objectName: "hostPreview"

    Column {
        width: Math.min(560, region.width - 48)
        anchors.centerIn: parent
        spacing: 12

        StyledText {
            objectName: "hostPreviewTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: region.t.hostPreviewLive
            textStyle: region.theme.text.headlineSmall
        }
        StyledText {
            objectName: "hostPreviewLine"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: region.session.terminal ? region.t.hostPreviewEnded : region.t.hostPreviewViewing
            color: region.theme.onSurfaceMuted
        }
    }
}
