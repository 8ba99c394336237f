import QtQuick
import Kelvo.Core

// Text in one style of the type scale (font "PlexArabic", size, weight and line height).
Text {
    id: label

    property kelvoTextStyle textStyle: KelvoStyle.theme.text.bodyMedium

    font: label.textStyle.font
    // The scale's line height is a multiple of the font's size; Qt's proportional mode
    // multiplies the font's own line spacing instead, which for this font is already one and a
    // half times its size, so wrapped lines stood far apart. The factor here turns the scale's
    // height into the font's terms, never below the font's own spacing, so the tall glyphs of a
    // tight heading do not touch the next line. An element may still set its own factor.
    lineHeight: label.fontLine.height > 0
                ? Math.max(1, label.font.pixelSize * label.textStyle.lineHeight / label.fontLine.height)
                : 1
    lineHeightMode: Text.ProportionalHeight
    color: KelvoStyle.theme.scheme.onSurface
    wrapMode: Text.Wrap
    // Start-aligned in either direction (mirrored in right-to-left screens), whatever the
    // script of the text; people's own text uses TypedText instead.
    horizontalAlignment: Text.AlignLeft

    readonly property FontMetrics fontLine: FontMetrics {
        font: label.font
    }
}
