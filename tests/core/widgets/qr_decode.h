#pragma once

#include <QImage>
#include <QStringList>

// Every QR code zbar finds in the image, as UTF-8 texts.
QStringList decodeQrCodes(const QImage& image);
