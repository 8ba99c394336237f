pragma ComponentBehavior: Bound

import QtQuick
import Kelvo.SessionScreen

// The frame's banners, top to bottom, each the column's width.
Column {
    id: column

    required property SessionNoticesState notices
    // Off the frame (the stage, the host preview) there are none.
    required property bool shown

    Repeater {
        model: column.shown ? column.notices.banners : []
        delegate: SessionBanner {
            required property var modelData
            width: column.width
            model: modelData
            saving: column.notices.saving
            onRun: (action) => column.notices.run(action)
        }
    }
}
