import QtQuick
import Kelvo.Core
import Kelvo.Kit

// A circle with the first character of the name, upper-cased ("?" for none). Hidden from screen
// readers: the name stands beside it.
Rectangle {
    id: avatar

    property string name
    property real radius_: 20

    implicitWidth: 2 * avatar.radius_
    implicitHeight: 2 * avatar.radius_
    radius: avatar.radius_
    color: KelvoStyle.theme.scheme.primaryContainer
    border.width: KelvoStyle.theme.highContrast ? 1 : 0
    border.color: KelvoStyle.theme.scheme.outline
    Accessible.ignored: true

    StyledText {
        objectName: "avatarInitial"
        anchors.centerIn: parent
        text: KitRules.avatarInitial(avatar.name)
        textStyle: KelvoStyle.theme.text.labelLarge
        color: KelvoStyle.theme.scheme.onPrimaryContainer
        wrapMode: Text.NoWrap
    }
}
