import QtQuick
import QtQuick.Layouts
import Kelvo.Core

// The column of a state view: mark, title, message and action, centred, at most 440 wide.
Item {
    id: state_

    property int tone: KelvoTone.Info
    property string iconName: "info"
    property bool busy: false
    property string title
    property string message
    property Component action: null
    property bool inPane: false
    // A built-in action button, used when `action` is not given.
    property string actionText
    property string actionIcon
    property bool actionFilled: false
    property bool actionEnabled: true

    signal actionClicked()

    readonly property kelvoTheme theme: KelvoStyle.theme

    implicitWidth: 440
    implicitHeight: column.implicitHeight + (state_.inPane ? 48 : 0)

    Pane {
        anchors.fill: parent
        visible: state_.inPane
        padding: 0
    }

    ColumnLayout {
        id: column
        width: Math.min(440, state_.width - (state_.inPane ? 48 : 0))
        anchors.centerIn: parent
        spacing: 12

        StateMark {
            Layout.alignment: Qt.AlignHCenter
            tone: state_.tone
            iconName: state_.iconName
            busy: state_.busy
        }
        StyledText {
            objectName: "stateTitle"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: state_.title
            textStyle: state_.theme.text.titleMedium
        }
        StyledText {
            objectName: "stateMessage"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            visible: state_.message !== ""
            text: state_.message
            color: state_.theme.scheme.onSurfaceVariant
        }
        Loader {
            Layout.alignment: Qt.AlignHCenter
            sourceComponent: state_.action
            active: state_.action !== null
            visible: active
        }
        KelvoButton {
            objectName: "stateAction"
            Layout.alignment: Qt.AlignHCenter
            visible: state_.action === null && state_.actionText !== ""
            kind: state_.actionFilled ? KelvoButton.Kind.Filled : KelvoButton.Kind.Outlined
            iconName: state_.actionIcon
            text: state_.actionText
            enabled: state_.actionEnabled
            onClicked: state_.actionClicked()
        }
    }
}
