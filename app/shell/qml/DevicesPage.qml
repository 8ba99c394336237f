import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Host
import Kelvo.Shell

// The linter of Qt 6.4 does not resolve ids inside delegates and inline Components.
// qmllint disable unqualified

// The devices page: the user's devices and the computers anytime access reaches, filtered and
// searched, each with its actions; under them this computer's settings. Every rule is the
// DevicesPageModel's; this file lays it out.
PageBody {
    id: page

    required property WorkspaceViewModel shell
    required property Workspace workspace
    readonly property AppLocalizations t: KitRules.l10n(page.workspace.arabic)
    readonly property kelvoTheme theme: KelvoStyle.theme
    // How much larger than its design size the body text is drawn.
    readonly property real textScale: bodyMetrics.font.pixelSize > 0
                                      ? bodyMetrics.font.pixelSize / 14 : 1

    objectName: "devicesPage"
    maxWidth: 960

    // Brings the heading of this computer's section to 5 % from the top, over 250 ms.
    function showLocalSettings() {
        const f = page.flickable
        const top = localHeading.mapToItem(f.contentItem, 0, 0).y
        scroll.to = Math.max(0, Math.min(top - 0.05 * f.height, f.contentHeight - f.height))
        scroll.restart()
    }

    FontMetrics {
        id: bodyMetrics
        font: page.theme.text.bodyMedium.font
    }
    DevicesPageModel {
        id: devices
        workspace: page.workspace
        shell: page.shell
        Component.onCompleted: devices.start()
    }
    NumberAnimation {
        id: scroll
        target: page.flickable
        property: "contentY"
        duration: 250
        easing.type: Easing.OutCubic
    }

    SignInRequired {
        objectName: "devicesSignIn"
        width: parent.width
        visible: !devices.signedIn
        workspace: page.workspace
        onSignIn: (register) => page.shell.openAuthDialog(register)
    }

    PageHeading {
        width: parent.width
        visible: devices.signedIn
        title: page.t.devYourDevices
        subtitle: page.t.devSubtitle
        action: headingButtons
        Component {
            id: headingButtons
            Flow {
                spacing: 8
                KelvoButton {
                    objectName: "devicesLocalSettings"
                    visible: devices.localSection
                    kind: KelvoButton.Kind.Outlined
                    iconName: "tune"
                    text: page.t.devThisDeviceSettings
                    onClicked: page.showLocalSettings()
                }
                KelvoButton {
                    objectName: "devicesRefresh"
                    kind: KelvoButton.Kind.Outlined
                    iconName: "refresh"
                    text: page.t.refresh
                    enabled: devices.refreshEnabled
                    onClicked: devices.refresh()
                }
            }
        }
    }

    // The filter bar, from four entries on; hidden, its query and chip still apply.
    Flow {
        id: filterBar
        objectName: "devicesFilterBar"
        width: parent.width
        visible: devices.signedIn && devices.filterBarShown
        spacing: 8
        LayoutMirroring.enabled: page.workspace.arabic
        LayoutMirroring.childrenInherit: true
        KelvoTextField {
            id: searchField
            objectName: "devicesSearch"
            width: filterBar.width < 420 ? filterBar.width : 320
            placeholderText: page.t.search
            Accessible.name: page.t.search
            // The icon's room at the start edge, the clear button's at the end, in either
            // reading direction (padding does not follow the mirroring by itself).
            readonly property real startRoom: 44
            readonly property real endRoom: devices.search !== "" ? 48 : 16
            leftPadding: page.workspace.arabic ? searchField.endRoom : searchField.startRoom
            rightPadding: page.workspace.arabic ? searchField.startRoom : searchField.endRoom
            text: devices.search
            onTextEdited: devices.search = searchField.text
            KelvoIcon {
                anchors.verticalCenter: parent.verticalCenter
                x: page.workspace.arabic ? parent.width - width - 14 : 14
                name: "search"
                size: 20
                color: page.theme.scheme.onSurfaceVariant
            }
            KelvoButton {
                id: clearSearch
                objectName: "devicesClearSearch"
                visible: devices.search !== ""
                anchors.verticalCenter: parent.verticalCenter
                x: page.workspace.arabic ? 0 : parent.width - width
                kind: KelvoButton.Kind.Text
                iconName: "close"
                text: ""
                Accessible.name: page.t.devClearSearch
                onClicked: devices.search = ""
                KelvoToolTip {
                    text: page.t.devClearSearch
                    shown: clearSearch.hovered || clearSearch.visualFocus
                }
            }
        }
        Repeater {
            model: [["all", page.t.all], ["online", page.t.devOnline],
                    ["favorites", page.t.devFavorites]]
            delegate: KelvoChip {
                id: chip
                required property var modelData
                objectName: "devicesChip_" + chip.modelData[0]
                text: chip.modelData[1]
                checked: devices.filter === chip.modelData[0]
                onClicked: {
                    devices.filter = chip.modelData[0]
                    chip.checked = Qt.binding(() => devices.filter === chip.modelData[0])
                }
            }
        }
    }

    InlineNotice {
        objectName: "devicesNotice"
        width: parent.width
        visible: devices.signedIn && devices.notice !== ""
        message: devices.notice
        tone: devices.signInAgain ? KelvoTone.Warning : KelvoTone.Danger
        action: devices.signInAgain ? signInAgainButton : null
        Component {
            id: signInAgainButton
            KelvoButton {
                kind: KelvoButton.Kind.Text
                iconName: "login"
                text: page.t.devSignInAgain
                onClicked: devices.signInAgainPressed()
            }
        }
    }

    LoadingState {
        width: parent.width
        visible: devices.signedIn && devices.listState === "loading"
        inPane: true
    }
    EmptyState {
        objectName: "devicesEmpty"
        width: parent.width
        visible: devices.signedIn && (devices.listState === "nothing" || devices.listState === "empty")
        inPane: true
        icon: "devices"
        title: devices.listState === "nothing" ? page.t.devNothingMatches : page.t.devNoDevices
        message: devices.listState === "nothing" ? page.t.devTryAnother : page.t.devNoDevicesHint
        actionText: devices.listState === "nothing" ? page.t.devClear : ""
        onActionClicked: devices.clearFilters()
    }

    RowGroup {
        objectName: "devicesList"
        width: parent.width
        visible: devices.signedIn && devices.listState === "rows"
        Repeater {
            model: devices.rows
            delegate: DeviceRow {
                required property var modelData
                width: parent ? parent.width : 0
                row: modelData
                t: page.t
                breakpoint: 760 * page.textScale
            }
        }
    }

    ErrorState {
        objectName: "devicesAccessError"
        width: parent.width
        visible: devices.signedIn && devices.footer === "error"
        inPane: true
        errorTitle: page.t.devAccessError
        message: devices.access ? devices.access.error : ""
        canRetry: true
        onRetry: devices.access.reload()
    }
    StyledText {
        objectName: "devicesHint"
        width: parent.width
        visible: devices.signedIn && devices.footer === "hint"
        text: page.t.devAllowHint
        textStyle: page.theme.text.bodySmall
        color: page.theme.onSurfaceMuted
        wrapMode: Text.Wrap
    }

    SectionHeading {
        id: localHeading
        objectName: "devicesLocalHeading"
        width: parent.width
        visible: devices.signedIn && devices.localSection
        title: page.t.devThisDeviceSettings
    }
    Repeater {
        // Made anew for every server, device and user.
        model: devices.signedIn && devices.hasAgent ? [devices.paneKey] : []
        delegate: UnattendedPane {
            required property string modelData
            width: parent ? parent.width : 0
            workspace: page.workspace
            access: devices.access
            agent: devices.agentObject
        }
    }
    Pane {
        objectName: "devicesWakePane"
        width: parent.width
        visible: devices.signedIn && devices.wakePane
        implicitHeight: wakeColumn.implicitHeight + 2 * padding
        ColumnLayout {
            id: wakeColumn
            width: parent.width
            spacing: 12
            SwitchRow {
                objectName: "devicesWakeThis"
                Layout.fillWidth: true
                title: page.t.devWakeThis
                subtitle: page.t.devWakeThisHint
                checked: devices.wakeThisOn
                enabled: !devices.wakeBusy
                onToggled: (on) => devices.setWake(on, false)
            }
            SwitchRow {
                objectName: "devicesWakeRelay"
                Layout.fillWidth: true
                title: page.t.devWakeRelay
                subtitle: page.t.devWakeRelayHint
                checked: devices.wakeRelayOn
                enabled: !devices.wakeBusy
                onToggled: (on) => devices.setWake(on, true)
            }
            InlineNotice {
                Layout.fillWidth: true
                visible: devices.wakeError !== ""
                message: devices.wakeError
                error: true
            }
        }
    }
}
