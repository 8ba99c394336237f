pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.SessionScreen

// "Connection details" over the whole screen while the state has them open: the lines, the
// security code left to right in both languages, the note, then Close, Copy troubleshooting
// prompt and Save report. Closing it any way (Escape, a press outside) closes the state's.
Item {
    id: dialogs

    required property SessionViewState screen
    required property bool arabic

    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property AppLocalizations t: L10n.of(dialogs.arabic)
    readonly property ConnectionDetails details: dialogs.screen.connectionDetails

    anchors.fill: parent

    onDetailsChanged: {
        if (dialogs.details && !dialog.opened)
            dialog.open()
        else if (!dialogs.details && dialog.opened)
            dialog.close()
    }

    C.Dialog {
        id: dialog
        objectName: "connectionDetailsDialog"
        modal: true
        closePolicy: C.Popup.CloseOnEscape | C.Popup.CloseOnPressOutside
        padding: 24
        topPadding: 16
        width: Math.min(640, dialogs.width - 32)
        height: Math.min(dialog.implicitHeight, dialogs.height - 32)
        x: (dialogs.width - width) / 2
        y: Math.max(16, (dialogs.height - height) / 2)
        title: dialogs.t.detailsTitle
        background: Rectangle {
            color: dialogs.theme.scheme.surface
            radius: dialogs.theme.cardRadius
            border.width: dialogs.theme.highContrast ? 1 : 0
            border.color: dialogs.theme.scheme.outline
        }
        header: StyledText {
            LayoutMirroring.enabled: dialogs.arabic
            padding: 24
            bottomPadding: 0
            text: dialogs.t.detailsTitle
            textStyle: dialogs.theme.text.headlineSmall
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
            Accessible.role: Accessible.Heading
        }
        footer: Item {
            LayoutMirroring.enabled: dialogs.arabic
            LayoutMirroring.childrenInherit: true
            implicitHeight: actions.implicitHeight + 24
            Flow {
                id: actions
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.leftMargin: 24
                anchors.rightMargin: 24
                // Mirrored in Arabic with the rest, so the first item stands at the end edge.
                layoutDirection: Qt.RightToLeft
                spacing: 8
                // From the end edge: Save report, Copy troubleshooting prompt, Close.
                KelvoButton {
                    objectName: "detailsSaveReport"
                    iconName: "download"
                    text: dialogs.t.detailsSaveReport
                    onClicked: dialogs.details?.saveReport()
                }
                KelvoButton {
                    objectName: "detailsCopyPrompt"
                    kind: KelvoButton.Kind.Outlined
                    iconName: "copy"
                    text: dialogs.t.detailsCopyPrompt
                    onClicked: dialogs.details?.copyPrompt()
                }
                KelvoButton {
                    objectName: "detailsClose"
                    kind: KelvoButton.Kind.Text
                    text: dialogs.t.close
                    onClicked: dialog.close()
                }
            }
        }

        C.ScrollView {
            id: scroll
            objectName: "detailsScroll"
            anchors.fill: parent
            LayoutMirroring.enabled: dialogs.arabic
            LayoutMirroring.childrenInherit: true
            implicitHeight: column.implicitHeight
            contentWidth: dialog.availableWidth
            clip: true

            ColumnLayout {
                id: column
                width: dialog.availableWidth
                spacing: 6

                Repeater {
                    model: dialogs.details ? dialogs.details.lines : []
                    delegate: StyledText {
                        id: lineText
                        required property int index
                        required property string modelData
                        objectName: "detailsLine" + lineText.index
                        Layout.fillWidth: true
                        text: lineText.modelData
                    }
                }
                // The code line reads left to right in both languages, label first, and stands
                // at the start edge like the other lines.
                LtrText {
                    objectName: "detailsSecurityCode"
                    Layout.fillWidth: true
                    visible: dialogs.details !== null && dialogs.details.securityCode !== ""
                    value: dialogs.details ? dialogs.t.securityCode + "  "
                                             + dialogs.details.securityCode : ""
                }
                Item { implicitHeight: 2 }
                StyledText {
                    objectName: "detailsReportNote"
                    Layout.fillWidth: true
                    text: dialogs.t.detailsReportNote
                    textStyle: dialogs.theme.text.bodySmall
                    color: dialogs.theme.scheme.onSurfaceVariant
                }
            }
        }

        onClosed: dialogs.details?.close()
    }
}
