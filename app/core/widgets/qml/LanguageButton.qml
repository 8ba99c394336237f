import QtQuick
import Kelvo.Core
import Kelvo.Kit

// Switches the language: labelled with the other language's name in that language.
KelvoButton {
    id: language

    property bool arabic: false

    kind: KelvoButton.Kind.Text
    implicitWidth: Math.max(44, implicitContentWidth + leftPadding + rightPadding)
    text: KitRules.l10n(language.arabic).otherLanguageName
}
