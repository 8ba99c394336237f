import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Account

// "You're almost ready": the full-window first-sign-in form, at most 460 wide and centred.
Item {
    id: view

    required property Workspace workspace
    readonly property bool arabic: view.workspace.arabic
    readonly property AppLocalizations l10n: KitRules.l10n(view.arabic)
    readonly property kelvoTheme theme: KelvoStyle.theme

    objectName: "onboardingView"

    OnboardingModel {
        id: form
        workspace: view.workspace
    }

    C.ScrollView {
        id: scroller
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: Math.min(460, scroller.availableWidth - 32)
            x: (scroller.availableWidth - width) / 2
            spacing: 16

            Item { implicitHeight: 16 }
            RowLayout {
                Layout.fillWidth: true
                Brand { }
                Item { Layout.fillWidth: true }
                LanguageButton {
                    arabic: view.arabic
                    enabled: !form.busy
                    onClicked: form.switchLanguage()
                }
            }
            Pane {
                Layout.fillWidth: true
                ColumnLayout {
                    width: parent.width
                    spacing: 12
                    StyledText {
                        Layout.fillWidth: true
                        text: view.l10n.onboardingTitle
                        textStyle: view.theme.text.headlineSmall
                        Accessible.role: Accessible.Heading
                    }
                    StyledText {
                        Layout.fillWidth: true
                        text: view.l10n.onboardingSubtitle
                        color: view.theme.scheme.onSurfaceVariant
                    }
                    LabeledTextField {
                        id: nameField
                        objectName: "onboardingName"
                        Layout.fillWidth: true
                        enabled: !form.busy
                        label: view.l10n.authYourName
                        errorText: form.nameError
                        text: form.name
                        field.maximumLength: 100
                        field.onTextEdited: form.name = field.text
                        field.onAccepted: teamField.visible ? teamField.field.forceActiveFocus()
                                        : deviceField.visible ? deviceField.field.forceActiveFocus()
                                        : nameField.field.focus = true
                    }
                    LabeledTextField {
                        id: teamField
                        objectName: "onboardingTeam"
                        Layout.fillWidth: true
                        visible: form.showTeam
                        enabled: !form.busy
                        label: view.l10n.onboardingTeam
                        errorText: form.teamError
                        text: form.team
                        field.maximumLength: 100
                        field.onTextEdited: form.team = field.text
                        field.onAccepted: deviceField.visible ? deviceField.field.forceActiveFocus()
                                                              : teamField.field.focus = true
                    }
                    LabeledTextField {
                        id: deviceField
                        objectName: "onboardingDevice"
                        Layout.fillWidth: true
                        visible: form.showDevice
                        enabled: !form.busy
                        label: view.l10n.onboardingDevice
                        errorText: form.deviceError
                        text: form.device
                        field.maximumLength: 100
                        field.onTextEdited: form.device = field.text
                        field.onAccepted: form.start()
                    }
                    InlineNotice {
                        Layout.fillWidth: true
                        visible: form.error !== ""
                        message: form.error
                        error: true
                    }
                    KelvoButton {
                        objectName: "onboardingStart"
                        Layout.fillWidth: true
                        enabled: !form.busy
                        text: form.startLabel
                        onClicked: form.start()
                    }
                    KelvoButton {
                        objectName: "onboardingSignOut"
                        Layout.alignment: Qt.AlignHCenter
                        kind: KelvoButton.Kind.Text
                        enabled: !form.busy
                        text: view.l10n.signOut
                        onClicked: form.signOut()
                    }
                }
            }
        }
    }
}
