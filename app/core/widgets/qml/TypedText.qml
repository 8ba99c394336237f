import QtQuick
import Kelvo.Core
import Kelvo.Kit

// Text typed by people (names, notes): its direction comes from its own words, so it reads
// right in screens of either direction.
StyledText {
    id: typed

    readonly property bool rightToLeft: KitRules.typedTextIsRightToLeft(typed.text)

    LayoutMirroring.enabled: false
    horizontalAlignment: typed.rightToLeft ? Text.AlignRight : Text.AlignLeft
    // The isolate keeps the estimated direction whatever the paragraph around it.
    textFormat: Text.PlainText
}
