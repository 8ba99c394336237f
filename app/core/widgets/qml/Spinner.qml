import QtQuick

// A circular progress indicator: a faint ring with a dot that runs round it while running.
Item {
    id: spinner

    property bool running: true
    property color tint: "#0B62A8"

    implicitWidth: 28
    implicitHeight: 28

    Rectangle {
        anchors.fill: parent
        radius: spinner.width / 2
        color: "transparent"
        border.width: 3
        border.color: Qt.rgba(spinner.tint.r, spinner.tint.g, spinner.tint.b, 0.25)
    }
    Item {
        anchors.fill: parent

        Rectangle {
            x: spinner.width / 2 - 4
            y: -1
            width: 8
            height: 8
            radius: 4
            color: spinner.tint
        }

        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 1200
            loops: Animation.Infinite
            running: spinner.running && spinner.visible
        }
    }
}
