import QtQuick
import Kelvo.Core
import Kelvo.Kit

// Whether the helper is a verified account: the pill, a verified helper's workspace and e-mail
// domain (`line`), and for an unverified guest the warning that anyone can type a name.
Column {
    id: identity

    property bool verified: false
    property string line
    property bool arabic: false
    readonly property kelvoTheme theme: KelvoStyle.theme

    spacing: 8

    StatusPill {
        objectName: "helperPill"
        anchors.horizontalCenter: parent.horizontalCenter
        label: identity.verified ? KitRules.l10n(identity.arabic).cardVerifiedAccount
                                 : KitRules.l10n(identity.arabic).cardUnverifiedGuest
        tone: identity.verified ? KelvoTone.Success : KelvoTone.Warning
    }
    StyledText {
        objectName: "helperLine"
        visible: identity.verified && identity.line !== ""
        width: identity.width
        horizontalAlignment: Text.AlignHCenter
        text: identity.line
        color: identity.theme.onSurfaceMuted
    }
    InlineNotice {
        objectName: "helperWarning"
        visible: !identity.verified
        width: identity.width
        tone: KelvoTone.Warning
        message: KitRules.l10n(identity.arabic).cardUnverifiedWarning
    }
}
