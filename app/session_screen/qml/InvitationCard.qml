import QtQuick
import Kelvo.Session
import Kelvo.SessionScreen

// The host's invitation card: the support code, Copy invitation, the request section.
Item {
    id: region

    required property SessionViewState screen
    required property RemoteSession session
    required property bool arabic

    objectName: "invitationCard"
}
