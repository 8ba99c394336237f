import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Shell

// The linter of Qt 6.4 does not resolve ids inside delegates and inline Components.
// qmllint disable unqualified

// One device of the devices page: its picture or icon, name, detail lines, status and the
// actions the page's model worked out (each shown/enabled pair). What an action does is the
// page's; the row only reports which one was pressed.
ListRow {
    id: deviceRow

    property var row: ({})
    property AppLocalizations t
    readonly property kelvoTheme theme: KelvoStyle.theme

    signal actionPressed(string action)

    objectName: "device_" + (deviceRow.row.id || "")
    title: deviceRow.row.name || ""
    details: detailLines
    leading: deviceRow.row.thisDevice ? iconTile : thumbnail
    status: pill
    action: actions

    Component {
        id: detailLines
        Column {
            Repeater {
                model: deviceRow.row.details || []
                delegate: StyledText {
                    required property string modelData
                    // The row's width, so that the lines start at the reading direction's edge.
                    width: parent ? parent.width : implicitWidth
                    text: modelData
                    textStyle: deviceRow.theme.text.bodySmall
                    color: deviceRow.theme.onSurfaceMuted
                }
            }
        }
    }
    Component {
        id: iconTile
        IconTile { iconName: deviceRow.row.icon || "desktop" }
    }
    Component {
        id: thumbnail
        DeviceThumbnailTile {
            image: deviceRow.row.image || ""
            iconName: deviceRow.row.icon || "desktop"
        }
    }
    Component {
        id: pill
        StatusPill {
            objectName: "deviceStatus"
            label: deviceRow.row.status || ""
            tone: deviceRow.row.online ? KelvoTone.Success : KelvoTone.Neutral
        }
    }
    Component {
        id: actions
        Row {
            spacing: 4
            LayoutMirroring.enabled: deviceRow.mirrored
            RowAction {
                label: deviceRow.row.name || ""
                visible: deviceRow.row.preview.shown
                KelvoButton {
                    objectName: "devicePreview"
                    kind: KelvoButton.Kind.Outlined
                    iconName: "visibility"
                    text: deviceRow.t.devPreview
                    enabled: deviceRow.row.preview.enabled
                    onClicked: deviceRow.actionPressed("preview")
                }
            }
            RowAction {
                label: deviceRow.row.name || ""
                visible: deviceRow.row.wake.shown
                KelvoButton {
                    objectName: "deviceWake"
                    kind: KelvoButton.Kind.Outlined
                    iconName: "power"
                    text: deviceRow.row.wakeLabel
                    enabled: deviceRow.row.wake.enabled
                    onClicked: deviceRow.actionPressed("wake")
                }
            }
            RowAction {
                label: deviceRow.row.name || ""
                visible: deviceRow.row.askToShare.shown
                TonalButton {
                    objectName: "deviceAskToShare"
                    iconName: "screenShare"
                    text: deviceRow.t.devAskToShare
                    enabled: deviceRow.row.askToShare.enabled
                    onClicked: deviceRow.actionPressed("askToShare")
                }
            }
            RowAction {
                label: deviceRow.row.name || ""
                visible: deviceRow.row.connect.shown
                TonalButton {
                    objectName: "deviceConnect"
                    iconName: "forward"
                    text: deviceRow.t.devConnect
                    enabled: deviceRow.row.connect.enabled
                    onClicked: deviceRow.actionPressed("connect")
                }
            }
            RowIconAction {
                objectName: "deviceRestart"
                label: deviceRow.row.name || ""
                visible: deviceRow.row.restart.shown
                enabled: deviceRow.row.restart.enabled
                iconName: "restart"
                tip: deviceRow.t.devRestart
                onClicked: deviceRow.actionPressed("restart")
            }
            RowIconAction {
                objectName: "deviceFavorite"
                label: deviceRow.row.name || ""
                visible: deviceRow.row.favoriteAction.shown
                enabled: deviceRow.row.favoriteAction.enabled
                iconName: deviceRow.row.favorite ? "starFilled" : "star"
                selected: deviceRow.row.favorite
                tip: deviceRow.t.devFavorite
                onClicked: deviceRow.actionPressed("favorite")
            }
            RowIconAction {
                objectName: "deviceRename"
                label: deviceRow.row.name || ""
                visible: deviceRow.row.rename.shown
                enabled: deviceRow.row.rename.enabled
                iconName: "edit"
                tip: deviceRow.t.devRename
                onClicked: deviceRow.actionPressed("rename")
            }
            RowIconAction {
                objectName: "deviceArchive"
                label: deviceRow.row.name || ""
                visible: deviceRow.row.archive.shown
                enabled: deviceRow.row.archive.enabled
                iconName: deviceRow.row.archived ? "unarchive" : "archive"
                tip: deviceRow.row.archiveLabel
                onClicked: deviceRow.actionPressed("archive")
            }
            RowIconAction {
                objectName: "deviceMenu"
                label: deviceRow.row.name || ""
                visible: deviceRow.row.menu.shown
                enabled: deviceRow.row.menu.enabled
                iconName: "more"
                tip: deviceRow.t.devDetails
                onClicked: deviceRow.actionPressed("menu")
            }
        }
    }
}
