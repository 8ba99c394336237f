import QtQuick
import Kelvo.Core
import Kelvo.Kit

// A failed load: the cloud-off mark in the danger tone, the failure text (from errorText) and
// "Try again", which is enabled when something handles `retry`.
StateLayout {
    id: failed

    property string errorTitle
    property bool canRetry: false

    signal retry()

    readonly property bool isArabic: failed.LayoutMirroring.enabled
    readonly property AppLocalizations l10n: KitRules.l10n(failed.isArabic)

    tone: KelvoTone.Danger
    iconName: "cloudOff"
    title: failed.errorTitle !== "" ? failed.errorTitle : failed.l10n.couldNotLoad
    Accessible.role: Accessible.AlertMessage
    Accessible.name: failed.title
    actionText: failed.l10n.tryAgain
    actionIcon: "refresh"
    actionEnabled: failed.canRetry
    onActionClicked: failed.retry()
}
