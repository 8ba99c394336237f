pragma Singleton
import QtQuick

// The kit's functions that act on a view: the transient notice of the nearest page scaffold and
// the confirmation dialog.
QtObject {
    // Made from its file: the dialog's own imports would otherwise make this singleton depend on
    // itself.
    readonly property Component confirmDialog: Qt.createComponent("qrc:/Kelvo/Kit/ConfirmDialog.qml")

    // Shows the text in the notice of the nearest PageScaffold above `item`; without one nothing
    // happens.
    function showNotice(item: Item, text: string) {
        for (let p = item; p; p = p.parent) {
            if (p.objectName === "kelvoPageScaffold") {
                p.showNotice(text)
                return true
            }
        }
        return false
    }

    // Asks for a confirmation in a dialog over `item`'s window and calls done(true) only when the
    // confirm button was pressed; cancel, a tap outside and a dismissal give done(false).
    function confirmAction(item: Item, message: string, confirmLabel: string, title: string,
                           destructive: bool, done) {
        let root = item
        while (root.parent)
            root = root.parent
        const dialog = confirmDialog.createObject(root, {
            message: message,
            confirmLabel: confirmLabel,
            title: title,
            destructive: destructive,
            arabic: item.LayoutMirroring.enabled
        })
        dialog.answered.connect(function (confirmed) {
            done(confirmed)
            dialog.destroy()
        })
        dialog.open()
        return dialog
    }
}
