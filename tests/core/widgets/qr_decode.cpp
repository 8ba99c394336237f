/*
 * Turns the image into tightly packed grey pixels, lets zbar scan them for QR codes alone, and
 * returns the texts, or an empty list if it finds none.
 */
#include "qr_decode.h"

#include <zbar.h>

using namespace zbar;

QStringList decodeQrCodes(const QImage& image) {
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    QByteArray raw;
    raw.reserve(grey.width() * grey.height());
    // Copied row by row because QImage pads lines to four bytes: a width of 21 takes 24.
    for (int y = 0; y < grey.height(); ++y)
        raw.append(reinterpret_cast<const char*>(grey.constScanLine(y)), grey.width());

    zbar_image_scanner_t* scanner = zbar_image_scanner_create();
    // Switches every symbology off first.
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    zbar_image_t* zimage = zbar_image_create();
    zbar_image_set_format(zimage, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(zimage, unsigned(grey.width()), unsigned(grey.height()));
    // Without a cleanup handler raw keeps ownership, so it must outlive zimage.
    zbar_image_set_data(zimage, raw.constData(), unsigned(raw.size()), nullptr);
    QStringList found;
    if (zbar_scan_image(scanner, zimage) > 0) {
        for (const zbar_symbol_t* s = zbar_image_first_symbol(zimage); s; s = zbar_symbol_next(s))
            found << QString::fromUtf8(zbar_symbol_get_data(s),
                                       int(zbar_symbol_get_data_length(s)));
    }
    zbar_image_destroy(zimage);
    zbar_image_scanner_destroy(scanner);
    return found;
}
