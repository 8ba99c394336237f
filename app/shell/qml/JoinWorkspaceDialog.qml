import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Shell

// "Join a workspace": the invite code and its error; a tap outside does not close it.
C.Dialog {
    id: dialog

    required property JoinWorkspaceModel model
    readonly property AppLocalizations t: KitRules.l10n(dialog.model.arabic)
    readonly property kelvoTheme theme: KelvoStyle.theme

    objectName: "joinWorkspaceDialog"
    title: dialog.t.wsJoinWorkspace
    modal: true
    visible: true
    closePolicy: C.Popup.NoAutoClose
    x: dialog.parent ? (dialog.parent.width - dialog.width) / 2 : 0
    y: dialog.parent ? (dialog.parent.height - dialog.height) / 2 : 0
    width: Math.min(440, dialog.parent ? dialog.parent.width - 32 : 440)
    padding: 24
    topPadding: 8
    enter: null
    exit: null
    onOpened: codeField.field.forceActiveFocus()

    background: Rectangle {
        color: dialog.theme.scheme.surface
        radius: dialog.theme.cardRadius
        border.width: dialog.theme.highContrast ? 1 : 0
        border.color: dialog.theme.scheme.outline
    }

    header: StyledText {
        LayoutMirroring.enabled: dialog.model.arabic
        padding: 24
        bottomPadding: 8
        text: dialog.title
        textStyle: dialog.theme.text.headlineSmall
        Accessible.role: Accessible.Heading
    }

    // The one item of the dialog, which sizes the dialog to fit it.
    ColumnLayout {
        LayoutMirroring.enabled: dialog.model.arabic
        width: dialog.availableWidth
        LayoutMirroring.childrenInherit: true
        spacing: 16

        StyledText {
            Layout.fillWidth: true
            text: dialog.t.wsJoinIntro
            color: dialog.theme.scheme.onSurfaceVariant
        }
        LabeledTextField {
            id: codeField
            Layout.fillWidth: true
            label: dialog.t.wsCodeFromTeam
            field.objectName: "joinWorkspaceCode"
            field.maximumLength: 100
            field.enabled: !dialog.model.busy
            // A code reads left to right in either language: the whole field, as the address
            // fields of the sign-in are.
            field.horizontalAlignment: Text.AlignLeft
            LayoutMirroring.enabled: false
            LayoutMirroring.childrenInherit: true
            field.inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
            field.onTextEdited: dialog.model.code = codeField.text
            field.onAccepted: dialog.model.accept()
        }
        InlineNotice {
            objectName: "joinWorkspaceError"
            Layout.fillWidth: true
            visible: dialog.model.error !== ""
            message: dialog.model.error
            error: true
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
                objectName: "joinWorkspaceCancel"
                kind: KelvoButton.Kind.Text
                text: dialog.t.cancel
                enabled: !dialog.model.busy
                onClicked: dialog.model.cancel()
            }
            KelvoButton {
                objectName: "joinWorkspaceAccept"
                kind: KelvoButton.Kind.Filled
                text: dialog.model.busy ? dialog.t.saving : dialog.t.wsAcceptInvite
                enabled: !dialog.model.busy
                onClicked: dialog.model.accept()
            }
        }
    }
}
