import QtQuick
import Kelvo.Core

// Nothing to show yet: the icon in the info tone with a title and an optional message and action.
StateLayout {
    property string icon: "inbox"

    tone: KelvoTone.Info
    iconName: icon
}
