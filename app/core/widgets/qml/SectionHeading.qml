import QtQuick
import QtQuick.Layouts
import Kelvo.Core

// A section title (title large) with an optional subtitle and a trailing element at the end.
Item {
    id: heading

    property string title
    property string subtitle
    property Component trailing: null

    readonly property kelvoTheme theme: KelvoStyle.theme

    implicitWidth: 480
    implicitHeight: row.implicitHeight

    RowLayout {
        id: row
        width: heading.width
        spacing: 12

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: heading.subtitle === "" ? Qt.AlignVCenter : Qt.AlignTop
            spacing: 2
            StyledText {
                Layout.fillWidth: true
                text: heading.title
                textStyle: heading.theme.text.titleLarge
                Accessible.role: Accessible.Heading
            }
            StyledText {
                Layout.fillWidth: true
                text: heading.subtitle
                visible: heading.subtitle !== ""
                color: heading.theme.scheme.onSurfaceVariant
            }
        }
        Loader {
            sourceComponent: heading.trailing
            active: heading.trailing !== null
            visible: active
            Layout.alignment: heading.subtitle === "" ? Qt.AlignVCenter : Qt.AlignTop
        }
    }
}
