import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit

// The frame of the account dialogs that are not the sign-in dialog: a title, scrolling
// content of a given width and the actions at the end of the foot. Nothing outside closes it.
C.Dialog {
    id: frame

    property bool arabic: false
    property real panelWidth: 440
    property alias actions: actionRow.data
    default property alias content: column.data
    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property real windowWidth: frame.parent ? frame.parent.width : 800
    readonly property real windowHeight: frame.parent ? frame.parent.height : 600

    modal: true
    visible: true
    closePolicy: C.Popup.NoAutoClose
    padding: 24
    x: (frame.windowWidth - frame.width) / 2
    y: Math.max(12, (frame.windowHeight - frame.height) / 2)
    width: Math.min(frame.panelWidth + 48, frame.windowWidth - 24)
    height: Math.min(frame.windowHeight - 24, implicitHeight)
    enter: null
    exit: null

    background: Rectangle {
        color: frame.theme.scheme.surface
        radius: frame.theme.cardRadius
        border.width: frame.theme.highContrast ? 1 : 0
        border.color: frame.theme.scheme.outline
    }
    header: StyledText {
        LayoutMirroring.enabled: frame.arabic
        leftPadding: 24
        rightPadding: 24
        topPadding: 24
        text: frame.title
        textStyle: frame.theme.text.headlineSmall
        Accessible.role: Accessible.Heading
    }
    C.ScrollView {
        id: scroller
        anchors.fill: parent
        LayoutMirroring.enabled: frame.arabic
        LayoutMirroring.childrenInherit: true
        contentWidth: availableWidth
        implicitHeight: column.implicitHeight
        clip: true
        ColumnLayout {
            id: column
            width: scroller.availableWidth
            spacing: 12
        }
    }
    footer: RowLayout {
        LayoutMirroring.enabled: frame.arabic
        LayoutMirroring.childrenInherit: true
        Item { Layout.fillWidth: true }
        Row {
            id: actionRow
            Layout.margins: 16
            spacing: 8
        }
    }
}
