import QtQuick
import Kelvo.Core

// Text in one style of the type scale (font "PlexArabic", size, weight and line height).
Text {
    id: label

    property kelvoTextStyle textStyle: KelvoStyle.theme.text.bodyMedium

    font: label.textStyle.font
    // The scale's line height is a distance in pixels (size times its factor), not a multiple of
    // the font's own line spacing: that is already one and a half times the size, and the two
    // multiplied stood wrapped lines about twice their size apart. A single line keeps the
    // font's own height where that is taller, so nothing of its glyphs is cut off.
    lineHeight: Math.round(label.font.pixelSize * label.textStyle.lineHeight)
    lineHeightMode: Text.FixedHeight
    color: KelvoStyle.theme.scheme.onSurface
    wrapMode: Text.Wrap
    // Start-aligned in either direction (mirrored in right-to-left screens), whatever the
    // script of the text; people's own text uses TypedText instead.
    horizontalAlignment: Text.AlignLeft
}
