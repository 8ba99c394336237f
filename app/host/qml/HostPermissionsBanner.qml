import QtQuick
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Host

// The home page's warning while this computer may not share its screen, with "Set up", which
// opens the permission pane in a panel. It reads the permissions once, and again after the
// panel closes.
Item {
    id: banner

    property bool arabic: false
    property HostPermissionsModel model: HostPermissionsModel { arabic: banner.arabic }
    readonly property bool screenMissing: banner.model.known && !banner.model.screen
    readonly property var t: L10n.of(banner.arabic)

    LayoutMirroring.enabled: banner.arabic
    LayoutMirroring.childrenInherit: true
    implicitWidth: banner.screenMissing ? notice.implicitWidth : 0
    implicitHeight: banner.screenMissing ? notice.implicitHeight : 0
    Component.onCompleted: banner.model.readOnce()

    InlineNotice {
        id: notice
        objectName: "permissionsBanner"
        width: banner.width
        visible: banner.screenMissing
        tone: KelvoTone.Warning
        message: banner.t.permBanner
        action: Component {
            KelvoButton {
                objectName: "bannerSetUp"
                kind: KelvoButton.Kind.Text
                text: banner.t.permBannerSetUp
                onClicked: panel.open()
            }
        }
    }

    ToolPanel {
        id: panel
        objectName: "permissionsPanel"
        parent: banner.Window.window ? banner.Window.window.contentItem : banner
        title: banner.t.permPanelTitle
        arabic: banner.arabic
        maxWidth: 680
        maxHeight: 480
        onClosed: banner.model.readOnce()
        Flickable {
            implicitWidth: 560
            implicitHeight: Math.min(inner.implicitHeight, 380)
            contentHeight: inner.implicitHeight
            clip: true
            HostPermissionsPane {
                id: inner
                width: parent.width
                arabic: banner.arabic
                showHeader: false
            }
        }
    }
}
