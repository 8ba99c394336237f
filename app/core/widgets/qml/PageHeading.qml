import QtQuick
import QtQuick.Layouts
import Kelvo.Core

// The title of a page: headline large at 500 or wider; the action beside the title at 680 or
// wider, else under it.
Item {
    id: heading

    property string title
    property string subtitle
    property Component action: null

    readonly property bool largeTitle: heading.width >= 500
    readonly property bool actionBeside: heading.width >= 680
    readonly property kelvoTheme theme: KelvoStyle.theme

    implicitWidth: 600
    implicitHeight: grid.implicitHeight

    GridLayout {
        id: grid
        width: heading.width
        columns: heading.actionBeside ? 2 : 1
        columnSpacing: 16
        rowSpacing: 12

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            StyledText {
                objectName: "pageHeadingTitle"
                Layout.fillWidth: true
                text: heading.title
                textStyle: heading.largeTitle ? heading.theme.text.headlineLarge
                                              : heading.theme.text.headlineMedium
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
            sourceComponent: heading.action
            active: heading.action !== null
            visible: active
            Layout.alignment: heading.actionBeside ? Qt.AlignVCenter : Qt.AlignLeft
        }
    }
}
