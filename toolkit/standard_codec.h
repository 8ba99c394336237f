#pragma once

#include <QByteArray>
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
namespace StandardCodec {
QByteArray encode(const QVariant& value);
QVariant decode(const QByteArray& bytes);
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
QByteArray encodeMethodCall(const MethodCall& call);
MethodCall decodeMethodCall(const QByteArray& bytes);
QByteArray encodeSuccess(const QVariant& value);
QByteArray encodeError(const QString& code, const QString& message, const QVariant& details);
MethodEnvelope decodeEnvelope(const QByteArray& bytes);
}  // namespace StandardMethodCodec

}  // namespace kelvo
