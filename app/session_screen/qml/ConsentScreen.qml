import QtQuick
import Kelvo.Session
import Kelvo.SessionScreen

// The host's consent card: the helper's request, Allow and Decline (60).
Item {
    id: region

    required property SessionViewState screen
    required property RemoteSession session
    required property bool arabic

    objectName: "consentScreen"
}
