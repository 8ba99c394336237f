import QtQuick
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Account

// The identity provider's browser step: the pairing code (or the return line), the browser
// button or the waiting line, and "Start again".
ColumnLayout {
    id: panel

    required property AuthDialogModel model
    required property AppLocalizations l10n
    readonly property kelvoTheme theme: KelvoStyle.theme

    spacing: 12

    StyledText {
        Layout.fillWidth: true
        visible: !panel.model.pairingEnded && panel.model.browserReturn
        text: panel.l10n.authBrowserReturnLine
    }
    Rectangle {
        Layout.fillWidth: true
        visible: !panel.model.pairingEnded && !panel.model.browserReturn
        implicitHeight: pairing.implicitHeight + 32
        radius: 12
        color: panel.theme.scheme.primaryContainer
        ColumnLayout {
            id: pairing
            anchors.fill: parent
            anchors.margins: 16
            StyledText {
                Layout.fillWidth: true
                text: panel.l10n.authPairingCode
                textStyle: panel.theme.text.titleSmall
                color: panel.theme.scheme.onPrimaryContainer
            }
            // Always left to right, whatever the screen's direction.
            Text {
                objectName: "pairingCode"
                Layout.fillWidth: true
                text: String.fromCharCode(0x2066) + panel.model.pairingCode + String.fromCharCode(0x2069)
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                font.family: "PlexArabic"
                font.pointSize: 32
                font.bold: true
                font.letterSpacing: 4
                color: panel.theme.scheme.onPrimaryContainer
            }
        }
    }
    StyledText {
        Layout.fillWidth: true
        visible: !panel.model.pairingEnded && !panel.model.browserReturn
        text: panel.l10n.authPairingLine
    }
    StyledText {
        Layout.fillWidth: true
        visible: !panel.model.pairingEnded && panel.model.browserOpened
        text: panel.l10n.authWaitingBrowser
        color: panel.theme.scheme.onSurfaceVariant
        Accessible.role: Accessible.AlertMessage
    }
    KelvoButton {
        objectName: "openBrowser"
        Layout.fillWidth: true
        visible: !panel.model.pairingEnded && !panel.model.browserOpened
        enabled: !panel.model.busy
        text: panel.l10n.authOpenBrowser
        onClicked: panel.model.openBrowser()
    }
    KelvoButton {
        objectName: "startAgain"
        kind: KelvoButton.Kind.Text
        enabled: !panel.model.busy && !panel.model.polling
        text: panel.l10n.authStartAgain
        onClicked: panel.model.startAgain()
    }
}
