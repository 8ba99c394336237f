import QtQuick
import Kelvo.Core

// The maker's signature, always left to right whatever the interface language.
Row {
    id: signature

    LayoutMirroring.enabled: false
    LayoutMirroring.childrenInherit: true
    layoutDirection: Qt.LeftToRight
    spacing: 6

    MakerMark {
        width: 16
        height: 16
        anchors.verticalCenter: parent.verticalCenter
        tint: KelvoStyle.theme.scheme.onSurfaceVariant
    }
    StyledText {
        anchors.verticalCenter: parent.verticalCenter
        // The maker's name reads the same in every language.
        text: "Halvar Software"
        textStyle: KelvoStyle.theme.text.labelSmall
        color: KelvoStyle.theme.scheme.onSurfaceVariant
        wrapMode: Text.NoWrap
    }
}
