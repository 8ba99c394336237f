import QtQuick
import Kelvo.Core
import Kelvo.Kit

// "Loading…" under a progress indicator; one live region for screen readers.
StateLayout {
    id: loading

    readonly property bool isArabic: loading.LayoutMirroring.enabled

    busy: true
    tone: KelvoTone.Info
    title: KitRules.l10n(loading.isArabic).loading
    Accessible.role: Accessible.StatusBar
    Accessible.name: loading.title
}
