import QtQuick
import Kelvo.Core
import Kelvo.Kit

// A QR code (level L) on a white plate with a quiet zone of four modules, read by screen readers as an image.
SupportQrCodeImage {
    id: qr

    property real size: 188
    property string semanticsLabel

    width: qr.size
    height: qr.size
    Accessible.role: Accessible.Graphic
    Accessible.name: qr.semanticsLabel
}
