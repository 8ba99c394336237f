import QtQuick
import Kelvo.Core
import Kelvo.Kit

// An icon button of a device row, with its tooltip and the device's name for screen readers.
RowAction {
    id: iconAction

    property string iconName
    property string tip
    property bool selected: false
    readonly property kelvoTheme theme: KelvoStyle.theme


    KelvoButton {
        id: button
        kind: KelvoButton.Kind.Text
        iconName: iconAction.iconName
        text: ""
        enabled: iconAction.enabled
        checkable: false
        Accessible.name: iconAction.tip
        Accessible.checked: iconAction.selected
        onClicked: iconAction.clicked()
        KelvoToolTip {
            text: iconAction.tip
            shown: button.hovered || button.visualFocus
        }
    }
}
