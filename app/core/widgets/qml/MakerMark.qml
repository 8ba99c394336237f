import QtQuick

// The maker's mark: two offset bars joined by a crossbar, drawn rather than bundled as an image.
Item {
    id: mark

    property color tint: "#0B62A8"

    implicitWidth: 24
    implicitHeight: 24
    Accessible.ignored: true

    Rectangle {
        x: mark.width * 0.18
        y: mark.height * 0.12
        width: mark.width * 0.2
        height: mark.height * 0.76
        radius: width / 3
        color: mark.tint
    }
    Rectangle {
        x: mark.width * 0.62
        y: mark.height * 0.12
        width: mark.width * 0.2
        height: mark.height * 0.76
        radius: width / 3
        color: mark.tint
    }
    Rectangle {
        x: mark.width * 0.18
        y: mark.height * 0.42
        width: mark.width * 0.64
        height: mark.height * 0.16
        color: mark.tint
    }
}
