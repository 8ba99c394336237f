import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Shell

// "Check server connection": the address in use and, once asked, whether it answered as a
// Kelvo server and how long that took.
C.Dialog {
    id: dialog

    required property ServerCheckModel model
    readonly property AppLocalizations t: KitRules.l10n(dialog.model.arabic)
    readonly property kelvoTheme theme: KelvoStyle.theme

    objectName: "serverCheckDialog"
    title: dialog.t.checkTitle
    modal: true
    visible: true
    closePolicy: C.Popup.CloseOnEscape | C.Popup.CloseOnPressOutside
    x: dialog.parent ? (dialog.parent.width - dialog.width) / 2 : 0
    y: dialog.parent ? (dialog.parent.height - dialog.height) / 2 : 0
    width: Math.min(420 + 2 * dialog.padding, dialog.parent ? dialog.parent.width - 32 : 468)
    padding: 24
    topPadding: 8
    enter: null
    exit: null
    onClosed: dialog.model.close()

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
    C.ScrollView {
        id: scroller
        width: dialog.availableWidth
        LayoutMirroring.enabled: dialog.model.arabic
        LayoutMirroring.childrenInherit: true
        implicitHeight: Math.min(body.implicitHeight, 400)
        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            id: body
            width: scroller.availableWidth
            spacing: 16

            StyledText {
                Layout.fillWidth: true
                text: dialog.t.checkDescription
                color: dialog.theme.scheme.onSurfaceVariant
            }
            CopyableText {
                objectName: "serverCheckAddress"
                Layout.fillWidth: true
                text: dialog.model.address
                // An address reads left to right in either language.
                LayoutMirroring.enabled: false
                horizontalAlignment: dialog.model.arabic ? Text.AlignRight : Text.AlignLeft
                textFormat: TextEdit.PlainText
                label: dialog.model.address
            }
            KelvoProgressBar {
                objectName: "serverCheckProgress"
                Layout.fillWidth: true
                visible: dialog.model.checking
                indeterminate: true
            }
            InlineNotice {
                objectName: "serverCheckError"
                Layout.fillWidth: true
                visible: !dialog.model.checking && dialog.model.error !== ""
                message: dialog.model.error
                error: true
            }
            InlineNotice {
                objectName: "serverCheckReached"
                Layout.fillWidth: true
                visible: dialog.model.reached !== ""
                message: dialog.model.reached
                tone: KelvoTone.Info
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
                objectName: "serverCheckClose"
                kind: KelvoButton.Kind.Text
                text: dialog.t.close
                onClicked: dialog.model.close()
            }
            KelvoButton {
                objectName: "serverCheckRun"
                kind: KelvoButton.Kind.Filled
                iconName: "network"
                text: dialog.t.checkRun
                enabled: !dialog.model.checking
                onClicked: dialog.model.runCheck()
            }
        }
    }
}
