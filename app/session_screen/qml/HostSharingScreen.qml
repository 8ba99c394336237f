import QtQuick
import Kelvo.Session
import Kelvo.SessionScreen

// The host's sharing screen: request cards, the status card, the shared preview.
Item {
    id: region

    required property SessionViewState screen
    required property RemoteSession session
    required property bool arabic

    objectName: "hostSharingScreen"
}
