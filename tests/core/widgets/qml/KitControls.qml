import QtQuick
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit

// The kit's controls on one page (chips, segmented buttons, navigation rail and bar, tabs, a
// menu, progress, dividers, a tool tip, labelled text fields, the page's refresh gesture), in
// the theme and language it is given. Reached from the kit's tests only.
Rectangle {
    id: gallery

    required property bool arabic
    required property bool dark
    required property bool highContrast

    readonly property AppLocalizations l10n: L10n.of(gallery.arabic)
    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property var destinations: [
        {icon: "devices", label: gallery.l10n.thisDevice},
        {icon: "inbox", label: gallery.l10n.theOtherPerson},
        {icon: "lock", label: gallery.l10n.securityCode},
        {icon: "info", label: gallery.l10n.reportProblem}
    ]
    property int refreshes: 0

    width: 1280
    height: 900
    color: gallery.theme.background
    LayoutMirroring.enabled: gallery.arabic
    LayoutMirroring.childrenInherit: true

    function openMenu(): bool {
        sampleMenu.openBelow(menuButton)
        return sampleMenu.opened || sampleMenu.visible
    }

    Component.onCompleted: KelvoStyle.theme = KelvoStyle.make(gallery.dark, gallery.highContrast)

    NavigationRail {
        id: rail
        objectName: "sampleRail"
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        model: gallery.destinations
        currentIndex: 1
    }

    ColumnLayout {
        anchors.left: rail.right
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.leftMargin: 32
        anchors.rightMargin: 32
        anchors.topMargin: 24
        spacing: 16

        SectionHeading {
            Layout.fillWidth: true
            title: gallery.l10n.productName
            subtitle: gallery.l10n.signInRequiredMessage
        }

        KelvoTabBar {
            objectName: "sampleTabs"
            Layout.fillWidth: true
            currentIndex: 0
            KelvoTabButton {
                objectName: "firstTab"
                text: gallery.l10n.all
            }
            KelvoTabButton {
                objectName: "secondTab"
                text: gallery.l10n.sessionConnected
            }
            KelvoTabButton {
                text: gallery.l10n.sessionEnded
            }
        }

        Flow {
            Layout.fillWidth: true
            spacing: 8
            KelvoChip {
                objectName: "selectedChip"
                text: gallery.l10n.all
                checked: true
            }
            KelvoChip {
                objectName: "plainChip"
                text: gallery.l10n.sessionConnected
            }
            KelvoChip {
                text: gallery.l10n.sessionPending
            }
            KelvoChip {
                text: gallery.l10n.sessionExpired
                enabled: false
            }
        }

        SegmentedButtons {
            objectName: "sampleSegments"
            model: [gallery.l10n.all, gallery.l10n.thisDevice, gallery.l10n.theOtherPerson]
            currentIndex: 1
        }

        KelvoDivider {
            objectName: "sampleDivider"
            Layout.fillWidth: true
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 24
            ColumnLayout {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                spacing: 12
                StyledText {
                    text: gallery.l10n.saving
                    textStyle: gallery.theme.text.titleSmall
                }
                KelvoProgressBar {
                    objectName: "determinateProgress"
                    Layout.fillWidth: true
                    value: 0.4
                }
                KelvoProgressBar {
                    objectName: "indeterminateProgress"
                    Layout.fillWidth: true
                    indeterminate: true
                }
                RowLayout {
                    spacing: 12
                    KelvoButton {
                        id: menuButton
                        objectName: "menuButton"
                        kind: KelvoButton.Kind.Outlined
                        iconName: "more"
                        text: gallery.l10n.exportAction
                        onClicked: gallery.openMenu()
                        KelvoToolTip {
                            objectName: "sampleToolTip"
                            text: gallery.l10n.exportAction
                            shown: menuButton.hovered || menuButton.visualFocus
                        }
                    }
                    KelvoButton {
                        kind: KelvoButton.Kind.Text
                        iconName: "back"
                        text: gallery.l10n.back
                    }
                    KelvoButton {
                        kind: KelvoButton.Kind.Text
                        iconName: "send"
                        text: gallery.l10n.continueAction
                    }
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                spacing: 12
                LabeledTextField {
                    objectName: "emptyField"
                    Layout.fillWidth: true
                    label: gallery.l10n.search
                    helperText: gallery.l10n.signInRequiredMessage
                }
                LabeledTextField {
                    objectName: "errorField"
                    Layout.fillWidth: true
                    label: gallery.l10n.securityCode
                    text: "12345"
                    errorText: gallery.l10n.errSecurityCodesMismatch
                }
            }
        }

        KelvoMenu {
            id: sampleMenu
            objectName: "sampleMenu"
            KelvoMenuItem {
                text: gallery.l10n.copy
                iconName: "copy"
            }
            KelvoMenuItem {
                text: gallery.l10n.refresh
                iconName: "refresh"
            }
            KelvoMenuItem {
                text: gallery.l10n.close
                iconName: "close"
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 24
            Rectangle {
                Layout.preferredWidth: 420
                Layout.preferredHeight: 200
                color: gallery.theme.scheme.surface
                border.width: 1
                border.color: gallery.theme.border
                radius: gallery.theme.cardRadius
                clip: true
                PageBody {
                    objectName: "refreshablePage"
                    anchors.fill: parent
                    refreshable: true
                    onRefreshRequested: gallery.refreshes += 1
                    StyledText {
                        text: gallery.l10n.refresh + " · " + gallery.refreshes
                    }
                }
            }
            NavigationBar {
                objectName: "sampleBar"
                Layout.preferredWidth: 420
                model: gallery.destinations
                currentIndex: 2
            }
        }
    }
}
