import QtQuick
import Kelvo.Core
import Kelvo.Kit

// A text field with its label and the text under it: the label sits in the field in body
// medium (on-surface variant) while it shows nothing and is unfocused, and floats to the field's top
// edge, aligned to the start, in label large (primary, or the error colour) otherwise. Under
// the field: the error text in body small in the error colour when there is one, else the
// assistive text in body small; each at most 3 lines.
Column {
    id: labeled

    property string label
    property string helperText
    property string errorText
    property alias text: input.text
    property alias field: input
    property alias echoMode: input.echoMode
    // Raised whenever the field shows text: its own, a composition, or a hint in its place (a
    // name filled in as the hint would otherwise sit under the label).
    readonly property bool floating: input.activeFocus || input.text !== "" || input.preeditText !== ""
                                     || input.placeholderText !== ""
    readonly property kelvoTheme theme: KelvoStyle.theme

    spacing: 4
    Accessible.name: labeled.label

    KelvoTextField {
        id: input
        width: labeled.width
        error: labeled.errorText !== ""
        topPadding: 18
        bottomPadding: 10
        Accessible.name: labeled.label
        Accessible.description: labeled.errorText !== "" ? labeled.errorText : labeled.helperText

        StyledText {
            id: floatingLabel
            objectName: "fieldLabel"
            text: labeled.label
            textStyle: labeled.floating ? labeled.theme.text.labelLarge : labeled.theme.text.bodyMedium
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
            color: labeled.errorText !== "" ? labeled.theme.scheme.error
                 : labeled.floating ? labeled.theme.scheme.primary : labeled.theme.scheme.onSurfaceVariant
            anchors.left: parent.left
            anchors.leftMargin: 12
            width: Math.min(implicitWidth + 8, input.width - 24)
            leftPadding: 4
            rightPadding: 4
            y: labeled.floating ? -height / 2 : (input.height - height) / 2
            // Over the border line, the field's own fill behind the floating label.
            Rectangle {
                z: -1
                anchors.fill: parent
                visible: labeled.floating
                color: labeled.theme.fieldFill
            }
            Behavior on y {
                NumberAnimation {
                    duration: 120
                }
            }
        }
    }
    StyledText {
        objectName: "fieldError"
        visible: labeled.errorText !== ""
        width: labeled.width
        leftPadding: 16
        rightPadding: 16
        text: labeled.errorText
        textStyle: labeled.theme.text.bodySmall
        color: labeled.theme.scheme.error
        maximumLineCount: 3
        elide: Text.ElideRight
    }
    StyledText {
        objectName: "fieldHelper"
        visible: labeled.errorText === "" && labeled.helperText !== ""
        width: labeled.width
        leftPadding: 16
        rightPadding: 16
        text: labeled.helperText
        textStyle: labeled.theme.text.bodySmall
        color: labeled.theme.scheme.onSurfaceVariant
        maximumLineCount: 3
        elide: Text.ElideRight
    }
}
