import QtQuick
import Kelvo.Session
import Kelvo.SessionScreen

// The host's choice of what to share: Share my screen, the screen tiles, Include sound.
Item {
    id: region

    required property SessionViewState screen
    required property RemoteSession session
    required property bool arabic

    objectName: "chooseScreen"
}
