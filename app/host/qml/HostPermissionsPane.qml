import QtQuick
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Host

// This computer's two host permissions: a row each with its state and the way to the system's
// settings, the set-up and re-check buttons. With the header it stands in a card of its own.
Item {
    id: pane

    property bool arabic: false
    property bool showHeader: true
    // Made by the page that shows the pane; the pane watches it while it is shown.
    required property HostPermissionsModel model

    readonly property AppLocalizations t: KitRules.l10n(pane.arabic)

    LayoutMirroring.enabled: pane.arabic
    LayoutMirroring.childrenInherit: true
    implicitWidth: 560
    Component.onCompleted: pane.model.watching = true
    Component.onDestruction: pane.model.watching = false
    implicitHeight: pane.showHeader ? card.implicitHeight : content.implicitHeight

    Pane {
        id: card
        visible: pane.showHeader
        width: pane.width
        ColumnLayout {
            width: parent.width
            spacing: 16
            SectionHeading {
                Layout.fillWidth: true
                title: pane.t.thisDevice
                subtitle: pane.t.permSubtitle
            }
            Item {
                id: cardSlot
                Layout.fillWidth: true
                implicitHeight: content.implicitHeight
            }
        }
    }

    // The rows and buttons: inside the card with the header, else on their own.
    ColumnLayout {
        id: content
        parent: pane.showHeader ? cardSlot : pane
        width: parent ? parent.width : 0
        spacing: 14

        InlineNotice {
            objectName: "permissionsError"
            Layout.fillWidth: true
            visible: pane.model.error.length > 0
            message: pane.model.error
            error: true
        }

        HostPermissionRow {
            objectName: "screenRow"
            Layout.fillWidth: true
            model: pane.model
            arabic: pane.arabic
            title: pane.t.permShareTitle
            reason: pane.t.permShareReason
            granted: pane.model.known && pane.model.screen
            section: "screen"
        }
        KelvoDivider { Layout.fillWidth: true }
        HostPermissionRow {
            objectName: "inputRow"
            Layout.fillWidth: true
            model: pane.model
            arabic: pane.arabic
            title: pane.t.permControlTitle
            reason: pane.t.permControlReason
            granted: pane.model.known && pane.model.input
            section: "input"
        }

        StyledText {
            objectName: "permissionsHint"
            Layout.fillWidth: true
            visible: pane.model.missing
            text: pane.t.permRestartHint
            textStyle: KelvoStyle.theme.text.bodySmall
            color: KelvoStyle.theme.scheme.onSurfaceVariant
        }

        Flow {
            Layout.fillWidth: true
            spacing: 10
            KelvoButton {
                objectName: "setUpPermissions"
                visible: pane.model.missing
                enabled: !pane.model.busy
                text: pane.t.permSetUpAll
                onClicked: pane.model.check(false, true)
            }
            KelvoButton {
                objectName: "checkAgain"
                kind: KelvoButton.Kind.Outlined
                enabled: !pane.model.busy
                text: pane.t.permCheckAgain
                onClicked: pane.model.check(false, false)
            }
        }
    }
}
