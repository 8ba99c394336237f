import QtQuick
import QtQuick.Controls.Basic as C
import Kelvo.Core
import Kelvo.Kit

// The standard text field on the Basic style: filled, corner radius 12, 16 x 14 inner space; a
// 1-point outline, 2 points in the focus colour while focused, the error colour on error.
C.TextField {
    id: field

    property bool error: false

    readonly property kelvoTheme theme: KelvoStyle.theme

    implicitHeight: Math.max(field.theme.minTarget, contentHeight + topPadding + bottomPadding)
    leftPadding: 16
    rightPadding: 16
    topPadding: 14
    bottomPadding: 14
    font: field.theme.text.bodyMedium.font
    color: field.theme.scheme.onSurface
    placeholderTextColor: field.theme.scheme.onSurfaceVariant
    selectionColor: field.theme.scheme.primaryContainer
    selectedTextColor: field.theme.scheme.onPrimaryContainer

    background: Rectangle {
        radius: field.theme.controlRadius
        color: field.theme.fieldFill
        border.width: field.activeFocus ? 2 : 1
        border.color: field.error ? field.theme.scheme.error
                    : field.activeFocus ? KelvoStyle.colors.focus : field.theme.scheme.outline
    }
}
