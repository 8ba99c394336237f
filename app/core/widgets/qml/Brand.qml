import QtQuick
import Kelvo.Core
import Kelvo.Kit

// The product's brand: the mark in a 42 x 42 tile and, unless compact, the product name.
Row {
    id: brand

    property bool darkBackdrop: false
    property bool compact: false

    readonly property bool isArabic: brand.LayoutMirroring.enabled
    readonly property bool darkBehind: brand.darkBackdrop || KelvoStyle.theme.dark

    spacing: 10
    Accessible.role: Accessible.Graphic
    Accessible.name: KitRules.l10n(brand.isArabic).productName

    Rectangle {
        width: 42
        height: 42
        radius: 12
        color: brand.darkBehind ? Qt.rgba(1, 1, 1, 0.12) : KelvoStyle.theme.scheme.primaryContainer
        MakerMark {
            anchors.centerIn: parent
            tint: brand.darkBehind ? "#FFFFFF" : KelvoStyle.theme.scheme.primary
        }
    }
    Text {
        objectName: "brandName"
        anchors.verticalCenter: parent.verticalCenter
        visible: !brand.compact
        text: KitRules.l10n(brand.isArabic).productName
        font.family: "PlexArabic"
        font.pixelSize: brand.isArabic ? 22 : 19
        font.weight: Font.Bold
        color: brand.darkBackdrop ? "#FFFFFF" : KelvoStyle.theme.scheme.onSurface
        elide: Text.ElideRight
        maximumLineCount: 1
        Accessible.ignored: true
    }
}
