import QtQuick
import Kelvo.Session
import Kelvo.SessionScreen

// The host preview of an anytime-access session: the whole screen, with the frame's header.
Item {
    id: region

    required property SessionViewState screen
    required property RemoteSession session
    required property bool arabic

    objectName: "hostPreview"
}
