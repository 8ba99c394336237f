#include "app/core/widgets/support_qr_code.h"

#include <qrencode.h>
#include <QPainter>

namespace kelvo::app {
namespace {

constexpr QRgb kModuleColour = 0xFF0A1A2F;
// Modules of white kept around the code on every side: readers need four to find its edge, and
// a dark page around the plate must not count as part of the code.
constexpr int kQuietModules = 4;

void draw(QPainter& p, const QrMatrix& m, const QRectF& box) {
    p.fillRect(box, Qt::white);
    if (m.isEmpty())
        return;
    const double module = std::min(box.width(), box.height()) / (m.width + 2 * kQuietModules);
    if (module <= 0)
        return;
    const double side = module * m.width;
    const QPointF origin(box.center().x() - side / 2, box.center().y() - side / 2);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(kModuleColour));
    for (int y = 0; y < m.width; ++y)
        for (int x = 0; x < m.width; ++x)
            if (m.dark[size_t(y * m.width + x)])
                // Each module overlaps its neighbours by a hair so no seams show between them.
                p.drawRect(QRectF(origin.x() + x * module, origin.y() + y * module, module + 0.02,
                                  module + 0.02));
}

}  // namespace

QrMatrix encodeQr(const QString& data) {
    const QByteArray utf8 = data.toUtf8();
    QRcode* code = QRcode_encodeData(int(utf8.size()),
                                     reinterpret_cast<const unsigned char*>(utf8.constData()), 0,
                                     QR_ECLEVEL_L);
    QrMatrix m;
    if (!code)
        return m;
    m.width = code->width;
    m.dark.resize(size_t(code->width) * size_t(code->width));
    for (size_t i = 0; i < m.dark.size(); ++i)
        m.dark[i] = (code->data[i] & 1) != 0;
    QRcode_free(code);
    return m;
}

QImage renderSupportQr(const QString& data, int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    draw(p, encodeQr(data), QRectF(0, 0, size, size));
    return image;
}

SupportQrCodeItem::SupportQrCodeItem(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void SupportQrCodeItem::setData(const QString& data) {
    if (data == data_)
        return;
    data_ = data;
    matrix_ = encodeQr(data_);
    emit dataChanged();
    update();
}

void SupportQrCodeItem::paint(QPainter* painter) {
    draw(*painter, matrix_, QRectF(0, 0, width(), height()));
}

}  // namespace kelvo::app
