import QtQuick
import Kelvo.Kit
import Kelvo.SessionScreen

// A label followed by the time since a start, on one line cut with an ellipsis, ticking every
// second while `since` is set; an invalid `since` shows the label alone.
StyledText {
    id: elapsed

    property string label: ""
    property date since: new Date(NaN)

    text: counter.text
    elide: Text.ElideRight
    wrapMode: Text.NoWrap
    maximumLineCount: 1

    SessionElapsedText {
        id: counter
        label: elapsed.label
        since: elapsed.since
    }
}
