pragma ComponentBehavior: Bound
import QtQuick
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Session
import Kelvo.SessionScreen

// The end summary of a terminal session: what happened, how long it lasted, a button per
// received file waiting to be saved, and Done (not while a recording waits: its banner offers to
// save it first).
Item {
    id: region

    required property SessionViewState screen
    required property RemoteSession session
    required property bool arabic

    readonly property kelvoTheme theme: KelvoStyle.theme

    objectName: "endSummary"

    EndSummaryModel {
        id: summary
        screen: region.screen
    }

    Centered {
        anchors.fill: parent
        maxWidth: 480

        Column {
            id: column
            width: parent.width
            spacing: 12

            KelvoIcon {
                objectName: "endOutcomeIcon"
                anchors.horizontalCenter: parent.horizontalCenter
                size: 56
                name: {
                    switch (summary.outcome) {
                    case "codesMismatch": return "shield"
                    case "declined": return "close"
                    case "timeLimit": return "history"
                    case "codeExpired": return "timer"
                    case "connectionLost": return "cloudOff"
                    }
                    return "checkCircle"
                }
                color: summary.outcome === "codesMismatch" ? region.theme.scheme.error
                     : summary.outcome === "closed" ? region.theme.colors.successForeground
                     : region.theme.onSurfaceMuted
            }
            StyledText {
                objectName: "endOutcome"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: summary.title
                textStyle: region.theme.text.headlineSmall
            }
            StyledText {
                objectName: "endOutcomeLine"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: summary.line
                color: region.theme.onSurfaceMuted
            }
            StyledText {
                objectName: "endDuration"
                visible: summary.duration !== ""
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: summary.duration
                textStyle: region.theme.text.bodySmall
                color: region.theme.onSurfaceMuted
            }
            Item { width: 1; height: 4 }
            Repeater {
                model: summary.saveLabels
                delegate: KelvoButton {
                    id: saveButton
                    required property int index
                    required property string modelData
                    objectName: "saveFile" + saveButton.index
                    x: (column.width - width) / 2
                    kind: KelvoButton.Kind.Outlined
                    iconName: "inbox"
                    text: saveButton.modelData
                    onClicked: summary.save(saveButton.index)
                    // A long file name is cut with an ellipsis inside the column's width.
                    contentItem: Row {
                        spacing: 8
                        LayoutMirroring.enabled: saveButton.mirrored
                        KelvoIcon {
                            name: saveButton.iconName
                            size: 18
                            color: saveButton.labelColor
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        StyledText {
                            // From the column's width, not the button's: the button takes its
                            // width from this.
                            width: Math.min(implicitWidth, column.width - saveButton.leftPadding
                                            - saveButton.rightPadding - 18 - 8)
                            text: saveButton.text
                            textStyle: region.theme.text.labelLarge
                            color: saveButton.labelColor
                            wrapMode: Text.NoWrap
                            elide: Text.ElideRight
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                }
            }
            KelvoButton {
                objectName: "endDone"
                visible: summary.showDone
                anchors.horizontalCenter: parent.horizontalCenter
                // Wide by its padding, so the label stays in the middle.
                leftPadding: 56
                rightPadding: 56
                text: summary.doneLabel
                enabled: summary.doneEnabled
                onClicked: summary.done()
            }
        }
    }
}
