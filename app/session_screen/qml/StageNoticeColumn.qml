pragma ComponentBehavior: Bound

import QtQuick
import Kelvo.SessionScreen

// The stage's notice column: every notice of `notices`, stretched to the column's width.
Column {
    id: column

    required property SessionNoticesState notices
    required property bool arabic

    Repeater {
        model: column.notices.notices
        delegate: StageNotice {
            required property var modelData
            width: column.width
            model: modelData
            arabic: column.arabic
            onRun: (action) => column.notices.run(action)
            onDismiss: (kind) => column.notices.dismiss(kind)
        }
    }
}
