import QtQuick
import Kelvo.Core
import Kelvo.Kit

// One of the kit's icons (Material Symbols, drawn from SVG and tinted): `name` is the kit's name
// for it ("copy", "back" ...), `size` its square in points. Arrows and the like follow the
// reading direction.
SvgIcon {
    id: icon

    property real size: 22

    objectName: "kelvoIcon"
    width: icon.size
    height: icon.size
    implicitWidth: icon.size
    implicitHeight: icon.size
    color: KelvoStyle.theme.scheme.onSurface
    mirrored: icon.LayoutMirroring.enabled
    Accessible.ignored: true
}
