import QtQuick
import Kelvo.Core

// Text in one style of the type scale (font "PlexArabic", size, weight and line height).
Text {
    id: label

    property kelvoTextStyle textStyle: KelvoStyle.theme.text.bodyMedium

    font: label.textStyle.font
    lineHeight: label.textStyle.lineHeight
    lineHeightMode: Text.ProportionalHeight
    color: KelvoStyle.theme.scheme.onSurface
    wrapMode: Text.Wrap
    // Start-aligned in either direction (mirrored in right-to-left screens), whatever the
    // script of the text; people's own text uses TypedText instead.
    horizontalAlignment: Text.AlignLeft
}
