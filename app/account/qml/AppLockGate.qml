import QtQuick
import Kelvo.Core

// Stands between the root and the main shell: shows its child, filling the space, and never
// covers or replaces it.
Item {
    id: gate

    required property Workspace workspace
    default property alias child: holder.data

    Item {
        id: holder
        anchors.fill: parent
    }
}
