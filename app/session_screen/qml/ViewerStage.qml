import QtQuick
import Kelvo.Session
import Kelvo.SessionScreen

// The viewer's stage: the remote screen, the band's bar, the overlay layer for notices.
Item {
    id: region

    required property SessionViewState screen
    required property RemoteSession session
    required property bool arabic

    objectName: "viewerStage"
}
