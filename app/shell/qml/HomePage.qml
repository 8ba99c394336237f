import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Host
import Kelvo.Shell

// The linter of Qt 6.4 does not resolve ids inside delegates and inline Components.
// qmllint disable unqualified

// The home page: get help by support code, give help, join by session code and passcode,
// invite someone to see this screen, recent connections and the devices shortcut. It starts
// nothing itself: every launch is the shell's, and the fields are the shell's HomeForms.
PageBody {
    id: page

    required property WorkspaceViewModel shell
    required property Workspace workspace
    readonly property HomeForms forms: page.shell.forms
    readonly property AppLocalizations t: KitRules.l10n(page.workspace.arabic)
    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property bool busy: page.workspace.busy
    readonly property bool signedIn: page.workspace.signedIn
    readonly property bool sideBySide: page.availableWidth - 2 * page.margin >= 720
    // "Other ways to connect" starts open when a session code is already typed when the page is
    // made, and then stays as the person leaves it (erasing the code keeps it open).
    property bool expanded: false

    objectName: "homePage"
    maxWidth: 1280

    // Opens "Other ways to connect" and, after the next frame, brings the join form into view so
    // that its top sits 8 % down the visible area.
    function showJoinForm() {
        page.expanded = true
        scrollLater.running = false
        scrollLater.running = true
    }

    Component.onCompleted: {
        page.expanded = page.forms.code !== ""
        page.forms.pageShown(page)
    }
    Component.onDestruction: page.forms.pageGone(page)
    onExpandedChanged: page.forms.connectFormShown = page.expanded
    Binding {
        target: page.forms
        property: "connectFormShown"
        value: page.expanded
    }

    Connections {
        target: page.shell
        function onJoinFormRequested() { page.showJoinForm() }
    }
    KitDelay {
        id: scrollLater
        interval: 0
        onTriggered: {
            if (!joinForm.visible)
                return
            const f = page.flickable
            const top = joinForm.mapToItem(f.contentItem, 0, 0).y
            const target = Math.max(0, Math.min(top - 0.08 * f.height, f.contentHeight - f.height))
            scroll.to = target
            scroll.restart()
        }
    }
    NumberAnimation {
        id: scroll
        target: page.flickable
        property: "contentY"
        duration: 240
        easing.type: Easing.OutCubic
    }

    PageHeading {
        width: parent.width
        title: page.t.homeHowCanWeHelp
        subtitle: page.t.homeSubtitle
        action: page.shell.hasTools ? allTools : null
    }
    Component {
        id: allTools
            KelvoButton {
                objectName: "homeAllTools"
                kind: KelvoButton.Kind.Outlined
                text: page.t.shellAllTools
                onClicked: page.shell.openTools(page.showJoinForm)
            }
    }

    GridLayout {
        id: cards
        width: parent.width
        columns: page.sideBySide ? 2 : 1
        columnSpacing: 20
        rowSpacing: 16

        Pane {
            id: helpCard
            objectName: "homeHelpCard"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            implicitHeight: helpColumn.implicitHeight + 2 * padding
            color: page.theme.scheme.primaryContainer

            ColumnLayout {
                id: helpColumn
                width: parent.width
                height: parent.height
                spacing: 12
                IconTile {
                    iconName: "support"
                }
                StyledText {
                    Layout.fillWidth: true
                    text: page.t.homeGetHelp
                    textStyle: page.theme.text.titleLarge
                    Accessible.role: Accessible.Heading
                }
                StyledText {
                    Layout.fillWidth: true
                    text: page.t.homeGetHelpLine
                    color: page.theme.onSurfaceMuted
                }
                HomeField {
                    Layout.fillWidth: true
                    field.objectName: "homeHelpCode"
                    label: page.t.homeSupportCode
                    field.placeholderText: field.activeFocus ? "123 456 789" : ""
                    value: page.forms.helpCode
                    errorText: page.forms.helpCodeError
                    leftToRight: true
                    LayoutMirroring.enabled: false
                    field.horizontalAlignment: Text.AlignHCenter
                    // No cut of the field's own: a pasted "Code: 123-456-789" is filtered by the
                    // form first and cut to 11 after, not cut to "Code: 123-4" before.
                    field.inputMethodHints: Qt.ImhDigitsOnly
                    field.font.pixelSize: 24
                    field.font.weight: Font.Bold
                    field.font.letterSpacing: 4
                    onEdited: (text) => page.forms.helpCode = text
                    onSubmitted: if (!page.busy) page.shell.help(true)
                }
                HomeField {
                    Layout.fillWidth: true
                    field.objectName: "homeHelpName"
                    label: page.t.homeYourNameOptional
                    value: page.forms.helpName
                    onEdited: (text) => page.forms.helpName = text
                }
                Item {
                    // Side by side, the free space goes here so Continue lines up with the
                    // other card's button.
                    Layout.fillHeight: true
                    Layout.preferredHeight: 0
                }
                KelvoButton {
                    objectName: "homeContinue"
                    Layout.fillWidth: true
                    text: page.t.continueAction
                    enabled: !page.busy
                    onClicked: page.shell.help(true)
                }
            }
        }

        Pane {
            id: giveCard
            objectName: "homeGiveCard"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            implicitHeight: giveColumn.implicitHeight + 2 * padding

            ColumnLayout {
                id: giveColumn
                width: parent.width
                height: parent.height
                spacing: 12
                IconTile {
                    iconName: "supportAgent"
                }
                StyledText {
                    Layout.fillWidth: true
                    text: page.t.homeGiveHelp
                    textStyle: page.theme.text.titleLarge
                    Accessible.role: Accessible.Heading
                }
                StyledText {
                    Layout.fillWidth: true
                    text: page.t.homeGiveHelpLine
                    color: page.theme.onSurfaceMuted
                }
                // The rows stay the same items when the language changes; only their texts change.
                // A model holding the texts would be a new list then, and the Repeater would
                // delete its rows inside this column while the cards' grid, in its own layout
                // pass, resizes the column (its height follows the card): Qt 6.4's layout then
                // reads the deleted rows and crashes.
                Repeater {
                    model: ["timer", "shield", "mouse"]
                    delegate: RowLayout {
                        id: point
                        required property int index
                        required property string modelData
                        Layout.fillWidth: true
                        spacing: 10
                        KelvoIcon {
                            name: point.modelData
                            size: 20
                            color: page.theme.scheme.primary
                        }
                        StyledText {
                            Layout.fillWidth: true
                            text: [page.t.homeCodeWorksOnce, page.t.homeTheyApprove,
                                   page.t.homeYouAsk][point.index]
                        }
                    }
                }
                Item {
                    // Side by side, the free space goes here so the two buttons line up.
                    Layout.fillHeight: true
                    Layout.preferredHeight: 0
                }
                KelvoButton {
                    objectName: "homeStartSupport"
                    Layout.fillWidth: true
                    text: page.signedIn ? page.t.homeStartSupport : page.t.homeSignInToStart
                    enabled: !page.busy
                    onClicked: page.shell.giveHelp()
                }
            }
        }
    }

    HostPermissionsBanner {
        width: parent.width
        arabic: page.workspace.arabic
        model: HostPermissionsModel {}
    }

    SectionHeading {
        width: parent.width
        visible: page.shell.recentRows.length > 0
        title: page.t.homeRecentConnections
    }
    RowGroup {
        width: parent.width
        visible: page.shell.recentRows.length > 0
        Repeater {
            model: page.shell.recentRows
            delegate: ListRow {
                id: recent
                required property var modelData
                objectName: "recent_" + recent.modelData.id
                width: parent ? parent.width : 0
                breakpoint: 560
                title: recent.modelData.title
                subtitle: recent.modelData.preview === "" ? recent.modelData.date : ""
                details: recent.modelData.preview === "" ? null : previewLines
                leading: recent.modelData.hasDevice ? thumb : historyTile
                status: recent.modelData.hasDevice ? pill : null
                action: recent.modelData.action === "" ? null : openAction
                Component {
                    id: previewLines
                    Column {
                        StyledText { text: recent.modelData.date; textStyle: page.theme.text.bodySmall }
                        StyledText { text: recent.modelData.preview; textStyle: page.theme.text.bodySmall }
                    }
                }
                Component {
                    id: thumb
                    DeviceThumbnailTile {
                        image: recent.modelData.previewImage
                        iconName: recent.modelData.icon
                    }
                }
                Component {
                    id: historyTile
                    IconTile { iconName: "history" }
                }
                Component {
                    id: pill
                    StatusPill {
                        label: recent.modelData.online ? page.t.homeOnline : page.t.homeOffline
                        tone: recent.modelData.online ? KelvoTone.Success : KelvoTone.Neutral
                    }
                }
                Component {
                    id: openAction
                    KelvoButton {
                        kind: KelvoButton.Kind.Text
                        text: recent.modelData.action
                        enabled: !page.busy
                        onClicked: page.shell.openRecentConnection(recent.modelData.record)
                    }
                }
            }
        }
    }

    Pane {
        objectName: "homeDevices"
        width: parent.width
        visible: page.shell.showDevicesShortcut
        implicitHeight: devicesRow.implicitHeight + 2 * padding
        RowLayout {
            id: devicesRow
            width: parent.width
            spacing: 12
            IconTile { iconName: "devices" }
            Column {
                Layout.fillWidth: true
                StyledText { text: page.t.homeYourDevices; textStyle: page.theme.text.titleMedium }
                StyledText { text: page.shell.devicesLine; color: page.theme.onSurfaceMuted }
            }
            KelvoButton {
                objectName: "homeDevicesOpen"
                kind: KelvoButton.Kind.Text
                text: page.t.homeOpen
                onClicked: page.shell.openDevicesPage()
            }
        }
    }

    Pane {
        id: otherWays
        objectName: "homeOtherWaysPane"
        width: parent.width
        implicitHeight: otherColumn.implicitHeight + 2 * padding

        // A column, not a layout: the join form's layout inside another layout was not laid out
        // again when only its buttons' widths changed (a language change), so their old widths
        // stayed until the page was made anew.
        Column {
            id: otherColumn
            width: parent.width
            spacing: 12

            C.AbstractButton {
                id: toggle
                objectName: "homeOtherWays"
                width: parent.width
                implicitHeight: 44
                text: page.t.homeOtherWays
                Accessible.role: Accessible.Button
                Accessible.name: toggle.text
                onClicked: page.expanded = !page.expanded
                contentItem: RowLayout {
                    LayoutMirroring.enabled: toggle.mirrored
                    StyledText {
                        Layout.fillWidth: true
                        text: toggle.text
                        textStyle: page.theme.text.titleMedium
                    }
                    KelvoIcon {
                        name: page.expanded ? "expandLess" : "expandMore"
                        size: 22
                        color: page.theme.onSurface
                    }
                }
                background: Rectangle {
                    radius: page.theme.controlRadius
                    color: toggle.hovered ? page.theme.hoverOverlay : "transparent"
                    border.width: toggle.visualFocus ? page.theme.focusRingWidth : 0
                    border.color: KelvoStyle.colors.focus
                }
            }

            ColumnLayout {
                id: joinForm
                objectName: "homeJoinForm"
                visible: page.expanded
                width: parent.width
                spacing: 12

                StyledText {
                    Layout.fillWidth: true
                    text: page.t.homeSomeoneSent
                }
                HomeField {
                    id: codeField
                    Layout.fillWidth: true
                    field.objectName: "homeSessionCode"
                    label: page.t.homeSessionCode
                    field.placeholderText: field.activeFocus ? "123 456 789" : ""
                    value: page.forms.code
                    errorText: page.forms.codeError
                    leftToRight: true
                    LayoutMirroring.enabled: false
                    // Filtered by the form, then cut (not cut by the field before the filter).
                    field.inputMethodHints: Qt.ImhDigitsOnly
                    onEdited: (text) => page.forms.code = text
                    onSubmitted: passcodeField.field.forceActiveFocus()
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    LayoutMirroring.enabled: false
                    HomeField {
                        id: passcodeField
                        Layout.fillWidth: true
                        field.objectName: "homePasscode"
                        label: page.t.homePasscode
                        value: page.forms.passcode
                        errorText: page.forms.passcodeError
                        leftToRight: true
                        // Filtered by the form, then cut to 6.
                        field.inputMethodHints: Qt.ImhDigitsOnly
                        echoMode: page.forms.showPasscode ? TextInput.Normal : TextInput.Password
                        onEdited: (text) => page.forms.passcode = text
                        onSubmitted: guestField.field.forceActiveFocus()
                    }
                    KelvoButton {
                        id: eyeButton
                        objectName: "homePasscodeEye"
                        Layout.alignment: Qt.AlignTop
                        kind: KelvoButton.Kind.Text
                        iconName: page.forms.showPasscode ? "visibilityOff" : "visibility"
                        text: ""
                        Accessible.name: page.t.homeShowHidePasscode
                        onClicked: page.forms.togglePasscode()
                        KelvoToolTip {
                            text: page.t.homeShowHidePasscode
                            shown: eyeButton.hovered || eyeButton.visualFocus
                        }
                    }
                }
                HomeField {
                    id: guestField
                    Layout.fillWidth: true
                    field.objectName: "homeGuestName"
                    label: page.t.homeYourName
                    field.placeholderText: page.shell.userName
                    value: page.forms.guest
                    errorText: page.forms.guestError
                    helperText: page.shell.guestHint
                    onEdited: (text) => page.forms.guest = text
                    onSubmitted: if (!page.busy) page.shell.join()
                }
                KelvoButton {
                    objectName: "homeRequestConnection"
                    kind: KelvoButton.Kind.Outlined
                    iconName: "forward"
                    text: page.t.homeRequestConnection
                    enabled: !page.busy
                    onClicked: page.shell.join()
                }
                KelvoDivider {
                    Layout.fillWidth: true
                }
                StyledText {
                    Layout.fillWidth: true
                    text: page.t.homeInviteSomeone
                }
                KelvoButton {
                    objectName: "homeCreateInvitation"
                    kind: KelvoButton.Kind.Outlined
                    text: page.signedIn ? page.t.homeCreateInvitation : page.t.homeSignInToShare
                    enabled: !page.busy
                    onClicked: page.signedIn ? page.shell.share() : page.shell.openAuthDialog(false)
                }
            }
        }
    }
}
