import QtQuick
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Host

// One host permission: its title and reason, a pill with its state and, while it is missing,
// the way to the system's settings. Narrower than 460 px the pill and action stack under the
// texts.
Item {
    id: row

    required property HostPermissionsModel model
    property bool arabic: false
    property string title
    property string reason
    property bool granted: false
    property string section
    readonly property bool narrow: row.width < 460
    readonly property AppLocalizations t: KitRules.l10n(row.arabic)

    implicitHeight: grid.implicitHeight

    GridLayout {
        id: grid
        width: row.width
        columns: row.narrow ? 1 : 2
        columnSpacing: 16
        rowSpacing: 8
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            StyledText {
                Layout.fillWidth: true
                text: row.title
                textStyle: KelvoStyle.theme.text.titleSmall
            }
            StyledText {
                Layout.fillWidth: true
                text: row.reason
                color: KelvoStyle.theme.scheme.onSurfaceVariant
            }
        }
        RowLayout {
            Layout.alignment: row.narrow ? Qt.AlignLeft : (Qt.AlignRight | Qt.AlignVCenter)
            spacing: 8
            StatusPill {
                objectName: row.objectName + "Pill"
                label: row.granted ? row.t.permAllowed : row.t.permNotYet
                tone: row.granted ? KelvoTone.Success : KelvoTone.Warning
            }
            KelvoButton {
                objectName: row.objectName + "Action"
                visible: !row.granted
                enabled: !row.model.busy
                kind: KelvoButton.Kind.Text
                text: row.t.permOpenSettings
                onClicked: row.model.openSettings(row.section)
            }
        }
    }
}
