import QtQuick
import Kelvo.Session
import Kelvo.SessionScreen

// Makes one region of the session screen from its component, in the component's own context,
// and gives it the screen, the session and the language. A Loader would make the item in a new
// context, which a region file with `pragma ComponentBehavior: Bound` refuses on Qt 6.4.
Item {
    id: host

    property Component component: null
    property SessionViewState screen: null
    property RemoteSession session: null
    property bool arabic: false
    readonly property Item item: made

    property Item made: null

    function remake() {
        if (made) {
            made.destroy()
            made = null
        }
        if (!component || !screen || !session)
            return
        made = component.createObject(host, {
            screen: host.screen,
            session: host.session,
            arabic: host.arabic,
            width: Qt.binding(() => host.width),
            height: Qt.binding(() => host.height)
        })
        if (!made)
            console.warn("session screen: a region could not be made:", component.errorString())
    }

    onComponentChanged: remake()
    onScreenChanged: remake()
    onSessionChanged: remake()
    onArabicChanged: if (made) made.arabic = host.arabic
    Component.onCompleted: remake()
    Component.onDestruction: if (made) made.destroy()
}
