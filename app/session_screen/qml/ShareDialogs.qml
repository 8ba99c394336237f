pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit
import Kelvo.SessionScreen

// The sharing step's dialogs over the body: "Choose a screen" (a tile per display, Cancel) and
// the confirmation before the viewer may switch among the displays. They open and close as the
// state says; closing one any other way counts as Cancel.
Item {
    id: dialogs

    required property HostShareState share
    required property bool arabic

    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property AppLocalizations t: L10n.of(dialogs.arabic)

    anchors.fill: parent

    Connections {
        target: dialogs.share
        function onChanged() {
            if (dialogs.share.choosing && !chooser.opened)
                chooser.open()
            else if (!dialogs.share.choosing && chooser.opened)
                chooser.close()
            if (dialogs.share.confirmingDisplays && !confirm.opened)
                confirm.open()
            else if (!dialogs.share.confirmingDisplays && confirm.opened)
                confirm.close()
        }
    }

    C.Dialog {
        id: chooser
        objectName: "chooseScreenDialog"
        modal: true
        closePolicy: C.Popup.CloseOnEscape | C.Popup.CloseOnPressOutside
        padding: 24
        topPadding: 16
        width: Math.min(600 + 2 * chooser.padding, dialogs.width - 32)
        height: Math.min(chooser.implicitHeight, dialogs.height - 32)
        x: (dialogs.width - width) / 2
        y: Math.max(16, (dialogs.height - height) / 2)
        title: dialogs.t.hostChooseScreen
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
            text: dialogs.t.hostChooseScreen
            textStyle: dialogs.theme.text.headlineSmall
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
            Accessible.role: Accessible.Heading
        }
        footer: Item {
            LayoutMirroring.enabled: dialogs.arabic
            LayoutMirroring.childrenInherit: true
            implicitHeight: 48 + 24
            KelvoButton {
                objectName: "chooseCancel"
                anchors.right: parent.right
                anchors.rightMargin: 24
                anchors.top: parent.top
                kind: KelvoButton.Kind.Text
                text: dialogs.t.cancel
                onClicked: dialogs.share.cancelChoice()
            }
        }

        C.ScrollView {
            objectName: "chooseScreenList"
            anchors.fill: parent
            LayoutMirroring.enabled: dialogs.arabic
            LayoutMirroring.childrenInherit: true
            implicitHeight: tiles.implicitHeight
            contentWidth: chooser.availableWidth
            clip: true

            Flow {
                id: tiles
                width: chooser.availableWidth
                spacing: 16

                Repeater {
                    model: dialogs.share.tiles
                    delegate: C.AbstractButton {
                        id: tile
                        required property int index
                        required property var modelData
                        objectName: "screenTile" + tile.index
                        width: 245
                        implicitHeight: tile.width * 9 / 16 + 48
                        Accessible.name: tile.modelData.name
                        onClicked: dialogs.share.pick(tile.index)

                        background: Rectangle {
                            radius: 12
                            color: tile.hovered ? dialogs.theme.hoverOverlay : "transparent"
                            border.width: tile.visualFocus ? 2 : 0
                            border.color: dialogs.theme.scheme.primary
                        }
                        Rectangle {
                            y: 4
                            width: tile.width
                            height: tile.width * 9 / 16
                            radius: 8
                            color: "#1F2329"
                            border.width: 1
                            border.color: dialogs.theme.border
                            clip: true
                            Image {
                                anchors.fill: parent
                                anchors.margins: 1
                                fillMode: Image.PreserveAspectFit
                                source: tile.modelData.image
                                visible: tile.modelData.image !== ""
                            }
                        }
                        StyledText {
                            y: tile.width * 9 / 16 + 12
                            width: tile.width
                            horizontalAlignment: Text.AlignHCenter
                            text: tile.modelData.name
                            elide: Text.ElideRight
                            wrapMode: Text.NoWrap
                        }
                    }
                }
            }
        }

        onClosed: dialogs.share.cancelChoice()
    }

    C.Dialog {
        id: confirm
        objectName: "switchScreensDialog"
        modal: true
        closePolicy: C.Popup.CloseOnEscape | C.Popup.CloseOnPressOutside
        padding: 24
        topPadding: 16
        width: 440 + 2 * confirm.padding
        contentWidth: 440
        x: (dialogs.width - width) / 2
        y: Math.max(16, (dialogs.height - height) / 2)
        title: dialogs.t.hostSwitchScreensTitle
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
            text: dialogs.t.hostSwitchScreensTitle
            textStyle: dialogs.theme.text.headlineSmall
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
            Accessible.role: Accessible.Heading
        }
        footer: Item {
            LayoutMirroring.enabled: dialogs.arabic
            LayoutMirroring.childrenInherit: true
            implicitHeight: 48 + 24
            Row {
                anchors.right: parent.right
                anchors.rightMargin: 24
                spacing: 8
                KelvoButton {
                    objectName: "switchScreensCancel"
                    kind: KelvoButton.Kind.Text
                    text: dialogs.t.cancel
                    onClicked: dialogs.share.answerDisplaySharing(false)
                }
                KelvoButton {
                    objectName: "switchScreensAllow"
                    text: dialogs.t.hostAllowAnswer
                    onClicked: dialogs.share.answerDisplaySharing(true)
                }
            }
        }

        StyledText {
            id: confirmText
            width: 440
            LayoutMirroring.enabled: dialogs.arabic
            text: dialogs.t.hostSwitchScreensBody
            color: dialogs.theme.scheme.onSurfaceVariant
        }

        onOpened: confirmText.forceActiveFocus()
        onClosed: dialogs.share.answerDisplaySharing(false)
    }
}
