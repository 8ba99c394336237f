#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace kelvo {

// Every id, nonce and secret comes from here (OpenSSL's RAND_bytes). A failing generator throws
// rather than handing out weak values.
QByteArray secureRandomBytes(qsizetype count);
quint32 secureRandomUInt32();
// Uniform in [0, 1).
double secureRandomUnit();
// A version-4 UUID in canonical form (lower case unless upperCase).
QString randomUuid(bool upperCase = false);

QString toHexLower(const QByteArray& bytes);
QString toBase64UrlNoPad(const QByteArray& bytes);
// Accepts base64url with or without padding; nullopt for any other character.
std::optional<QByteArray> fromBase64Url(const QString& text);

}  // namespace kelvo
