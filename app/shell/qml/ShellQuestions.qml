import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Shell

// The linter of Qt 6.4 does not resolve ids inside delegates and inline Components.
// qmllint disable unqualified

// The shell's questions on screen: each request of the view model becomes one dialog (the back
// request's question a bottom sheet), answered true by the confirm button, false by the other
// and nothing when dismissed or withdrawn. A share ask stands above every other dialog.
Item {
    id: host

    required property WorkspaceViewModel shell
    property bool arabic: false
    readonly property kelvoTheme theme: KelvoStyle.theme
    property var openQuestions: []

    function ask(id: int, kind: string, spec: var) {
        const dialog = question.createObject(host, {
            questionId: id,
            kind: kind,
            title: spec.title,
            message: spec.message,
            confirmLabel: spec.confirmLabel,
            cancelLabel: spec.cancelLabel,
            destructive: spec.destructive === true
        })
        host.openQuestions.push(dialog)
        dialog.open()
    }
    function withdraw(id: int) {
        for (const d of host.openQuestions.slice()) {
            if (d.questionId === id)
                d.withdrawn()
        }
    }
    function forget(dialog) {
        host.openQuestions = host.openQuestions.filter(d => d !== dialog)
    }

    Component {
        id: question

        C.Dialog {
            id: dialog

            property int questionId: 0
            property string kind
            property string message
            property string confirmLabel
            property string cancelLabel
            property bool destructive: false
            property bool done: false
            readonly property bool sheet: dialog.kind === "sheet"

            function finish(answer) {
                if (dialog.done)
                    return
                dialog.done = true
                host.forget(dialog)
                host.shell.answerDialog(dialog.questionId, answer)
                dialog.close()
                dialog.destroy()
            }
            function withdrawn() {
                if (dialog.done)
                    return
                dialog.done = true
                host.forget(dialog)
                dialog.close()
                dialog.destroy()
            }

            objectName: "shellQuestion_" + dialog.kind
            modal: true
            z: dialog.kind === "shareAsk" ? 1000 : 10
            // A tap outside closes only the sheet (answering nothing); the rest wait for a button.
            closePolicy: dialog.sheet ? C.Popup.CloseOnEscape | C.Popup.CloseOnPressOutside
                                      : C.Popup.NoAutoClose
            onClosed: dialog.finish(null)
            width: dialog.sheet ? Math.min(host.width, 560) : Math.min(host.width - 32, 488)
            x: (host.width - dialog.width) / 2
            y: dialog.sheet ? host.height - dialog.height : (host.height - dialog.height) / 2
            padding: 24
            onOpened: cancelButton.forceActiveFocus()

            background: Rectangle {
                color: host.theme.scheme.surface
                radius: host.theme.cardRadius
                border.width: host.theme.highContrast ? 1 : 0
                border.color: host.theme.scheme.outline
                Rectangle {
                    // The sheet's lower corners meet the window's edge.
                    visible: dialog.sheet
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: parent.radius
                    color: parent.color
                }
            }
            header: StyledText {
                LayoutMirroring.enabled: host.arabic
                padding: 24
                bottomPadding: 0
                text: dialog.title
                textStyle: host.theme.text.headlineSmall
                wrapMode: Text.Wrap
                Accessible.role: Accessible.Heading
            }
            contentItem: StyledText {
                LayoutMirroring.enabled: host.arabic
                text: dialog.message
                wrapMode: Text.Wrap
                color: host.theme.scheme.onSurfaceVariant
            }
            footer: Item {
                LayoutMirroring.enabled: host.arabic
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
                        id: cancelButton
                        objectName: "questionCancel"
                        kind: KelvoButton.Kind.Text
                        text: dialog.cancelLabel
                        onClicked: dialog.finish(false)
                    }
                    KelvoButton {
                        objectName: "questionConfirm"
                        text: dialog.confirmLabel
                        destructive: dialog.destructive
                        onClicked: dialog.finish(true)
                    }
                }
            }
        }
    }
}
