#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>
#include <stdexcept>

namespace kelvo {

// Thrown when a value has a kind the standard codec does not carry, or bytes do not decode.
class CodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The value kinds that may cross a channel: nothing (invalid QVariant or nullptr), booleans,
// 64-bit integers, doubles (NaN and infinities are kept), texts, byte arrays, lists and maps with
// text keys. Integers always decode as qint64 and doubles as double, so 5 and 5.0 stay apart.
// Every other kind is refused rather than converted behind the caller's back.
//
// Byte arrays may also travel beside the encoded bytes instead of inside them: with a `shared`
// list, encode writes each byte array of at least kSharedBytesMinimum bytes as a reference into
// the list (the array itself is appended, shared, not copied), and decode with the same list
// answers those very arrays. Only for a link inside one process (the messenger): the encoded
// bytes alone do not hold the data, and plain decode refuses such a reference.
namespace StandardCodec {
inline constexpr qsizetype kSharedBytesMinimum = 1024;
QByteArray encode(const QVariant& value);
QVariant decode(const QByteArray& bytes);
QByteArray encode(const QVariant& value, QList<QByteArray>* shared);
QVariant decode(const QByteArray& bytes, const QList<QByteArray>& shared);
// True when the value consists only of the kinds above.
bool isPlainValue(const QVariant& value);
}  // namespace StandardCodec

struct MethodCall {
    QString method;
    QVariant arguments;
};

// The reply of a method call: a value (possibly nothing), or a platform error.
struct MethodEnvelope {
    bool ok = true;
    QVariant value;
    QString code;
    QString message;
    QVariant details;
};

// Method calls and replies are encoded on top of the value codec.
namespace StandardMethodCodec {
QByteArray encodeMethodCall(const MethodCall& call, QList<QByteArray>* shared = nullptr);
MethodCall decodeMethodCall(const QByteArray& bytes, const QList<QByteArray>* shared = nullptr);
QByteArray encodeSuccess(const QVariant& value);
QByteArray encodeError(const QString& code, const QString& message, const QVariant& details);
MethodEnvelope decodeEnvelope(const QByteArray& bytes);
}  // namespace StandardMethodCodec

}  // namespace kelvo
