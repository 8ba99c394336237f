import QtQuick

// The kit's icon glyphs, drawn from the system's symbol fonts.
Text {
    id: icon

    property string name: "info"
    property real size: 22

    readonly property var glyphs: ({
        "lock": "\u{1F512}",
        "cloudOff": "\u2601",
        "refresh": "\u27F3",
        "close": "\u2715",
        "check": "\u2714",
        "copy": "\u2750",
        "error": "\u2297",
        "warning": "\u26A0",
        "checkCircle": "\u2714",
        "info": "\u24D8",
        "inbox": "\u2709",
        "devices": "\u2752"
    })

    text: icon.glyphs[icon.name] !== undefined ? icon.glyphs[icon.name] : ""
    font.family: "DejaVu Sans"
    font.pixelSize: icon.size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Accessible.ignored: true
}
