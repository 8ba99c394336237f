import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.SessionScreen

// The content of an incoming file offer's card: who offers, the file's name and size, the
// warning, Decline (it takes the keyboard focus when the card is shown) and Accept. `onStage`
// draws it in white for the dark stage. Accept waits while two files are already coming.
ColumnLayout {
    id: body

    required property SessionPanelState panel
    // One of the panel's `offers`.
    required property var offer
    required property bool arabic
    property bool onStage: false

    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property AppLocalizations t: L10n.of(body.arabic)
    readonly property color ink: body.onStage ? "#FFFFFF" : body.theme.scheme.onSurface

    objectName: "fileOfferBody"
    spacing: 8
    Accessible.role: Accessible.AlertMessage
    Accessible.name: body.offer.title
    Component.onCompleted: decline.forceActiveFocus()

    StyledText {
        objectName: "fileOfferTitle"
        Layout.fillWidth: true
        text: body.offer.title
        textStyle: body.theme.text.titleSmall
        font.weight: Font.DemiBold
        color: body.ink
    }
    StyledText {
        objectName: "fileOfferLine"
        Layout.fillWidth: true
        text: body.offer.line
        maximumLineCount: 2
        elide: Text.ElideRight
        color: body.ink
    }
    StyledText {
        Layout.fillWidth: true
        text: body.offer.warning
        textStyle: body.theme.text.bodySmall
        color: body.ink
    }
    RowLayout {
        Layout.alignment: Qt.AlignRight
        spacing: 8

        // Outlined, in white on the stage.
        C.Button {
            id: decline
            objectName: "fileOfferDecline"
            readonly property color tint: body.onStage ? "#FFFFFF" : body.theme.scheme.primary
            text: body.t.filesDecline
            implicitHeight: body.theme.minTarget
            leftPadding: 18
            rightPadding: 18
            onClicked: body.panel.stop(body.offer.id)
            contentItem: StyledText {
                text: decline.text
                textStyle: body.theme.text.labelLarge
                color: decline.tint
                wrapMode: Text.NoWrap
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                radius: body.theme.controlRadius
                color: decline.hovered ? body.theme.hoverOverlay : "transparent"
                border.width: 1
                border.color: body.onStage ? "#FFFFFF" : body.theme.scheme.outline
                FocusRing {
                    shown: decline.visualFocus
                           || (decline.activeFocus && decline.focusReason !== Qt.MouseFocusReason)
                }
            }
        }
        KelvoButton {
            objectName: "fileOfferAccept"
            text: body.t.filesAccept
            enabled: body.offer.acceptEnabled
            onClicked: body.panel.accept(body.offer.id)

            // The reason Accept waits, also while it is disabled.
            HoverHandler {
                id: acceptHover
                enabled: true
            }
            KelvoToolTip {
                text: body.offer.acceptTip
                shown: acceptHover.hovered && body.offer.acceptTip !== ""
            }
        }
    }
}
