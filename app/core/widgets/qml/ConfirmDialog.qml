import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit

// The confirmation dialog of Kit.confirmAction. `answered` comes exactly once: true only from
// the confirm button.
C.Dialog {
    id: dialog

    property string message
    property string confirmLabel
    property bool destructive: false
    property bool arabic: false
    property bool confirmed: false
    property bool reported: false

    signal answered(bool confirmed)

    readonly property kelvoTheme theme: KelvoStyle.theme

    modal: true
    closePolicy: C.Popup.CloseOnEscape | C.Popup.CloseOnPressOutside
    x: dialog.parent ? (dialog.parent.width - dialog.width) / 2 : 0
    y: dialog.parent ? (dialog.parent.height - dialog.height) / 2 : 0
    padding: 24
    width: 440 + 2 * dialog.padding

    background: Rectangle {
        color: dialog.theme.scheme.surface
        radius: dialog.theme.cardRadius
        border.width: dialog.theme.highContrast ? 1 : 0
        border.color: dialog.theme.scheme.outline
    }

    // A popup is not an item: each part of it takes the caller's direction.
    header: StyledText {
        LayoutMirroring.enabled: dialog.arabic
        padding: 24
        bottomPadding: 0
        text: dialog.title
        textStyle: dialog.theme.text.headlineSmall
        Accessible.role: Accessible.Heading
    }

    contentItem: C.ScrollView {
        LayoutMirroring.enabled: dialog.arabic
        LayoutMirroring.childrenInherit: true
        implicitWidth: 440
        implicitHeight: Math.min(contentHeight, 400)
        contentWidth: 440

        StyledText {
            width: 440
            text: dialog.message
            color: dialog.theme.scheme.onSurfaceVariant
        }
    }

    footer: Item {
        LayoutMirroring.enabled: dialog.arabic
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
                id: cancelButton
                objectName: "confirmCancel"
                kind: KelvoButton.Kind.Text
                text: KitRules.l10n(dialog.arabic).cancel
                focus: true
                onClicked: dialog.close()
            }
            KelvoButton {
                objectName: "confirmAccept"
                kind: KelvoButton.Kind.Filled
                destructive: dialog.destructive
                text: dialog.confirmLabel
                onClicked: {
                    dialog.confirmed = true
                    dialog.close()
                }
            }
        }
    }

    onOpened: cancelButton.forceActiveFocus()
    onClosed: {
        if (dialog.reported)
            return
        dialog.reported = true
        dialog.answered(dialog.confirmed)
    }
}
