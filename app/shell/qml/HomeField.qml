import QtQuick
import Kelvo.Core
import Kelvo.Kit

// A home form field bound to one HomeForms text: every edit goes to the form, which filters it,
// and the field shows what the form kept (a refused character vanishes as it is typed).
LabeledTextField {
    id: homeField

    property string value
    property bool leftToRight: false
    signal edited(string text)
    signal submitted()

    field.maximumLength: 100
    field.horizontalAlignment: homeField.leftToRight ? Text.AlignLeft : undefined
    field.onTextEdited: {
        homeField.edited(homeField.field.text)
        if (homeField.field.text !== homeField.value) {
            homeField.field.text = homeField.value
            homeField.field.cursorPosition = homeField.field.text.length
        }
    }
    field.onAccepted: homeField.submitted()
    onValueChanged: {
        if (homeField.field.text !== homeField.value)
            homeField.field.text = homeField.value
    }
    Component.onCompleted: homeField.field.text = homeField.value
}
