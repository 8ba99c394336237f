import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit

// A setting with a switch at its end: a title and an optional line under it.
Item {
    id: switchRow

    property string title
    property string subtitle
    property bool checked: false
    readonly property kelvoTheme theme: KelvoStyle.theme

    signal toggled(bool on)

    implicitHeight: Math.max(toggle.implicitHeight, texts.implicitHeight)
    opacity: switchRow.enabled ? 1 : 0.6

    RowLayout {
        anchors.fill: parent
        spacing: 12
        Column {
            id: texts
            Layout.fillWidth: true
            StyledText {
                width: parent.width
                text: switchRow.title
                textStyle: switchRow.theme.text.bodyLarge
                wrapMode: Text.Wrap
            }
            StyledText {
                width: parent.width
                visible: switchRow.subtitle !== ""
                text: switchRow.subtitle
                textStyle: switchRow.theme.text.bodySmall
                color: switchRow.theme.onSurfaceMuted
                wrapMode: Text.Wrap
            }
        }
        C.Switch {
            id: toggle
            objectName: switchRow.objectName + "Switch"
            checked: switchRow.checked
            enabled: switchRow.enabled
            Accessible.name: switchRow.title
            onToggled: {
                const on = toggle.checked
                toggle.checked = Qt.binding(() => switchRow.checked)
                switchRow.toggled(on)
            }
        }
    }
}
