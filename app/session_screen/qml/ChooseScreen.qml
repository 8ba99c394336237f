import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Session
import Kelvo.SessionScreen

// The host's choice of what to share, before anything is shared: Share my screen (one display
// shares at once, several open "Choose a screen"), and Include sound for every share of this
// screen.
Item {
    id: region

    required property SessionViewState screen
    required property RemoteSession session
    required property bool arabic

    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property AppLocalizations t: L10n.of(region.arabic)

    objectName: "chooseScreen"

    HostShareState {
        id: shareState
        screen: region.screen
        session: region.session
    }

    ShareDialogs {
        share: shareState
        arabic: region.arabic
    }

    Centered {
        anchors.fill: parent
        maxWidth: 420

        Column {
            id: column
            width: parent.width
            spacing: 16

            KelvoIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                name: "desktop"
                size: 56
                color: region.theme.scheme.primary
            }
            StyledText {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: region.t.hostChooseTitle
                textStyle: region.theme.text.headlineSmall
                Accessible.role: Accessible.Heading
            }
            StyledText {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: region.t.hostNothingVisibleYet
                color: region.theme.onSurfaceMuted
            }
            KelvoButton {
                objectName: "shareMyScreen"
                anchors.horizontalCenter: parent.horizontalCenter
                iconName: "desktop"
                text: region.t.hostShareMyScreen
                onClicked: shareState.shareMyScreen()
            }
            C.CheckBox {
                id: sound
                objectName: "includeSound"
                anchors.horizontalCenter: parent.horizontalCenter
                checked: shareState.includeSound
                text: region.t.hostIncludeSound
                onToggled: shareState.includeSound = sound.checked
                spacing: 10
                indicator: Rectangle {
                    x: sound.mirrored ? sound.width - width - sound.leftPadding : sound.leftPadding
                    anchors.verticalCenter: parent.verticalCenter
                    width: 20
                    height: 20
                    radius: 4
                    color: sound.checked ? region.theme.scheme.primary : "transparent"
                    border.width: 2
                    border.color: sound.checked ? region.theme.scheme.primary
                                                : region.theme.scheme.outline
                    KelvoIcon {
                        anchors.centerIn: parent
                        visible: sound.checked
                        name: "check"
                        size: 16
                        color: region.theme.scheme.onPrimary
                    }
                }
                contentItem: StyledText {
                    leftPadding: sound.mirrored ? 0 : sound.indicator.width + sound.spacing
                    rightPadding: sound.mirrored ? sound.indicator.width + sound.spacing : 0
                    text: sound.text
                    wrapMode: Text.NoWrap
                    verticalAlignment: Text.AlignVCenter
                }
            }
        }
    }
}
