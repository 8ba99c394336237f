import QtQuick
import QtQuick.Layouts
import Kelvo.Core

// A message in a tone-coloured box: the explicit tone, else danger for an error, else info.
// One live region for screen readers.
Rectangle {
    id: notice

    property string message
    property int tone: -1
    property bool error: false
    property Component action: null

    readonly property int effectiveTone: notice.tone >= 0 ? notice.tone
                                         : notice.error ? KelvoTone.Danger : KelvoTone.Info
    readonly property color foreground: KelvoStyle.colors.foreground(notice.effectiveTone)

    implicitWidth: 480
    implicitHeight: column.implicitHeight + 24
    radius: 12
    color: KelvoStyle.colors.background(notice.effectiveTone)
    border.width: 1
    border.color: KelvoStyle.theme.highContrast ? notice.foreground
                                                : Qt.rgba(notice.foreground.r, notice.foreground.g,
                                                          notice.foreground.b, 0.35)
    Accessible.role: Accessible.AlertMessage
    Accessible.name: notice.message

    ColumnLayout {
        id: column
        x: 14
        y: 12
        width: notice.width - 28
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            KelvoIcon {
                Layout.alignment: Qt.AlignTop
                name: notice.effectiveTone === KelvoTone.Danger ? "error"
                    : notice.effectiveTone === KelvoTone.Warning ? "warning"
                    : notice.effectiveTone === KelvoTone.Success ? "checkCircle" : "info"
                size: 18
                color: notice.foreground
            }
            StyledText {
                objectName: "noticeMessage"
                Layout.fillWidth: true
                text: notice.message
                color: notice.foreground
            }
        }
        Loader {
            Layout.alignment: Qt.AlignLeft
            sourceComponent: notice.action
            active: notice.action !== null
            visible: active
        }
    }
}
