import QtQuick
import Kelvo.Core
import Kelvo.Kit

// The notice built from the server's risk signal about the helper's account: nothing without a
// text, else the text in its tone with a gap of 12 below it.
Item {
    id: signal

    property string text
    property int tone: KelvoTone.Warning

    visible: signal.text !== ""
    implicitHeight: signal.visible ? notice.implicitHeight + 12 : 0
    height: implicitHeight

    InlineNotice {
        id: notice
        objectName: "signalNotice"
        width: signal.width
        tone: signal.tone
        message: signal.text
    }
}
