import QtQuick
import Kelvo.Core

// Text that is always laid out left to right: e-mail addresses, server addresses, keys, codes.
StyledText {
    id: ltr

    property string value

    // LRI..PDI makes the whole value one left-to-right run; in an Arabic screen it stands at the
    // start (right) edge like any other line.
    text: ltr.value === "" ? "" : String.fromCharCode(0x2066) + ltr.value + String.fromCharCode(0x2069)
    textFormat: Text.PlainText
}
