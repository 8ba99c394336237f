import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Shell

// "Workspaces": the user's workspaces, the current one marked; "Cancel", "Join a workspace".
C.Dialog {
    id: dialog

    required property WorkspaceListModel model
    readonly property AppLocalizations t: KitRules.l10n(dialog.model.arabic)
    readonly property kelvoTheme theme: KelvoStyle.theme

    objectName: "workspaceListDialog"
    title: dialog.t.shellWorkspaces
    modal: true
    visible: true
    closePolicy: C.Popup.CloseOnEscape | C.Popup.CloseOnPressOutside
    x: dialog.parent ? (dialog.parent.width - dialog.width) / 2 : 0
    y: dialog.parent ? (dialog.parent.height - dialog.height) / 2 : 0
    width: Math.min(440, dialog.parent ? dialog.parent.width - 32 : 440)
    padding: 8
    enter: null
    exit: null
    onClosed: dialog.model.cancel()

    background: Rectangle {
        color: dialog.theme.scheme.surface
        radius: dialog.theme.cardRadius
        border.width: dialog.theme.highContrast ? 1 : 0
        border.color: dialog.theme.scheme.outline
    }

    header: StyledText {
        LayoutMirroring.enabled: dialog.model.arabic
        padding: 24
        bottomPadding: 8
        text: dialog.title
        textStyle: dialog.theme.text.headlineSmall
        Accessible.role: Accessible.Heading
    }

    // The one item of the dialog, which sizes the dialog to fit it.
    C.ScrollView {
        id: scroller
        width: dialog.availableWidth
        LayoutMirroring.enabled: dialog.model.arabic
        LayoutMirroring.childrenInherit: true
        implicitHeight: Math.min(list.implicitHeight, 360)
        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            id: list
            width: scroller.availableWidth
            spacing: 0

            LoadingState {
                Layout.fillWidth: true
                visible: dialog.model.loading
            }
            InlineNotice {
                objectName: "workspaceListError"
                Layout.fillWidth: true
                Layout.margins: 16
                visible: dialog.model.error !== ""
                message: dialog.model.error
                error: true
            }
            // qmllint disable unqualified
            Repeater {
                model: dialog.model.rows
                delegate: ListRow {
                    id: row
                    required property var modelData
                    required property int index
                    objectName: "workspaceRow" + row.index
                    Layout.fillWidth: true
                    title: row.modelData.name
                    subtitle: row.modelData.subtitle
                    tappable: !row.modelData.current
                    Accessible.role: Accessible.Button
                    Accessible.name: row.title
                    onTapped: dialog.model.choose(row.modelData.id)
                    action: Component {
                        KelvoIcon {
                            name: row.modelData.current ? "check" : "chevron"
                            color: row.modelData.current ? KelvoStyle.theme.scheme.primary
                                                         : KelvoStyle.theme.scheme.onSurfaceVariant
                        }
                    }
                    inlineAction: true
                }
            }
            // qmllint enable unqualified
        }
    }

    footer: Item {
        LayoutMirroring.enabled: dialog.model.arabic
        LayoutMirroring.childrenInherit: true
        implicitHeight: buttons.implicitHeight + 24

        RowLayout {
            id: buttons
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.leftMargin: 24
            anchors.rightMargin: 24
            spacing: 8

            Item {
                Layout.fillWidth: true
            }
            KelvoButton {
                objectName: "workspaceListCancel"
                kind: KelvoButton.Kind.Text
                text: dialog.t.cancel
                onClicked: dialog.model.cancel()
            }
            KelvoButton {
                objectName: "workspaceListJoin"
                kind: KelvoButton.Kind.Outlined
                text: dialog.t.wsJoinWorkspace
                onClicked: dialog.model.joinWorkspace()
            }
        }
    }
}
