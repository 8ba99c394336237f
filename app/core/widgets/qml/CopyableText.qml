import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit

// Text the person can select and copy with the platform's standard menu.
C.TextArea {
    id: copyable

    property kelvoTextStyle textStyle: KelvoStyle.theme.text.bodyMedium
    property string label
    // Set where the text is a code: its menu then says "Copy code" instead of the plain "Copy".
    property bool code: false

    readOnly: true
    selectByMouse: true
    wrapMode: Text.Wrap
    padding: 0
    background: null
    font: copyable.textStyle.font
    color: KelvoStyle.theme.scheme.onSurface
    selectionColor: KelvoStyle.theme.scheme.primaryContainer
    selectedTextColor: KelvoStyle.theme.scheme.onPrimaryContainer
    Accessible.name: copyable.label !== "" ? copyable.label : copyable.text

    // The platform's standard selection menu: copy what is selected, or select everything.
    C.Menu {
        id: menu
        objectName: "copyableMenu"
        C.MenuItem {
            objectName: "copyableCopy"
            text: copyable.code ? KitRules.l10n(copyable.LayoutMirroring.enabled).copyCode
                                : KitRules.l10n(copyable.LayoutMirroring.enabled).copy
            enabled: copyable.selectedText !== ""
            onTriggered: copyable.copy()
        }
        C.MenuItem {
            objectName: "copyableSelectAll"
            text: KitRules.l10n(copyable.LayoutMirroring.enabled).selectAll
            onTriggered: copyable.selectAll()
        }
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: menu.popup()
    }
}
