import QtQuick
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit

// Every element of the view kit on one page, in the theme and language it is given. Reached from
// the kit's tests only.
Rectangle {
    id: gallery

    required property bool arabic
    required property bool dark
    required property bool highContrast

    readonly property AppLocalizations l10n: L10n.of(gallery.arabic)
    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property string lri: String.fromCharCode(0x2066)
    readonly property string pdi: String.fromCharCode(0x2069)

    width: 1280
    height: 1460
    color: gallery.theme.background
    LayoutMirroring.enabled: gallery.arabic
    LayoutMirroring.childrenInherit: true

    // Gives one button the keyboard focus, as Tab would, so its focus ring shows.
    function focusSample(): bool {
        focusedButton.forceActiveFocus(Qt.TabFocusReason)
        return focusedButton.visualFocus
    }

    Component.onCompleted: KelvoStyle.theme = KelvoStyle.make(gallery.dark, gallery.highContrast)

    // The linter of Qt 6.4 does not resolve ids inside inline Components (the kit's slots).
    // qmllint disable unqualified
    GridLayout {
        x: 32
        y: 24
        width: gallery.width - 64
        columns: 2
        columnSpacing: 32
        rowSpacing: 20

        // Brand marks and the language switch.
        RowLayout {
            Layout.columnSpan: 2
            Layout.fillWidth: true
            spacing: 24
            Brand {}
            Brand {
                compact: true
            }
            Rectangle {
                implicitWidth: railBrand.implicitWidth + 24
                implicitHeight: 58
                radius: 12
                color: gallery.theme.colors.railBackground
                Brand {
                    id: railBrand
                    anchors.centerIn: parent
                    darkBackdrop: true
                }
            }
            Item {
                Layout.fillWidth: true
            }
            HalvarSignature {}
            LanguageButton {
                arabic: gallery.arabic
            }
        }

        PageHeading {
            Layout.columnSpan: 2
            Layout.fillWidth: true
            title: gallery.l10n.productName
            subtitle: gallery.l10n.signInRequiredMessage
            action: Component {
                KelvoButton {
                    text: gallery.l10n.exportAction
                }
            }
        }

        // Left column: rows, cards and text elements.
        ColumnLayout {
            Layout.alignment: Qt.AlignTop
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            spacing: 16

            SectionHeading {
                Layout.fillWidth: true
                title: gallery.l10n.thisDevice
                subtitle: gallery.l10n.theOtherPerson
                trailing: Component {
                    StatusPill {
                        label: gallery.l10n.sessionConnected
                        positive: true
                    }
                }
            }

            RowGroup {
                Layout.fillWidth: true
                ListRow {
                    objectName: "firstRow"
                    title: "Sara Ahmed"
                    subtitle: "sara@example.com"
                    leading: Component {
                        Avatar {
                            name: "sara"
                        }
                    }
                    status: Component {
                        StatusPill {
                            label: gallery.l10n.sessionConnected
                            tone: KelvoTone.Success
                        }
                    }
                    action: Component {
                        KelvoButton {
                            kind: KelvoButton.Kind.Outlined
                            text: gallery.l10n.endSession
                        }
                    }
                }
                ListRow {
                    title: "سارة أحمد"
                    subtitle: gallery.l10n.roleTechnician
                    leading: Component {
                        Avatar {
                            name: "سارة"
                        }
                    }
                    status: Component {
                        StatusPill {
                            label: gallery.l10n.sessionDeclined
                            tone: KelvoTone.Warning
                        }
                    }
                }
                ListRow {
                    title: gallery.l10n.thisDevice
                    subtitle: gallery.l10n.platformWeb
                    leading: Component {
                        IconTile {
                            iconName: "devices"
                        }
                    }
                    action: Component {
                        RowAction {
                            label: gallery.l10n.close
                            KelvoIcon {
                                name: "close"
                                color: gallery.theme.scheme.onSurfaceVariant
                            }
                        }
                    }
                }
            }

            // A row narrower than its breakpoint: the status and action move under it.
            RowGroup {
                Layout.preferredWidth: 420
                ListRow {
                    objectName: "narrowRow"
                    title: "\u{1F600} Emoji Avatar"
                    subtitle: gallery.l10n.stEnded
                    leading: Component {
                        Avatar {
                            name: "\u{1F600} Emoji"
                        }
                    }
                    status: Component {
                        StatusPill {
                            label: gallery.l10n.sessionEnded
                        }
                    }
                    action: Component {
                        KelvoButton {
                            kind: KelvoButton.Kind.Text
                            text: gallery.l10n.refresh
                        }
                    }
                }
            }

            Pane {
                Layout.fillWidth: true
                ColumnLayout {
                    width: 520
                    spacing: 8
                    StyledText {
                        objectName: "isolatedCode"
                        text: gallery.l10n.securityCode + ": " + gallery.lri
                              + KitRules.formatCode("123456789") + gallery.pdi
                        textStyle: gallery.theme.text.titleMedium
                    }
                    StyledText {
                        objectName: "isolatedName"
                        text: gallery.l10n.askTitle(gallery.arabic ? "Sara Ahmed" : "سارة أحمد")
                    }
                    TypedText {
                        Layout.fillWidth: true
                        text: gallery.arabic ? "Notes typed in English stay left to right"
                                             : "ملاحظة مكتوبة بالعربية تبقى من اليمين"
                    }
                    LtrText {
                        value: "sara@example.com · https://kelvo.example"
                        color: gallery.theme.scheme.onSurfaceVariant
                    }
                    KelvoTextField {
                        Layout.fillWidth: true
                        placeholderText: gallery.l10n.search
                    }
                    KelvoTextField {
                        Layout.fillWidth: true
                        text: "sara@example"
                        error: true
                    }
                    CopyableText {
                        Layout.fillWidth: true
                        text: KitRules.formatCode("ABCDEFG")
                        label: gallery.l10n.securityCode
                    }
                    StyledText {
                        text: "Kelvo Remote · كلفو"
                        textStyle: gallery.theme.text.headlineSmall
                    }
                }
            }

            Flow {
                Layout.fillWidth: true
                spacing: 12
                KelvoButton {
                    id: focusedButton
                    objectName: "focusedButton"
                    text: gallery.l10n.continueAction
                }
                KelvoButton {
                    kind: KelvoButton.Kind.Outlined
                    iconName: "refresh"
                    text: gallery.l10n.tryAgain
                }
                KelvoButton {
                    kind: KelvoButton.Kind.Text
                    text: gallery.l10n.cancel
                }
                KelvoButton {
                    destructive: true
                    text: gallery.l10n.endSession
                }
                CopyButton {
                    label: gallery.l10n.copyCode
                    copyText: "123456789"
                }
            }
        }

        // Right column: feedback, states and the QR code.
        ColumnLayout {
            Layout.alignment: Qt.AlignTop
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            spacing: 12

            Flow {
                Layout.fillWidth: true
                spacing: 8
                StatusPill {
                    label: gallery.l10n.sessionConnected
                    tone: KelvoTone.Success
                }
                StatusPill {
                    label: gallery.l10n.sessionDeclined
                    tone: KelvoTone.Warning
                }
                StatusPill {
                    label: gallery.l10n.stConnectionInterrupted
                    tone: KelvoTone.Danger
                }
                StatusPill {
                    label: gallery.l10n.sessionPending
                    tone: KelvoTone.Info
                }
                StatusPill {
                    objectName: "neutralPill"
                    label: gallery.l10n.sessionExpired
                }
            }

            InlineNotice {
                Layout.fillWidth: true
                message: gallery.l10n.errSecurityCodesMismatch
                error: true
            }
            InlineNotice {
                Layout.fillWidth: true
                message: gallery.l10n.errDisplayChangeSlow
                tone: KelvoTone.Warning
            }
            InlineNotice {
                objectName: "successOverError"
                Layout.fillWidth: true
                message: gallery.l10n.exportSaved
                tone: KelvoTone.Success
                error: true
            }
            InlineNotice {
                Layout.fillWidth: true
                message: gallery.l10n.errWaitForHostApproval
                action: Component {
                    KelvoButton {
                        kind: KelvoButton.Kind.Text
                        text: gallery.l10n.notNow
                    }
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                EmptyState {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    title: gallery.l10n.nothingMatches
                    message: gallery.l10n.search
                }
                LoadingState {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                ErrorState {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    message: gallery.l10n.errCannotReachServer
                    canRetry: true
                }
                SignInRequired {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                }
            }

            RowLayout {
                spacing: 16
                SupportQrCode {
                    objectName: "galleryQr"
                    data: "https://kelvo.example/s/123456789"
                    size: 188
                    semanticsLabel: gallery.l10n.qrToConnect
                }
                ColumnLayout {
                    StyledText {
                        text: gallery.l10n.qrToConnect
                        textStyle: gallery.theme.text.titleMedium
                    }
                    StyledText {
                        text: gallery.lri + KitRules.formatCode("987654321") + gallery.pdi
                        textStyle: gallery.theme.text.headlineMedium
                    }
                }
            }
        }
    }
    // qmllint enable unqualified
}
