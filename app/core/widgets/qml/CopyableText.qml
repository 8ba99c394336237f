import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit

// Text the person can select and copy with the platform's standard menu.
C.TextArea {
    id: copyable

    property kelvoTextStyle textStyle: KelvoStyle.theme.text.bodyMedium
    property string label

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

    C.Menu {
        id: menu
        C.MenuItem {
            text: KitRules.l10n(copyable.LayoutMirroring.enabled).copyCode
            enabled: copyable.selectedText !== ""
            onTriggered: copyable.copy()
        }
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: menu.popup()
    }
}
