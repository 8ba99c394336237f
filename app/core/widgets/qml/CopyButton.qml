import QtQuick
import Kelvo.Core
import Kelvo.Kit

// Copies a text to the clipboard and shows the outcome for 3 s after the last press.
KelvoButton {
    id: copy

    property string copyText
    property string label

    readonly property bool isArabic: copy.LayoutMirroring.enabled
    readonly property AppLocalizations l10n: KitRules.l10n(copy.isArabic)

    kind: KelvoButton.Kind.Outlined
    iconName: state_.result === CopyButtonState.Copied ? "check" : "copy"
    text: state_.result === CopyButtonState.Copied ? copy.l10n.copied
        : state_.result === CopyButtonState.Failed ? copy.l10n.copyFailed : copy.label
    Accessible.role: state_.result === CopyButtonState.None ? Accessible.Button : Accessible.StatusBar
    onClicked: state_.press(copy.copyText)

    CopyButtonState {
        id: state_
    }
}
