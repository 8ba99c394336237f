import QtQuick
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Host

// The home page's warning while this computer may not share its screen, with "Set up", which
// opens the permission pane in a panel. It reads the permissions once, and again after the
// panel closes.
Item {
    id: banner

    property bool arabic: false
    // Made by the page that shows the banner; the panel's pane shares it.
    required property HostPermissionsModel model
    readonly property bool screenMissing: banner.model.known && !banner.model.screen
    readonly property AppLocalizations t: KitRules.l10n(banner.arabic)

    LayoutMirroring.enabled: banner.arabic
    LayoutMirroring.childrenInherit: true
    implicitWidth: banner.screenMissing ? notice.implicitWidth : 0
    implicitHeight: banner.screenMissing ? notice.implicitHeight : 0
    Component.onCompleted: banner.model.readOnce()

    // The action is a component the notice makes; qmllint does not see the ids it uses.
    // qmllint disable unqualified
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
    // qmllint enable unqualified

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
                model: banner.model
            }
        }
    }
}
