import QtQuick
import Kelvo.Session
import Kelvo.SessionScreen

// The end summary of a terminal session: outcome, duration, files to save, Done.
Item {
    id: region

    required property SessionViewState screen
    required property RemoteSession session
    required property bool arabic

    objectName: "endSummary"
}
