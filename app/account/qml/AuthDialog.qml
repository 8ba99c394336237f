import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Account

// The sign-in dialog: lays out its model's step, fields, notices and actions. 420 wide over a
// larger window; filling the window below 600 x 480.
C.Dialog {
    id: dialog

    required property AuthDialogModel model
    required property Workspace workspace

    readonly property bool arabic: dialog.workspace.arabic
    readonly property AppLocalizations l10n: KitRules.l10n(dialog.arabic)
    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property real windowWidth: dialog.parent ? dialog.parent.width : 800
    readonly property real windowHeight: dialog.parent ? dialog.parent.height : 600
    readonly property bool fills: KitRules.fillsScreen(dialog.windowWidth, dialog.windowHeight)
    readonly property int step: dialog.model.step

    objectName: "authDialog"
    modal: true
    visible: true
    closePolicy: C.Popup.CloseOnEscape
    padding: 0
    x: dialog.fills ? 0 : (dialog.windowWidth - dialog.width) / 2
    y: dialog.fills ? 0 : Math.max(24, (dialog.windowHeight - dialog.height) / 2)
    width: dialog.fills ? dialog.windowWidth : 420 + 48
    height: dialog.fills ? dialog.windowHeight
                         : Math.min(dialog.windowHeight - 48, implicitHeight)
    enter: null
    exit: null

    // The keyboard focus starts in the step's first field.
    function focusStart() {
        const field = dialog.step === AuthDialogModel.Signup ? nameField
                    : (dialog.step === AuthDialogModel.Login || dialog.step === AuthDialogModel.Forgot) ? emailField
                    : dialog.step === AuthDialogModel.Browser ? null : codeField
        if (field)
            field.field.forceActiveFocus()
    }
    onOpened: dialog.focusStart()
    onStepChanged: dialog.focusStart()

    // Escape and clicks outside go through the model, which may refuse or ask first.
    onAboutToHide: {
        if (dialog.model.shown && !dialog.model.requestDismiss())
            dialog.open()
    }

    Connections {
        target: dialog.model
        function onCancelConfirmationRequested() { confirmCancel.open() }
    }

    background: Rectangle {
        color: dialog.theme.scheme.surface
        radius: dialog.fills ? 0 : dialog.theme.cardRadius
        border.width: dialog.theme.highContrast && !dialog.fills ? 1 : 0
        border.color: dialog.theme.scheme.outline
    }

    ColumnLayout {
        anchors.fill: parent
        LayoutMirroring.enabled: dialog.arabic
        LayoutMirroring.childrenInherit: true
        spacing: 0

        C.ScrollView {
            id: scroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: body.implicitHeight + 48
            contentWidth: availableWidth
            clip: true

            ColumnLayout {
                id: body
                x: 24
                y: 24
                width: scroller.availableWidth - 48
                spacing: 12

                // Header: the mark at the start, the language at the end, then the title.
                RowLayout {
                    Layout.fillWidth: true
                    Brand { }
                    Item { Layout.fillWidth: true }
                    LanguageButton {
                        objectName: "authLanguage"
                        arabic: dialog.arabic
                        enabled: !dialog.model.busy
                        onClicked: dialog.model.switchLanguage()
                    }
                }
                StyledText {
                    objectName: "authTitle"
                    Layout.fillWidth: true
                    text: dialog.model.title
                    textStyle: dialog.theme.text.headlineSmall
                    Accessible.role: Accessible.Heading
                }
                StyledText {
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: dialog.model.subtitle
                    color: dialog.theme.scheme.onSurfaceVariant
                }
                Item { implicitHeight: 12 }

                // Identity providers.
                // The linter of this Qt does not resolve ids inside delegates.
                // qmllint disable unqualified
                Repeater {
                    model: (dialog.step === AuthDialogModel.Login || dialog.step === AuthDialogModel.Signup)
                           ? dialog.model.providers : []
                    delegate: KelvoButton {
                        id: providerButton
                        required property var modelData
                        Layout.fillWidth: true
                        Layout.minimumHeight: 48
                        kind: providerButton.modelData.kind === "apple" ? KelvoButton.Kind.Filled : KelvoButton.Kind.Outlined
                        enabled: !dialog.model.busy
                        text: providerButton.modelData.kind === "apple" ? dialog.l10n.authContinueApple
                            : providerButton.modelData.kind === "google" ? dialog.l10n.authContinueGoogle
                            : dialog.l10n.authContinueMicrosoft
                        onClicked: { body.forceActiveFocus(); dialog.model.startProvider(providerButton.modelData.name) }
                    }
                }
                // qmllint enable unqualified
                RowLayout {
                    Layout.fillWidth: true
                    visible: (dialog.step === AuthDialogModel.Login || dialog.step === AuthDialogModel.Signup)
                             && dialog.model.providers.length > 0
                    spacing: 8
                    KelvoDivider { Layout.fillWidth: true }
                    StyledText {
                        Layout.preferredWidth: implicitWidth
                        text: dialog.l10n.authOrUseEmail
                        textStyle: dialog.theme.text.bodySmall
                        color: dialog.theme.scheme.onSurfaceVariant
                        horizontalAlignment: Text.AlignHCenter
                    }
                    KelvoDivider { Layout.fillWidth: true }
                }

                LabeledTextField {
                    id: nameField
                    objectName: "authName"
                    Layout.fillWidth: true
                    visible: dialog.step === AuthDialogModel.Signup
                    label: dialog.l10n.authYourName
                    errorText: dialog.model.nameError
                    text: dialog.model.name
                    field.maximumLength: 100
                    field.onTextEdited: dialog.model.name = field.text
                    field.onAccepted: emailField.field.forceActiveFocus()
                }
                StyledText {
                    Layout.fillWidth: true
                    visible: dialog.step === AuthDialogModel.Forgot
                    text: dialog.l10n.authForgotLine
                }
                LabeledTextField {
                    id: emailField
                    objectName: "authEmail"
                    Layout.fillWidth: true
                    visible: dialog.step === AuthDialogModel.Login || dialog.step === AuthDialogModel.Signup
                             || dialog.step === AuthDialogModel.Forgot
                    label: dialog.l10n.authEmail
                    errorText: dialog.model.emailError
                    text: dialog.model.email
                    field.maximumLength: 254
                    field.inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                    field.horizontalAlignment: Text.AlignLeft
                    field.onTextEdited: dialog.model.email = field.text
                    field.onAccepted: dialog.step === AuthDialogModel.Forgot ? dialog.model.submit()
                                                                             : passwordField.field.forceActiveFocus()
                }
                // Verify and reset: where the code went.
                StyledText {
                    Layout.fillWidth: true
                    visible: dialog.step === AuthDialogModel.Verify && dialog.model.signInCode
                    text: dialog.l10n.authRepeatedAttempts
                }
                StyledText {
                    Layout.fillWidth: true
                    visible: dialog.step === AuthDialogModel.Verify || dialog.step === AuthDialogModel.Reset
                    text: dialog.step === AuthDialogModel.Verify ? dialog.l10n.authCodeSentTo : dialog.l10n.authResetSent
                }
                CopyableText {
                    Layout.fillWidth: true
                    visible: dialog.step === AuthDialogModel.Verify || dialog.step === AuthDialogModel.Reset
                    text: dialog.model.shownEmail
                    // An address reads left to right but sits at the start of the line, under
                    // the sentence that leads to it, in either language.
                    horizontalAlignment: Text.AlignLeft
                    textStyle: dialog.theme.text.titleSmall
                }
                StyledText {
                    Layout.fillWidth: true
                    visible: dialog.step === AuthDialogModel.Authenticator
                    text: dialog.l10n.authAuthenticatorLine
                }
                LabeledTextField {
                    id: codeField
                    objectName: "authCode"
                    readonly property bool emailed: dialog.step === AuthDialogModel.Verify || dialog.step === AuthDialogModel.Reset
                    Layout.fillWidth: true
                    visible: codeField.emailed || dialog.step === AuthDialogModel.Authenticator
                    label: codeField.emailed ? dialog.l10n.authEmailCode : dialog.l10n.authCode
                    helperText: codeField.emailed ? dialog.l10n.authCodeLifetime : ""
                    errorText: dialog.model.codeError
                    text: dialog.model.code
                    field.maximumLength: codeField.emailed ? 6 : 24
                    field.inputMethodHints: codeField.emailed ? Qt.ImhDigitsOnly : Qt.ImhNoPredictiveText
                    field.horizontalAlignment: codeField.emailed ? Text.AlignHCenter : Text.AlignLeft
                    field.font.pointSize: codeField.emailed ? 24 : dialog.font.pointSize
                    field.font.letterSpacing: codeField.emailed ? 8 : 0
                    field.onTextEdited: { dialog.model.code = field.text; field.text = dialog.model.code; field.cursorPosition = field.text.length }
                    field.onAccepted: dialog.model.submit()
                }
                LabeledTextField {
                    id: passwordField
                    objectName: "authPassword"
                    Layout.fillWidth: true
                    visible: dialog.step === AuthDialogModel.Login || dialog.step === AuthDialogModel.Signup
                             || dialog.step === AuthDialogModel.Reset
                    label: dialog.step === AuthDialogModel.Reset ? dialog.l10n.authNewPassword : dialog.l10n.authPassword
                    helperText: dialog.step === AuthDialogModel.Login ? "" : dialog.l10n.authPasswordHint
                    errorText: dialog.model.passwordError
                    text: dialog.model.password
                    echoMode: dialog.model.passwordShown ? TextInput.Normal : TextInput.Password
                    field.maximumLength: 256
                    field.onTextEdited: dialog.model.password = field.text
                    field.onAccepted: dialog.model.submit()
                }
                // The eye: shows or hides the typed password, also while busy.
                KelvoButton {
                    objectName: "authEye"
                    Layout.alignment: Qt.AlignRight
                    visible: passwordField.visible
                    kind: KelvoButton.Kind.Text
                    text: dialog.model.passwordShown ? dialog.l10n.authHidePassword : dialog.l10n.authShowPassword
                    onClicked: dialog.model.togglePassword()
                }
                KelvoButton {
                    objectName: "authResend"
                    visible: dialog.step === AuthDialogModel.Verify || dialog.step === AuthDialogModel.Reset
                    kind: KelvoButton.Kind.Text
                    enabled: dialog.model.resendEnabled
                    text: dialog.model.resendLabel
                    onClicked: dialog.model.resend()
                }
                KelvoButton {
                    Layout.alignment: Qt.AlignRight
                    visible: dialog.step === AuthDialogModel.Login
                    kind: KelvoButton.Kind.Text
                    enabled: !dialog.model.busy
                    text: dialog.l10n.authForgotLink
                    onClicked: dialog.model.forgotPassword()
                }
                KelvoButton {
                    visible: dialog.step === AuthDialogModel.Signup && !dialog.model.invitationShown
                    kind: KelvoButton.Kind.Text
                    enabled: !dialog.model.busy
                    text: dialog.l10n.authHaveTeamCode
                    onClicked: dialog.model.showInvitation()
                }
                LabeledTextField {
                    Layout.fillWidth: true
                    visible: dialog.step === AuthDialogModel.Signup && dialog.model.invitationShown
                    label: dialog.l10n.authTeamCode
                    text: dialog.model.invitation
                    field.maximumLength: 100
                    field.horizontalAlignment: Text.AlignLeft
                    field.onTextEdited: dialog.model.invitation = field.text
                }

                // The provider's browser step.
                PairingPanel {
                    Layout.fillWidth: true
                    visible: dialog.step === AuthDialogModel.Browser
                    model: dialog.model
                    l10n: dialog.l10n
                }

                InlineNotice {
                    Layout.fillWidth: true
                    visible: dialog.model.message !== ""
                    message: dialog.model.message
                    tone: KelvoTone.Success
                }
                InlineNotice {
                    objectName: "authError"
                    Layout.fillWidth: true
                    visible: dialog.model.error !== ""
                    message: dialog.model.error
                    error: true
                }
                KelvoButton {
                    objectName: "authNewHere"
                    visible: dialog.step === AuthDialogModel.Login
                    kind: KelvoButton.Kind.Text
                    enabled: !dialog.model.busy
                    text: dialog.l10n.authNewHere
                    onClicked: dialog.model.showSignUp()
                }
                KelvoButton {
                    visible: dialog.step === AuthDialogModel.Signup
                    kind: KelvoButton.Kind.Text
                    enabled: !dialog.model.busy
                    text: dialog.l10n.authHaveAccount
                    onClicked: dialog.model.showLogin()
                }
                KelvoButton {
                    visible: dialog.step === AuthDialogModel.Forgot || dialog.step === AuthDialogModel.Reset
                             || dialog.step === AuthDialogModel.Authenticator
                    kind: KelvoButton.Kind.Text
                    enabled: !dialog.model.busy
                    text: dialog.l10n.authBackToSignIn
                    onClicked: dialog.model.backToSignIn()
                }
                Row {
                    Layout.alignment: Qt.AlignHCenter
                    visible: dialog.step === AuthDialogModel.Signup
                    spacing: 8
                    KelvoButton {
                        kind: KelvoButton.Kind.Text
                        enabled: !dialog.model.busy
                        text: dialog.l10n.authPrivacy
                        onClicked: dialog.model.openPrivacy()
                    }
                    KelvoButton {
                        kind: KelvoButton.Kind.Text
                        enabled: !dialog.model.busy
                        text: dialog.l10n.authTerms
                        onClicked: dialog.model.openTerms()
                    }
                }
            }
        }

        KelvoDivider { Layout.fillWidth: true }
        // Actions at the end of the row, 8 apart.
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            spacing: 8
            Item { Layout.fillWidth: true }
            KelvoButton {
                objectName: "authCancel"
                kind: KelvoButton.Kind.Text
                enabled: !dialog.model.busy && !dialog.model.polling
                text: dialog.l10n.cancel
                onClicked: dialog.model.cancel()
            }
            KelvoButton {
                objectName: "authSubmit"
                visible: dialog.step !== AuthDialogModel.Browser
                enabled: !dialog.model.busy
                text: dialog.model.submitLabel
                onClicked: dialog.model.submit()
            }
        }
    }

    C.Dialog {
        id: confirmCancel
        objectName: "authConfirmCancel"
        parent: dialog.parent
        modal: true
        closePolicy: C.Popup.CloseOnPressOutside | C.Popup.CloseOnEscape
        x: (dialog.windowWidth - width) / 2
        y: (dialog.windowHeight - height) / 2
        width: Math.min(400, dialog.windowWidth - 32)
        title: dialog.l10n.authCancelSigningIn
        background: Rectangle { color: dialog.theme.scheme.surface; radius: dialog.theme.cardRadius }
        contentItem: StyledText {
            LayoutMirroring.enabled: dialog.arabic
            text: dialog.l10n.authCancelSigningInLine
        }
        footer: RowLayout {
            LayoutMirroring.enabled: dialog.arabic
            LayoutMirroring.childrenInherit: true
            spacing: 8
            Item { Layout.fillWidth: true }
            KelvoButton {
                kind: KelvoButton.Kind.Text
                text: dialog.l10n.authCancelSignIn
                onClicked: { confirmCancel.close(); dialog.model.cancel() }
            }
            KelvoButton {
                Layout.margins: 12
                focus: true
                text: dialog.l10n.authKeepWaiting
                onClicked: confirmCancel.close()
            }
        }
    }
}
