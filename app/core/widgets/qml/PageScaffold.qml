import QtQuick
import Kelvo.Core
import Kelvo.Kit

// A page's frame with its transient notice (Kit.showNotice finds the nearest one).
Item {
    id: scaffold

    default property alias content: holder.data
    readonly property NoticeHost notices: host

    objectName: "kelvoPageScaffold"

    function showNotice(text: string) {
        host.show(text)
    }

    NoticeHost {
        id: host
    }

    Item {
        id: holder
        anchors.fill: parent
    }

    Rectangle {
        objectName: "kelvoNotice"
        visible: host.shown
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(560, scaffold.width - 32)
        height: noticeText.implicitHeight + 28
        radius: KelvoStyle.theme.controlRadius
        color: KelvoStyle.theme.noticeBackground

        StyledText {
            id: noticeText
            objectName: "kelvoNoticeText"
            x: 16
            width: parent.width - 32
            anchors.verticalCenter: parent.verticalCenter
            text: host.text
            color: KelvoStyle.theme.noticeText
        }
    }
}
