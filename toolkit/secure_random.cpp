/*
 * Draws bytes from OpenSSL, shapes them into integers, fractions and UUIDs, and turns bytes into
 * hex or base64url text, with secureRandomBytes as the one source, so a generator failure leaves
 * every random function here as the same exception.
 */
#include "toolkit/secure_random.h"

#include <openssl/rand.h>
#include <stdexcept>

namespace kelvo {

QByteArray secureRandomBytes(qsizetype count) {
    QByteArray out(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(count)) != 1)
        throw std::runtime_error("the secure random generator failed");
    return out;
}

quint32 secureRandomUInt32() {
    // The first byte is the most significant: 01 02 03 04 gives 0x01020304. Going through quint8
    // first keeps a negative char from spreading its sign over the higher bits.
    const QByteArray b = secureRandomBytes(4);
    return (quint32(quint8(b[0])) << 24) | (quint32(quint8(b[1])) << 16) |
           (quint32(quint8(b[2])) << 8) | quint32(quint8(b[3]));
}

double secureRandomUnit() {
    const QByteArray b = secureRandomBytes(8);
    quint64 v = 0;
    for (char c : b) v = (v << 8) | quint8(c);
    // Keeps the top 53 of the 64 bits, as many as a double holds exactly, so the largest result is
    // (2^53 - 1) / 2^53 and rounding cannot reach 1.0.
    return double(v >> 11) / double(quint64(1) << 53);
}

QString randomUuid(bool upperCase) {
    QByteArray b = secureRandomBytes(16);
    // The high half of byte 6 holds the version and the top two bits of byte 8 the variant: 0xFF
    // becomes 0x4F and 0xBF.
    b[6] = char((quint8(b[6]) & 0x0F) | 0x40);
    b[8] = char((quint8(b[8]) & 0x3F) | 0x80);
    const QString hex = toHexLower(b);
    QString s = hex.mid(0, 8) + u'-' + hex.mid(8, 4) + u'-' + hex.mid(12, 4) + u'-' +
                hex.mid(16, 4) + u'-' + hex.mid(20, 12);
    return upperCase ? s.toUpper() : s;
}

QString toHexLower(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex()); }

QString toBase64UrlNoPad(const QByteArray& bytes) {
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<QByteArray> fromBase64Url(const QString& text) {
    const auto r = QByteArray::fromBase64Encoding(
        text.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    for (QChar c : text)
        if (c.unicode() > 127) return std::nullopt;
    if (!r) return std::nullopt;
    return *r;
}

}  // namespace kelvo
