import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Account

// "Create a token", then "Save your token": the value shown once. Not closed by a tap outside;
// Escape closes it only before creation and while nothing runs.
C.Dialog {
    id: dialog

    required property NewTokenModel model
    readonly property AppLocalizations l10n: KitRules.l10n(dialog.model.arabic)
    readonly property kelvoTheme theme: KelvoStyle.theme

    objectName: "newTokenDialog"
    modal: true
    visible: true
    closePolicy: dialog.model.dismissable ? C.Popup.CloseOnEscape : C.Popup.NoAutoClose
    padding: 24
    x: dialog.parent ? (dialog.parent.width - dialog.width) / 2 : 0
    y: dialog.parent ? Math.max(12, (dialog.parent.height - dialog.height) / 2) : 0
    width: Math.min(480 + 2 * dialog.padding, dialog.parent ? dialog.parent.width - 24 : 528)
    height: Math.min(implicitHeight, dialog.parent ? dialog.parent.height - 24 : implicitHeight)
    enter: null
    exit: null
    title: dialog.model.created ? dialog.l10n.tokensSaveTitle : dialog.l10n.tokensCreate
    // Escape closes it only while it may be dismissed: it ends with no result.
    onClosed: dialog.model.dismiss()

    background: Rectangle {
        color: dialog.theme.scheme.surface
        radius: dialog.theme.cardRadius
        border.width: dialog.theme.highContrast ? 1 : 0
        border.color: dialog.theme.scheme.outline
    }
    header: StyledText {
        LayoutMirroring.enabled: dialog.model.arabic
        padding: 24
        bottomPadding: 0
        text: dialog.title
        textStyle: dialog.theme.text.headlineSmall
        Accessible.role: Accessible.Heading
    }

    C.ScrollView {
        id: scroller
        anchors.fill: parent
        LayoutMirroring.enabled: dialog.model.arabic
        LayoutMirroring.childrenInherit: true
        contentWidth: availableWidth
        implicitHeight: column.implicitHeight
        clip: true

        ColumnLayout {
            id: column
            width: scroller.availableWidth
            spacing: 12

            // Before creation.
            LabeledTextField {
                objectName: "tokenName"
                Layout.fillWidth: true
                // Room for the label that floats over the field's top edge: the scroll area
                // clips at the first field otherwise.
                Layout.topMargin: 12
                visible: !dialog.model.created
                enabled: !dialog.model.busy
                label: dialog.l10n.tokensWhatFor
                text: dialog.model.name
                field.maximumLength: 60
                field.focus: true
                field.onTextEdited: dialog.model.name = field.text
            }
            StyledText {
                Layout.fillWidth: true
                visible: !dialog.model.created
                text: dialog.l10n.tokensWhatRead
                textStyle: dialog.theme.text.titleSmall
            }
            // qmllint disable unqualified
            Repeater {
                model: dialog.model.created ? [] : dialog.model.scopes
                delegate: C.CheckBox {
                    id: scopeBox
                    required property var modelData
                    Layout.fillWidth: true
                    enabled: !dialog.model.busy
                    text: scopeBox.modelData.label
                    checked: scopeBox.modelData.selected
                    font.family: "PlexArabic"
                    onToggled: dialog.model.setScope(scopeBox.modelData.scope, scopeBox.checked)
                }
            }
            // qmllint enable unqualified
            RowLayout {
                Layout.fillWidth: true
                visible: !dialog.model.created
                spacing: 12
                StyledText {
                    text: dialog.l10n.tokensWorksFor
                }
                KelvoButton {
                    id: lifetimeButton
                    objectName: "tokenLifetime"
                    kind: KelvoButton.Kind.Outlined
                    enabled: !dialog.model.busy
                    iconName: "expandMore"
                    text: dialog.model.lifetimes[dialog.model.lifetimeIndex].label
                    onClicked: lifetimeMenu.openBelow(lifetimeButton)
                }
                KelvoMenu {
                    id: lifetimeMenu
                    // qmllint disable unqualified
                    Repeater {
                        model: dialog.model.lifetimes
                        delegate: KelvoMenuItem {
                            required property var modelData
                            text: modelData.label
                            onTriggered: dialog.model.days = modelData.days
                        }
                    }
                    // qmllint enable unqualified
                }
            }
            InlineNotice {
                Layout.fillWidth: true
                visible: dialog.model.error !== ""
                message: dialog.model.error
                error: true
            }

            // After creation.
            InlineNotice {
                Layout.fillWidth: true
                visible: dialog.model.created
                message: dialog.l10n.tokensShownOnce
                tone: KelvoTone.Warning
            }
            CopyableText {
                objectName: "createdToken"
                Layout.fillWidth: true
                visible: dialog.model.created
                text: dialog.model.createdToken
                horizontalAlignment: Text.AlignLeft
                LayoutMirroring.enabled: false
                wrapMode: Text.WrapAnywhere
                label: dialog.l10n.tokensSaveTitle
            }
            CopyButton {
                visible: dialog.model.created
                copyText: dialog.model.createdToken
                label: dialog.l10n.tokensCopyKey
            }
        }
    }

    footer: Item {
        LayoutMirroring.enabled: dialog.model.arabic
        LayoutMirroring.childrenInherit: true
        implicitHeight: buttons.implicitHeight + 24
        RowLayout {
            id: buttons
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.leftMargin: 24
            anchors.rightMargin: 24
            spacing: 8
            Item {
                Layout.fillWidth: true
            }
            KelvoButton {
                visible: !dialog.model.created
                enabled: !dialog.model.busy
                kind: KelvoButton.Kind.Text
                text: dialog.l10n.cancel
                onClicked: dialog.model.finish(false)
            }
            KelvoButton {
                objectName: "tokenCreateButton"
                visible: !dialog.model.created
                enabled: !dialog.model.busy
                text: dialog.model.busy ? dialog.l10n.saving : dialog.l10n.tokensCreateAction
                onClicked: dialog.model.create()
            }
            KelvoButton {
                objectName: "tokenDone"
                visible: dialog.model.created
                text: dialog.l10n.done
                onClicked: dialog.model.finish(true)
            }
        }
    }
}
