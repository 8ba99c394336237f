import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit

// "New AI agent": one name, trimmed; a tap outside or Cancel gives none.
C.Dialog {
    id: dialog

    required property AppLocalizations l10n
    required property bool arabic
    readonly property kelvoTheme theme: KelvoStyle.theme
    property bool reported: false

    signal done(string name)

    function finish(name: string) {
        if (dialog.reported)
            return
        dialog.reported = true
        dialog.done(name)
    }

    objectName: "newAgentDialog"
    modal: true
    visible: true
    closePolicy: C.Popup.CloseOnEscape | C.Popup.CloseOnPressOutside
    padding: 24
    x: dialog.parent ? (dialog.parent.width - dialog.width) / 2 : 0
    y: dialog.parent ? Math.max(12, (dialog.parent.height - dialog.height) / 2) : 0
    width: Math.min(400 + 2 * dialog.padding, dialog.parent ? dialog.parent.width - 24 : 448)
    enter: null
    exit: null
    title: dialog.l10n.aiNewAgent
    onClosed: dialog.finish("")

    background: Rectangle {
        color: dialog.theme.scheme.surface
        radius: dialog.theme.cardRadius
        border.width: dialog.theme.highContrast ? 1 : 0
        border.color: dialog.theme.scheme.outline
    }
    header: StyledText {
        LayoutMirroring.enabled: dialog.arabic
        padding: 24
        bottomPadding: 0
        text: dialog.title
        textStyle: dialog.theme.text.headlineSmall
        Accessible.role: Accessible.Heading
    }
    LabeledTextField {
        id: nameField
        objectName: "agentName"
        LayoutMirroring.enabled: dialog.arabic
        LayoutMirroring.childrenInherit: true
        width: 400
        label: dialog.l10n.aiName
        field.maximumLength: 60
        field.focus: true
        field.onAccepted: createButton.clicked()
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
                kind: KelvoButton.Kind.Text
                text: dialog.l10n.cancel
                onClicked: dialog.close()
            }
            KelvoButton {
                id: createButton
                objectName: "agentNameCreate"
                text: dialog.l10n.aiCreateAgent
                onClicked: {
                    const name = nameField.text.trim()
                    if (name !== "")
                        dialog.finish(name)
                }
            }
        }
    }
}
