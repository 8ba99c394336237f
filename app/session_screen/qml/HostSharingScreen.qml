pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Session
import Kelvo.SessionScreen

// What the host sees while its screen is shared: in one scrolling column at most 640 wide, the
// requests waiting for an answer, the status card, the host tools' place and the preview with
// the viewer's marks; the side panel's place stands beside the column from 900 wide, below it
// under that.
Item {
    id: region

    required property SessionViewState screen
    required property RemoteSession session
    required property bool arabic

    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property AppLocalizations t: L10n.of(region.arabic)
    readonly property bool wide: region.width >= 900
    readonly property real sideWidth: 340

    objectName: "hostSharingScreen"

    HostSharingState {
        id: sharing
        screen: region.screen
        session: region.session
    }
    HostShareState {
        id: shareState
        screen: region.screen
        session: region.session
    }
    ShareDialogs {
        share: shareState
        arabic: region.arabic
    }

    // A button as wide as its place, its label in the middle.
    component WideButton: KelvoButton {
        // Its own size does not follow the padding that centres the label in the width given.
        implicitWidth: Math.max(48, implicitContentWidth + 36)
        leftPadding: Math.max(18, (width - implicitContentWidth) / 2)
        rightPadding: leftPadding
    }

    // The six digits in cells of one width, always left to right.
    component BigCode: Row {
        id: big
        property string code
        property real cell: 34
        LayoutMirroring.enabled: false
        spacing: 4
        Repeater {
            model: big.code.length
            delegate: StyledText {
                required property int index
                width: index === 3 ? big.cell + 14 : big.cell
                horizontalAlignment: index === 3 ? Text.AlignRight : Text.AlignHCenter
                LayoutMirroring.enabled: false
                text: big.code.charAt(index)
                textStyle: KelvoStyle.theme.text.displaySmall
                wrapMode: Text.NoWrap
            }
        }
    }

    C.ScrollView {
        id: scroll
        objectName: "hostSharingScroll"
        x: region.wide && region.arabic ? region.sideWidth : 0
        width: region.wide ? region.width - region.sideWidth : region.width
        height: region.height
        contentWidth: availableWidth
        contentHeight: column.implicitHeight + 48

        ColumnLayout {
            id: column
            width: Math.min(640, scroll.availableWidth - 48)
            x: (scroll.availableWidth - width) / 2
            y: 24
            spacing: 16

            // ---------------------------------------------------- control request card
            Rectangle {
                id: controlCard
                objectName: "controlRequestCard"
                visible: sharing.showControlCard
                Layout.fillWidth: true
                implicitHeight: controlColumn.implicitHeight + 40
                radius: region.theme.cardRadius
                color: region.theme.scheme.primaryContainer
                Accessible.role: Accessible.AlertMessage
                Accessible.name: sharing.controlTitle
                // Not now takes the keyboard focus whenever the card comes up.
                onVisibleChanged: if (visible) declineControl.forceActiveFocus()
                Component.onCompleted: if (visible) declineControl.forceActiveFocus()

                ColumnLayout {
                    id: controlColumn
                    x: 20
                    y: 20
                    width: parent.width - 40
                    spacing: 12

                    StyledText {
                        objectName: "controlRequestTitle"
                        Layout.fillWidth: true
                        text: sharing.controlTitle
                        textStyle: region.theme.text.titleLarge
                        color: region.theme.scheme.onPrimaryContainer
                    }
                    StyledText {
                        Layout.fillWidth: true
                        text: region.t.hostControlCardBody
                        color: region.theme.scheme.onPrimaryContainer
                    }
                    // The helper's paste while in control, where this computer can offer it.
                    C.Switch {
                        id: pasteSwitch
                        objectName: "controlPasteSwitch"
                        visible: region.session.canConfigureControlPaste
                        Layout.fillWidth: true
                        checked: region.session.controlPasteAllowed
                        text: region.t.hostAllowPasteDuringControl
                        spacing: 12
                        onToggled: region.session.allowControlPaste(pasteSwitch.checked)
                        indicator: Rectangle {
                            x: pasteSwitch.mirrored ? pasteSwitch.width - width : 0
                            anchors.verticalCenter: parent.verticalCenter
                            width: 40
                            height: 22
                            radius: 11
                            color: pasteSwitch.checked ? region.theme.scheme.primary
                                                       : region.theme.scheme.surfaceContainerHighest
                            border.width: 1
                            border.color: pasteSwitch.checked ? region.theme.scheme.primary
                                                              : region.theme.scheme.outline
                            Rectangle {
                                x: pasteSwitch.checked !== pasteSwitch.mirrored ? parent.width - width - 3 : 3
                                anchors.verticalCenter: parent.verticalCenter
                                width: 16
                                height: 16
                                radius: 8
                                color: pasteSwitch.checked ? region.theme.scheme.onPrimary
                                                           : region.theme.scheme.outline
                            }
                        }
                        contentItem: StyledText {
                            leftPadding: pasteSwitch.mirrored ? 0 : 40 + pasteSwitch.spacing
                            rightPadding: pasteSwitch.mirrored ? 40 + pasteSwitch.spacing : 0
                            text: pasteSwitch.text
                            color: region.theme.scheme.onPrimaryContainer
                            verticalAlignment: Text.AlignVCenter
                        }
                    }
                    StyledText {
                        visible: !sharing.cardCodeConfirmed && !sharing.codeKnown
                        Layout.fillWidth: true
                        text: region.t.hostPreparingCheck
                        color: region.theme.scheme.onPrimaryContainer
                    }
                    ColumnLayout {
                        visible: !sharing.cardCodeConfirmed && sharing.codeKnown
                        Layout.fillWidth: true
                        spacing: 6
                        StyledText {
                            Layout.alignment: Qt.AlignHCenter
                            text: region.t.securityCode
                            textStyle: region.theme.text.labelLarge
                            color: region.theme.scheme.onPrimaryContainer
                        }
                        BigCode {
                            objectName: "controlCardCode"
                            Layout.alignment: Qt.AlignHCenter
                            code: sharing.code
                            cell: 26
                        }
                        StyledText {
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignHCenter
                            text: sharing.askToReadLine
                            color: region.theme.scheme.onPrimaryContainer
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12
                        WideButton {
                            id: declineControl
                            objectName: "declineControl"
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            kind: KelvoButton.Kind.Outlined
                            text: region.t.notNow
                            onClicked: sharing.answerControl(false)
                        }
                        WideButton {
                            objectName: "allowControl"
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            enabled: sharing.canAllowControl
                            text: sharing.cardCodeConfirmed ? region.t.hostAllowControlAction
                                                            : region.t.hostSameCodeAllow
                            onClicked: sharing.answerControl(true)
                        }
                    }
                    KelvoButton {
                        objectName: "controlCodesDifferent"
                        visible: !sharing.cardCodeConfirmed && sharing.codeKnown
                        Layout.alignment: Qt.AlignHCenter
                        kind: KelvoButton.Kind.Text
                        destructive: true
                        text: region.t.hostCodesAreDifferent
                        onClicked: sharing.codeDifferent()
                    }
                }
            }

            // ---------------------------------------------------- display request card
            Pane {
                objectName: "displayRequestCard"
                visible: sharing.showDisplayCard
                Layout.fillWidth: true
                implicitHeight: displayColumn.implicitHeight + 2 * padding
                Accessible.role: Accessible.AlertMessage
                Accessible.name: sharing.displayTitle
                onVisibleChanged: if (visible && !controlCard.visible) declineDisplay.forceActiveFocus()

                ColumnLayout {
                    id: displayColumn
                    width: parent.width
                    spacing: 12
                    StyledText {
                        Layout.fillWidth: true
                        text: sharing.displayTitle
                        textStyle: region.theme.text.titleLarge
                    }
                    StyledText {
                        Layout.fillWidth: true
                        text: region.t.hostSwitchScreensBody
                        color: region.theme.onSurfaceMuted
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12
                        WideButton {
                            id: declineDisplay
                            objectName: "declineDisplay"
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            kind: KelvoButton.Kind.Outlined
                            text: region.t.notNow
                            onClicked: sharing.answerDisplay(false)
                        }
                        WideButton {
                            objectName: "allowDisplay"
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            text: region.t.hostAllowAnswer
                            onClicked: sharing.answerDisplay(true)
                        }
                    }
                }
            }

            // ---------------------------------------------------- status card
            Pane {
                objectName: "statusCard"
                Layout.fillWidth: true
                implicitHeight: statusColumn.implicitHeight + 2 * padding

                ColumnLayout {
                    id: statusColumn
                    width: parent.width
                    spacing: 14

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        Rectangle {
                            objectName: "sharingDot"
                            Layout.alignment: Qt.AlignVCenter
                            Layout.preferredWidth: 12
                            Layout.preferredHeight: 12
                            radius: 6
                            color: sharing.connected ? "#15803D" : region.theme.scheme.outline
                        }
                        StyledText {
                            objectName: "sharingTitle"
                            Layout.fillWidth: true
                            text: sharing.title
                            textStyle: region.theme.text.titleLarge
                        }
                    }
                    Flow {
                        objectName: "sharingPills"
                        Layout.fillWidth: true
                        spacing: 8
                        Repeater {
                            model: sharing.pills
                            delegate: StatusPill {
                                required property var modelData
                                label: modelData.text
                                tone: modelData.tone
                            }
                        }
                    }
                    KelvoButton {
                        objectName: "switchToSupervised"
                        visible: sharing.agentFullControl
                        kind: KelvoButton.Kind.Outlined
                        text: region.t.hostSwitchToSupervised
                        onClicked: sharing.switchToSupervised()
                    }
                    InlineNotice {
                        visible: sharing.agentModeChangeFailed
                        Layout.fillWidth: true
                        message: region.t.hostAgentSwitchUnconfirmed
                    }
                    KelvoButton {
                        objectName: "secretEntry"
                        visible: sharing.agent
                        kind: sharing.secretEntry ? KelvoButton.Kind.Filled : KelvoButton.Kind.Outlined
                        text: sharing.secretEntry ? region.t.hostSecretEntryOn : region.t.hostSecretEntry
                        onClicked: sharing.setSecretEntry(!sharing.secretEntry)
                    }
                    // The confirmed code: its label, then the digit groups left to right. Each group
                    // is a text of its own: inside one text the Arabic window's direction swapped the
                    // groups whatever marks surrounded them.
                    RowLayout {
                        objectName: "sharingCodeLine"
                        visible: sharing.codeLine !== ""
                        Layout.fillWidth: true
                        spacing: 4
                        StyledText {
                            text: region.t.securityCode + ":"
                            textStyle: region.theme.text.bodySmall
                            color: region.theme.onSurfaceMuted
                            wrapMode: Text.NoWrap
                        }
                        Row {
                            objectName: "sharingCodeDigits"
                            LayoutMirroring.enabled: false
                            spacing: 4
                            Repeater {
                                model: KitRules.formatCode(sharing.code).split(" ")
                                StyledText {
                                    required property string modelData
                                    text: modelData
                                    textStyle: region.theme.text.bodySmall
                                    color: region.theme.onSurfaceMuted
                                    wrapMode: Text.NoWrap
                                }
                            }
                        }
                        Item {
                            Layout.fillWidth: true
                        }
                    }

                    // The comparison: the code the helper reads out, It matches, It's different.
                    ColumnLayout {
                        objectName: "codeComparison"
                        visible: sharing.showComparison
                        Layout.fillWidth: true
                        spacing: 12
                        StyledText {
                            visible: sharing.codeKnown
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignHCenter
                            text: region.t.hostHelperWillRead
                        }
                        BigCode {
                            objectName: "hostSecurityCode"
                            visible: sharing.codeKnown
                            Layout.alignment: Qt.AlignHCenter
                            code: sharing.code
                        }
                        WideButton {
                            objectName: "codeMatches"
                            visible: sharing.codeKnown
                            Layout.fillWidth: true
                            enabled: sharing.canConfirm
                            text: region.t.hostItMatches
                            onClicked: sharing.confirmCode()
                        }
                        KelvoButton {
                            objectName: "codeDifferent"
                            visible: sharing.codeKnown
                            Layout.alignment: Qt.AlignHCenter
                            kind: KelvoButton.Kind.Text
                            text: region.t.hostItsDifferent
                            onClicked: sharing.codeDifferent()
                        }
                        InlineNotice {
                            Layout.fillWidth: true
                            message: region.t.hostStaysPrivate
                        }
                    }

                    StyledText {
                        objectName: "panicNote"
                        visible: sharing.panicNote !== ""
                        Layout.fillWidth: true
                        text: sharing.panicNote
                        textStyle: region.theme.text.bodySmall
                        color: region.theme.onSurfaceMuted
                    }
                    KelvoButton {
                        objectName: "stopControl"
                        visible: sharing.showControlButton && sharing.controlOn
                        destructive: true
                        text: region.t.hostStopControlAction
                        onClicked: sharing.stopControl()
                    }
                    KelvoButton {
                        objectName: "offerControl"
                        visible: sharing.showControlButton && !sharing.controlOn
                        enabled: sharing.canOfferControl
                        kind: KelvoButton.Kind.Outlined
                        text: region.t.hostAllowControlAction
                        onClicked: sharing.offerControl()
                    }
                }
            }

            // The host tools' card comes here.
            Item {
                objectName: "hostToolsPlace"
                Layout.fillWidth: true
                implicitHeight: 0
            }

            // ---------------------------------------------------- shared preview
            Rectangle {
                objectName: "sharedPreview"
                Layout.fillWidth: true
                implicitHeight: width * 9 / 16
                radius: region.theme.cardRadius
                color: "#14171C"
                border.width: 1
                border.color: region.theme.border
                clip: true

                SharedPreviewVideo {
                    id: preview
                    objectName: "sharedPreviewVideo"
                    anchors.fill: parent
                    anchors.margins: 1
                    session: region.session
                }
                Marks {
                    objectName: "sharedPreviewMarks"
                    cornerRadius: region.theme.cardRadius - 1
                    anchors.fill: preview
                    points: sharing.marks
                    videoSize: preview.videoSize
                }
            }

            // Under 900 the side panel comes below the column.
            Item {
                objectName: "sidePanelBelow"
                visible: !region.wide
                Layout.fillWidth: true
                implicitHeight: 0
            }
        }
    }

    // From 900 the side panel stands beside the column, full height.
    Item {
        objectName: "sidePanelBeside"
        visible: region.wide
        x: region.arabic ? 0 : region.width - region.sideWidth
        width: region.sideWidth
        height: region.height
    }
}
