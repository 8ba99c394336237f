import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Account

// "Access tokens": the member's tokens, deleting one after its confirmation, and the form that
// creates one. It stays while a request runs or the form is open.
ToolPanel {
    id: panel

    required property ApiTokensModel model
    readonly property AppLocalizations l10n: KitRules.l10n(panel.model.arabic)

    objectName: "apiTokensDialog"
    arabic: panel.model.arabic
    title: panel.l10n.tokensTitle
    maxWidth: 620
    maxHeight: 640
    visible: true
    closePolicy: panel.model.busy || panel.model.newToken !== null ? C.Popup.NoAutoClose
                                                                   : C.Popup.CloseOnEscape
    onClosed: {
        if (!panel.model.requestClose())
            panel.open()
    }

    actions: [
        KelvoButton {
            objectName: "tokensCreate"
            enabled: panel.model.canCreate
            text: panel.l10n.tokensCreate
            onClicked: panel.model.openNewToken()
        }
    ]

    C.ScrollView {
        id: scroller
        anchors.fill: parent
        LayoutMirroring.enabled: panel.arabic
        LayoutMirroring.childrenInherit: true
        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            width: scroller.availableWidth
            spacing: 16

            StyledText {
                Layout.fillWidth: true
                text: panel.l10n.tokensIntro
                color: panel.theme.scheme.onSurfaceVariant
            }
            InlineNotice {
                Layout.fillWidth: true
                visible: panel.model.error !== ""
                message: panel.model.error
                error: true
            }
            LoadingState {
                Layout.fillWidth: true
                visible: !panel.model.loaded && panel.model.error === ""
            }
            StyledText {
                objectName: "tokensNone"
                Layout.fillWidth: true
                visible: panel.model.loaded && panel.model.tokens.length === 0
                text: panel.l10n.tokensNone
            }
            RowGroup {
                Layout.fillWidth: true
                visible: panel.model.tokens.length > 0
                // qmllint disable unqualified
                Repeater {
                    model: panel.model.tokens
                    delegate: ListRow {
                        id: tokenRow
                        required property var modelData
                        title: tokenRow.modelData.name
                        details: Component {
                            Column {
                                id: detailColumn
                                spacing: 2
                                LtrText {
                                    // Left to right, at the start of the row in either direction.
                                    x: panel.arabic ? detailColumn.width - width : 0
                                    value: tokenRow.modelData.prefix
                                    textStyle: KelvoStyle.theme.text.bodySmall
                                    color: KelvoStyle.theme.scheme.onSurfaceVariant
                                }
                                StyledText {
                                    width: parent.width
                                    visible: text !== ""
                                    text: tokenRow.modelData.scopes
                                    textStyle: KelvoStyle.theme.text.bodySmall
                                }
                                StyledText {
                                    width: parent.width
                                    text: tokenRow.modelData.ends
                                    textStyle: KelvoStyle.theme.text.bodySmall
                                    color: KelvoStyle.theme.scheme.onSurfaceVariant
                                }
                            }
                        }
                        action: Component {
                            RowAction {
                                id: deleteButton
                                objectName: "tokenDelete"
                                label: tokenRow.modelData.name
                                enabled: !panel.model.busy
                                C.ToolTip.visible: deleteButton.hovered
                                C.ToolTip.delay: 450
                                C.ToolTip.text: panel.l10n.tokensDelete
                                onClicked: Kit.confirmAction(panel.contentItem,
                                                             panel.l10n.tokensDeleteMessage,
                                                             panel.l10n.tokensDelete,
                                                             panel.l10n.tokensDeleteTitle(tokenRow.modelData.name),
                                                             true, function (confirmed) {
                                    if (confirmed)
                                        panel.model.deleteToken(tokenRow.modelData.id)
                                })
                                KelvoIcon {
                                    name: "delete"
                                    color: KelvoStyle.theme.scheme.onSurfaceVariant
                                }
                            }
                        }
                    }
                }
                // qmllint enable unqualified
            }
        }
    }

    // qmllint disable unqualified
    Loader {
        active: panel.model.newToken !== null
        sourceComponent: NewTokenDialog {
            parent: panel.parent
            model: panel.model.newToken
        }
    }
    // qmllint enable unqualified
}
