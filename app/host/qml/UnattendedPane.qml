import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Host

// The linter of Qt 6.4 does not resolve ids inside delegates and inline Components.
// qmllint disable unqualified

// This computer's anytime-access settings: on or off, the screens, control, clipboard and
// locking, and the people who may connect. The rules are UnattendedPaneModel's.
Column {
    id: pane

    property Workspace workspace
    property HostAccessModel access
    property QtObject agent
    readonly property AppLocalizations t: KitRules.l10n(pane.workspace ? pane.workspace.arabic
                                                                       : false)
    readonly property kelvoTheme theme: KelvoStyle.theme
    readonly property UnattendedPaneModel model: paneModel

    objectName: "unattendedPane"
    spacing: 12

    UnattendedPaneModel {
        id: paneModel
        workspace: pane.workspace
        access: pane.access
        agent: pane.agent
        onQuestionRequested: (id, spec) => {
            Kit.confirmAction(pane, spec.message, spec.confirmLabel, spec.title,
                              spec.destructive, function (yes) {
                                  paneModel.answerQuestion(id, yes)
                              })
        }
    }

    ErrorState {
        width: parent.width
        visible: !paneModel.accessLoaded && paneModel.accessError !== ""
        inPane: true
        message: paneModel.accessError
        canRetry: true
        onRetry: paneModel.retry()
    }
    LoadingState {
        width: parent.width
        visible: !paneModel.accessLoaded && paneModel.accessError === ""
        inPane: true
    }

    Pane {
        width: parent.width
        visible: paneModel.accessLoaded
        implicitHeight: settings.implicitHeight + 2 * padding
        enabled: !paneModel.busy

        ColumnLayout {
            id: settings
            width: parent.width
            spacing: 12

            SectionHeading {
                Layout.fillWidth: true
                title: pane.t.uaTitle
                subtitle: pane.t.uaSubtitle
            }
            SwitchRow {
                objectName: "unattendedAllow"
                Layout.fillWidth: true
                title: pane.t.uaAllow
                subtitle: paneModel.serviceMode ? pane.t.uaServiceMode : ""
                checked: paneModel.enabled
                onToggled: (on) => paneModel.enabled = on
            }

            ColumnLayout {
                Layout.fillWidth: true
                visible: paneModel.enabled && !paneModel.serviceMode
                spacing: 8

                StyledText {
                    text: pane.t.uaScreens
                    textStyle: pane.theme.text.labelLarge
                }
                // Made anew whenever the scope changes.
                Repeater {
                    model: [paneModel.scope]
                    delegate: C.ComboBox {
                        required property string modelData
                        objectName: "unattendedScope"
                        Layout.fillWidth: true
                        model: paneModel.scopeOptions
                        textRole: "label"
                        valueRole: "value"
                        Accessible.name: pane.t.uaScreens
                        Component.onCompleted: currentIndex = indexOfValue(modelData)
                        onActivated: paneModel.scope = currentValue
                    }
                }
                StyledText {
                    Layout.fillWidth: true
                    visible: paneModel.scope === "all"
                    text: pane.t.uaPrimaryHint
                    textStyle: pane.theme.text.bodySmall
                    color: pane.theme.onSurfaceMuted
                    wrapMode: Text.Wrap
                }
                RowLayout {
                    Layout.fillWidth: true
                    visible: paneModel.scope === "one" && paneModel.screens.length === 0
                    StyledText {
                        Layout.fillWidth: true
                        text: paneModel.display === "" ? pane.t.uaChooseScreen : pane.t.uaScreenChosen
                        wrapMode: Text.Wrap
                    }
                    KelvoButton {
                        objectName: "unattendedChoose"
                        kind: KelvoButton.Kind.Outlined
                        iconName: "monitor"
                        text: paneModel.display === "" ? pane.t.uaChoose : pane.t.uaChange
                        onClicked: paneModel.choose()
                    }
                }
                C.ComboBox {
                    id: screenBox
                    objectName: "unattendedScreen"
                    Layout.fillWidth: true
                    visible: paneModel.scope === "one" && paneModel.screens.length > 0
                    model: paneModel.screens
                    textRole: "name"
                    valueRole: "id"
                    Accessible.name: pane.t.uaScreen
                    currentIndex: screenBox.indexOfValue(paneModel.display)
                    onActivated: paneModel.display = screenBox.currentValue
                }
                C.CheckBox {
                    objectName: "unattendedControl"
                    text: pane.t.uaControl
                    checked: paneModel.control
                    onToggled: paneModel.control = checked
                }
                C.CheckBox {
                    objectName: "unattendedClipboard"
                    text: pane.t.uaClipboard
                    checked: paneModel.clipboardShown
                    enabled: paneModel.control
                    onToggled: paneModel.clipboard = checked
                }
                C.CheckBox {
                    objectName: "unattendedLock"
                    text: pane.t.uaLock
                    checked: paneModel.lockOnEnd
                    onToggled: paneModel.lockOnEnd = checked
                }
                StyledText {
                    Layout.fillWidth: true
                    text: pane.t.uaLockHint
                    textStyle: pane.theme.text.bodySmall
                    color: pane.theme.onSurfaceMuted
                    wrapMode: Text.Wrap
                }
            }

            InlineNotice {
                objectName: "unattendedError"
                Layout.fillWidth: true
                visible: paneModel.error !== ""
                message: paneModel.error
                error: true
            }
            InlineNotice {
                Layout.fillWidth: true
                visible: paneModel.agentError !== ""
                message: paneModel.agentError
                error: true
            }
            KelvoButton {
                objectName: "unattendedSave"
                visible: paneModel.unsaved
                text: pane.t.uaSave
                onClicked: paneModel.saveChanges()
            }

            KelvoDivider { Layout.fillWidth: true }
            RowLayout {
                Layout.fillWidth: true
                StyledText {
                    Layout.fillWidth: true
                    text: pane.t.uaPeople
                    textStyle: pane.theme.text.titleSmall
                }
                KelvoButton {
                    objectName: "unattendedAddPerson"
                    kind: KelvoButton.Kind.Text
                    iconName: "personAdd"
                    text: pane.t.uaAddPerson
                    enabled: paneModel.canAddPerson
                    onClicked: addDialog.openFresh()
                }
            }
            StyledText {
                visible: paneModel.people.length === 0
                text: pane.t.uaNobody
                color: pane.theme.onSurfaceMuted
            }
            Repeater {
                model: paneModel.people
                delegate: RowLayout {
                    id: person
                    required property var modelData
                    Layout.fillWidth: true
                    spacing: 12
                    Avatar { name: person.modelData.name; radius_: 20 }
                    Column {
                        Layout.fillWidth: true
                        StyledText { text: person.modelData.name }
                        StyledText {
                            text: person.modelData.subtitle
                            textStyle: pane.theme.text.bodySmall
                            color: pane.theme.onSurfaceMuted
                        }
                    }
                    RowAction {
                        label: person.modelData.name
                        KelvoButton {
                            id: removeButton
                            kind: KelvoButton.Kind.Text
                            iconName: "delete"
                            text: ""
                            Accessible.name: pane.t.uaRemove
                            onClicked: paneModel.remove(person.modelData.userId, person.modelData.name)
                            KelvoToolTip {
                                text: pane.t.uaRemove
                                shown: removeButton.hovered || removeButton.visualFocus
                            }
                        }
                    }
                }
            }
        }
    }

    AddPersonDialog {
        id: addDialog
        arabic: pane.workspace ? pane.workspace.arabic : false
        members: paneModel.members
        preselected: paneModel.preselectedMember
        onAdded: (memberId, control) => paneModel.add(memberId, control)
    }
}
