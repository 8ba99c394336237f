import QtQuick
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Account

// "Confirm it is you": the code the refused request asks for.
AccountDialog {
    id: dialog

    required property StepUpModel model
    readonly property AppLocalizations l10n: KitRules.l10n(dialog.model.arabic)

    objectName: "stepUpDialog"
    arabic: dialog.model.arabic
    panelWidth: 400
    title: dialog.l10n.stepUpTitle

    KelvoProgressBar {
        Layout.fillWidth: true
        visible: dialog.model.busy
    }
    InlineNotice {
        Layout.fillWidth: true
        visible: dialog.model.error !== ""
        message: dialog.model.error
        error: true
    }
    StyledText {
        Layout.fillWidth: true
        visible: dialog.model.ready
        text: dialog.model.line
    }
    LabeledTextField {
        objectName: "stepUpCode"
        Layout.fillWidth: true
        visible: dialog.model.ready
        enabled: !dialog.model.busy
        label: dialog.l10n.stepUpCodeLabel
        helperText: dialog.model.code.length + " / " + dialog.model.codeLimit
        text: dialog.model.code
        field.maximumLength: dialog.model.codeLimit
        field.horizontalAlignment: Text.AlignLeft
        field.onTextEdited: dialog.model.code = field.text
        field.onAccepted: dialog.model.confirm()
    }

    actions: [
        KelvoButton {
            kind: KelvoButton.Kind.Text
            enabled: !dialog.model.busy
            text: dialog.l10n.cancel
            onClicked: dialog.model.cancel()
        },
        KelvoButton {
            objectName: "stepUpConfirm"
            enabled: dialog.model.canConfirm
            text: dialog.l10n.confirm
            onClicked: dialog.model.confirm()
        }
    ]
}
