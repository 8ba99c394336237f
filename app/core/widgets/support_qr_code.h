#pragma once

#include <QtQml/qqmlregistration.h>
#include <QImage>
#include <QQuickPaintedItem>
#include <vector>

namespace kelvo::app {

// The modules of a QR code (error correction level L, version chosen by the data); empty when
// the data cannot be encoded.
struct QrMatrix {
    int width = 0;
    std::vector<bool> dark;  // row-major, width * width
    bool isEmpty() const { return width == 0; }
};
QrMatrix encodeQr(const QString& data);

// The code drawn in a size x size box: a white plate, a 12 quiet margin, square modules in
// 0xFF0A1A2F, centred.
QImage renderSupportQr(const QString& data, int size);

class SupportQrCodeItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_NAMED_ELEMENT(SupportQrCodeImage)
    Q_PROPERTY(QString data READ data WRITE setData NOTIFY dataChanged)

public:
    explicit SupportQrCodeItem(QQuickItem* parent = nullptr);
    QString data() const { return data_; }
    void setData(const QString& data);
    void paint(QPainter* painter) override;

signals:
    void dataChanged();

private:
    QString data_;
    QrMatrix matrix_;
};

}  // namespace kelvo::app
