import QtQuick
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Account

// "Two-step sign-in": the status, the set-up with its QR code and key, the recovery codes and
// turning it off, as the model's state says.
AccountDialog {
    id: view

    required property AuthenticatorModel model
    required property Workspace workspace
    readonly property AppLocalizations l10n: KitRules.l10n(view.workspace.arabic)
    readonly property string state: view.model.state

    objectName: "authenticatorView"
    arabic: view.workspace.arabic
    panelWidth: 440
    title: view.l10n.mfaTitle

    LoadingState {
        Layout.fillWidth: true
        visible: view.state === "loading"
    }
    ErrorState {
        Layout.fillWidth: true
        visible: view.state === "failed"
        message: view.model.error
        canRetry: true
        onRetry: view.model.load()
    }

    // The recovery codes, once.
    InlineNotice {
        Layout.fillWidth: true
        visible: view.state === "codes"
        message: view.l10n.mfaSaveCodes
        tone: KelvoTone.Warning
    }
    CopyableText {
        objectName: "recoveryCodes"
        Layout.fillWidth: true
        visible: view.state === "codes"
        text: view.model.recoveryCodesText
        code: true
        horizontalAlignment: Text.AlignLeft
    }
    CopyButton {
        visible: view.state === "codes"
        copyText: view.model.recoveryCodesText
        label: view.l10n.mfaCopyCodes
    }

    // On.
    StatusPill {
        visible: view.state === "on"
        label: view.l10n.mfaOn
        positive: true
    }
    StyledText {
        Layout.fillWidth: true
        visible: view.state === "on" || view.state === "off"
        text: view.model.explanation
    }

    // Setting up.
    StyledText {
        Layout.fillWidth: true
        visible: view.state === "setup"
        text: view.l10n.mfaScanStep
        textStyle: view.theme.text.titleMedium
    }
    SupportQrCode {
        objectName: "setupQr"
        Layout.alignment: Qt.AlignHCenter
        visible: view.state === "setup"
        size: 160
        data: view.model.address
        semanticsLabel: view.l10n.mfaQrLabel
    }
    StyledText {
        Layout.fillWidth: true
        visible: view.state === "setup"
        text: view.l10n.mfaCantScan
        textStyle: view.theme.text.bodySmall
    }
    CopyableText {
        Layout.fillWidth: true
        visible: view.state === "setup"
        text: view.model.setupKey
        code: true
        horizontalAlignment: Text.AlignLeft
    }
    CopyButton {
        visible: view.state === "setup"
        copyText: view.model.setupKey
        label: view.l10n.mfaCopyKey
    }
    StyledText {
        Layout.fillWidth: true
        visible: view.state === "setup"
        text: view.l10n.mfaEnterStep
        textStyle: view.theme.text.titleMedium
    }
    LabeledTextField {
        objectName: "twoStepCode"
        Layout.fillWidth: true
        visible: view.state === "setup" || view.state === "on"
        enabled: !view.model.busy
        label: view.model.codeLabel
        text: view.model.code
        field.maximumLength: view.model.codeLimit
        field.inputMethodHints: view.model.enabled ? Qt.ImhNoPredictiveText : Qt.ImhDigitsOnly
        field.horizontalAlignment: Text.AlignLeft
        field.onTextEdited: view.model.code = field.text
        field.onAccepted: view.model.submit()
    }
    InlineNotice {
        Layout.fillWidth: true
        visible: view.model.error !== "" && view.model.loaded
        message: view.model.error
        error: true
    }

    actions: [
        KelvoButton {
            kind: KelvoButton.Kind.Text
            visible: view.state !== "codes"
            enabled: !view.model.busy
            text: view.l10n.close
            onClicked: view.model.close()
        },
        KelvoButton {
            objectName: "twoStepAction"
            visible: view.state === "codes" || view.state === "on" || view.state === "off" || view.state === "setup"
            destructive: view.state === "on"
            enabled: view.model.canSubmit
            text: view.state === "codes" ? view.l10n.mfaSavedThem
                : view.state === "on" ? view.l10n.turnOff
                : view.state === "setup" ? view.l10n.mfaTurnOn
                : view.l10n.mfaSetItUp
            onClicked: view.model.submit()
        }
    ]
}
