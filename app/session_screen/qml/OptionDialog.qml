pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit
import Kelvo.SessionScreen

// The question of `SessionViewState.pickOption` (its `OptionPicker`): a modal list of options,
// the current one marked with a filled check, an option's hint under its label. Choosing one
// answers it; Escape or a press outside dismisses it. It opens and closes as the picker says.
Item {
    id: picker

    required property OptionPicker question
    required property bool arabic

    readonly property kelvoTheme theme: KelvoStyle.theme

    anchors.fill: parent

    Connections {
        target: picker.question
        function onChanged() {
            if (picker.question.open && !dialog.opened)
                dialog.open()
            else if (!picker.question.open && dialog.opened)
                dialog.close()
        }
    }

    C.Dialog {
        id: dialog
        objectName: "optionPicker"
        modal: true
        closePolicy: C.Popup.CloseOnEscape | C.Popup.CloseOnPressOutside
        padding: 8
        topPadding: 8
        bottomPadding: 16
        width: Math.min(360, picker.width - 32)
        height: Math.min(dialog.implicitHeight, picker.height - 32)
        x: (picker.width - width) / 2
        y: Math.max(16, (picker.height - height) / 2)
        title: picker.question.title
        background: Rectangle {
            color: picker.theme.scheme.surface
            radius: picker.theme.cardRadius
            border.width: picker.theme.highContrast ? 1 : 0
            border.color: picker.theme.scheme.outline
        }
        header: StyledText {
            objectName: "optionPickerTitle"
            LayoutMirroring.enabled: picker.arabic
            padding: 24
            bottomPadding: 8
            text: picker.question.title
            textStyle: picker.theme.text.titleLarge
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
            Accessible.role: Accessible.Heading
        }

        C.ScrollView {
            anchors.fill: parent
            implicitHeight: list.implicitHeight
            contentWidth: dialog.availableWidth
            clip: true

            Column {
                id: list
                width: dialog.availableWidth

                Repeater {
                    model: picker.question.options
                    delegate: C.AbstractButton {
                        id: option
                        required property int index
                        required property var modelData
                        objectName: "pickerOption" + option.index
                        // Read by tests and assistive technology.
                        checked: option.modelData.current
                        checkable: false
                        width: list.width
                        implicitHeight: Math.max(48, content.implicitHeight + 24)
                        LayoutMirroring.enabled: picker.arabic
                        LayoutMirroring.childrenInherit: true
                        Accessible.role: Accessible.RadioButton
                        Accessible.name: option.modelData.label
                        Accessible.checked: option.modelData.current
                        onClicked: picker.question.choose(option.index)

                        background: Rectangle {
                            radius: 8
                            color: option.down ? picker.theme.focusOverlay
                                 : option.hovered ? picker.theme.hoverOverlay : "transparent"
                            border.width: option.visualFocus ? 2 : 0
                            border.color: picker.theme.scheme.primary
                        }
                        Row {
                            id: content
                            anchors.left: parent.left
                            anchors.leftMargin: 16
                            anchors.right: parent.right
                            anchors.rightMargin: 16
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 12

                            Item {
                                width: 20
                                height: 20
                                anchors.verticalCenter: parent.verticalCenter
                                KelvoIcon {
                                    visible: option.modelData.current
                                    name: "checkCircle"
                                    size: 20
                                    color: picker.theme.scheme.primary
                                }
                                Rectangle {
                                    visible: !option.modelData.current
                                    anchors.fill: parent
                                    anchors.margins: 2
                                    radius: width / 2
                                    color: "transparent"
                                    border.width: 2
                                    border.color: picker.theme.scheme.primary
                                }
                            }
                            Column {
                                width: content.width - 20 - content.spacing
                                anchors.verticalCenter: parent.verticalCenter
                                spacing: 2
                                StyledText {
                                    width: parent.width
                                    text: option.modelData.label
                                    elide: Text.ElideRight
                                    wrapMode: Text.NoWrap
                                }
                                StyledText {
                                    width: parent.width
                                    visible: option.modelData.hint !== ""
                                    text: option.modelData.hint
                                    textStyle: picker.theme.text.bodySmall
                                    color: picker.theme.scheme.onSurfaceVariant
                                }
                            }
                        }
                    }
                }
            }
        }

        onOpened: {
            // The keyboard starts on the current option, or the first.
            for (let i = 0; i < list.children.length; ++i) {
                const item = list.children[i]
                if (item.checked) {
                    item.forceActiveFocus(Qt.TabFocusReason)
                    return
                }
            }
            if (list.children.length > 0)
                list.children[0].forceActiveFocus(Qt.TabFocusReason)
        }
        // Closed any other way than by a choice (Escape, a press outside): no answer.
        onClosed: picker.question.dismiss()
    }
}
