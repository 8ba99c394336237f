import QtQuick
import Kelvo.Session
import Kelvo.SessionScreen

// The viewer's waiting card before the stage: views A (code and link), B (security code), C.
Item {
    id: region

    required property SessionViewState screen
    required property RemoteSession session
    required property bool arabic

    objectName: "viewerWaiting"
}
