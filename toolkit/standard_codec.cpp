/*
 * Turns QVariant trees into CBOR bytes and back, and frames method calls and replies as small CBOR
 * arrays on top. The recursive pair toCbor and fromCbor does the work on values and throws
 * CodecError for whatever it does not carry; the public functions add the parsing, the serialising
 * and the framing. When a list of shared byte arrays is passed, large arrays go into it and the
 * bytes keep only their positions, so the decoder needs that list with its order unchanged.
 * Replies are framed without such a list and hold all their data themselves.
 */
#include "toolkit/standard_codec.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborValue>
#include <limits>

namespace kelvo {
namespace {

// The tag of a reference to a byte array carried beside the encoded bytes; its value is the
// array's index in the shared list.
constexpr quint64 kSharedBytesTag = 0x6b62'7973;

// Walks the value depth first; each list or map adds one to depth, which bounds the recursion:
// depth 256 still passes, 257 throws. Shared arrays are appended in the order they are met, and
// those appended before a throw stay in the list, so a list from a failed encode does not match
// any bytes.
QCborValue toCbor(const QVariant& v, int depth, QList<QByteArray>* shared = nullptr) {
    if (depth > 256) throw CodecError("value nested too deeply");
    if (!v.isValid()) return QCborValue(QCborValue::Null);
    switch (v.typeId()) {
        case QMetaType::Nullptr:
            return QCborValue(QCborValue::Null);
        case QMetaType::Bool:
            return QCborValue(v.toBool());
        case QMetaType::Int:
        case QMetaType::Short:
        case QMetaType::SChar:
        case QMetaType::Char:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::UShort:
        case QMetaType::UChar:
        case QMetaType::UInt:
            return QCborValue(v.toLongLong());
        // ULong sits here because it is 64 bits wide on some platforms. CBOR integers are held as
        // qint64, so without the check 2^63 would turn into -2^63.
        case QMetaType::ULong:
        case QMetaType::ULongLong: {
            const qulonglong u = v.toULongLong();
            if (u > qulonglong(std::numeric_limits<qint64>::max()))
                throw CodecError("unsigned integer out of the 64-bit signed range");
            return QCborValue(qint64(u));
        }
        // A float is widened, so it comes back as a double.
        case QMetaType::Float:
        case QMetaType::Double:
            return QCborValue(v.toDouble());
        case QMetaType::QString:
            return QCborValue(v.toString());
        case QMetaType::QByteArray: {
            const QByteArray bytes = v.toByteArray();
            // An array of 1024 bytes goes to the list, one of 1023 stays inline. The index is
            // taken after the append: the second array makes the size 2 and is written as 1. The
            // same array met twice takes two entries.
            if (shared && bytes.size() >= StandardCodec::kSharedBytesMinimum) {
                shared->append(bytes);
                return QCborValue(QCborTag(kSharedBytesTag), QCborValue(shared->size() - 1));
            }
            return QCborValue(bytes);
        }
        // The bytes do not record that this was a string list: it decodes as a QVariantList of
        // texts.
        case QMetaType::QStringList: {
            QCborArray a;
            for (const QString& s : v.toStringList()) a.append(s);
            return a;
        }
        case QMetaType::QVariantList: {
            QCborArray a;
            for (const QVariant& item : v.toList()) a.append(toCbor(item, depth + 1, shared));
            return a;
        }
        case QMetaType::QVariantMap: {
            QCborMap m;
            const QVariantMap map = v.toMap();
            for (auto it = map.cbegin(); it != map.cend(); ++it)
                m.insert(it.key(), toCbor(it.value(), depth + 1, shared));
            return m;
        }
        // Decodes as a QVariantMap. A hash has no fixed order, so equal hashes may give different
        // bytes; do not compare encodings to compare values.
        case QMetaType::QVariantHash: {
            QCborMap m;
            const QVariantHash map = v.toHash();
            for (auto it = map.cbegin(); it != map.cend(); ++it)
                m.insert(it.key(), toCbor(it.value(), depth + 1, shared));
            return m;
        }
        default:
            throw CodecError(std::string("the standard codec does not carry values of type ") +
                             v.metaType().name());
    }
}

// The reverse walk, with the same depth limit, which here keeps deeply nested input from
// exhausting the stack. Without a shared list every tagged value is refused.
QVariant fromCbor(const QCborValue& c, int depth, const QList<QByteArray>* shared = nullptr) {
    if (depth > 256) throw CodecError("value nested too deeply");
    switch (c.type()) {
        case QCborValue::Null:
        // Both become the invalid QVariant, so a nullptr that was encoded comes back as an invalid
        // value.
        case QCborValue::Undefined:
            return QVariant();
        case QCborValue::False:
            return QVariant(false);
        case QCborValue::True:
            return QVariant(true);
        case QCborValue::Integer:
            return QVariant(qlonglong(c.toInteger()));
        case QCborValue::Double:
            return QVariant(c.toDouble());
        case QCborValue::String:
            return QVariant(c.toString());
        case QCborValue::ByteArray: {
            QByteArray b = c.toByteArray();
            if (b.isNull()) b = QByteArray("");  // an empty byte array stays a byte array
            return QVariant(b);
        }
        case QCborValue::Array: {
            QVariantList list;
            const QCborArray a = c.toArray();
            list.reserve(a.size());
            for (const QCborValue& item : a) list.append(fromCbor(item, depth + 1, shared));
            return list;
        }
        case QCborValue::Map: {
            QVariantMap map;
            const QCborMap m = c.toMap();
            for (auto it = m.cbegin(); it != m.cend(); ++it) {
                if (!it.key().isString()) throw CodecError("map keys must be texts");
                // A key named twice would leave the message meaning whichever entry came last
                // (and could drop a shared array it referenced): refused, as nothing we encode
                // names a key twice.
                const QString key = it.key().toString();
                if (map.contains(key)) throw CodecError("a map names a key twice");
                map.insert(key, fromCbor(it.value(), depth + 1, shared));
            }
            return map;
        }
        case QCborValue::Tag: {
            const QCborValue index = c.taggedValue();
            // The order matters: the list is tested before its size is read, and the index is
            // known to be an integer in range before at() uses it. With two shared arrays only 0
            // and 1 pass.
            if (!shared || c.tag() != QCborTag(kSharedBytesTag) || !index.isInteger() ||
                index.toInteger() < 0 || index.toInteger() >= shared->size())
                throw CodecError("bytes hold a value the standard codec does not carry");
            return QVariant(shared->at(qsizetype(index.toInteger())));
        }
        // Also reached by the types Qt builds from tags it knows, such as date-times and URLs.
        default:
            throw CodecError("bytes hold a value the standard codec does not carry");
    }
}

}  // namespace

namespace StandardCodec {

QByteArray encode(const QVariant& value) { return toCbor(value, 0).toCbor(); }

QVariant decode(const QByteArray& bytes) {
    QCborParserError err;
    const QCborValue c = QCborValue::fromCbor(bytes, &err);
    if (err.error != QCborError::NoError) throw CodecError("malformed message: " + err.errorString().toStdString());
    return fromCbor(c, 0);
}

QByteArray encode(const QVariant& value, QList<QByteArray>* shared) {
    return toCbor(value, 0, shared).toCbor();
}

QVariant decode(const QByteArray& bytes, const QList<QByteArray>& shared) {
    QCborParserError err;
    const QCborValue c = QCborValue::fromCbor(bytes, &err);
    if (err.error != QCborError::NoError) throw CodecError("malformed message: " + err.errorString().toStdString());
    return fromCbor(c, 0, &shared);
}

// Answers by running the real conversion and dropping the result, so it agrees with encode on
// nesting depth and large unsigned integers too, and costs a walk over the whole value.
bool isPlainValue(const QVariant& value) {
    try {
        toCbor(value, 0);
        return true;
    } catch (const CodecError&) {
        return false;
    }
}

}  // namespace StandardCodec

namespace StandardMethodCodec {

// A call is the pair [method, arguments]; "play" without arguments becomes ["play", null].
QByteArray encodeMethodCall(const MethodCall& call, QList<QByteArray>* shared) {
    QCborArray a;
    a.append(call.method);
    a.append(toCbor(call.arguments, 0, shared));
    return QCborValue(a).toCbor();
}

MethodCall decodeMethodCall(const QByteArray& bytes, const QList<QByteArray>* shared) {
    const QVariant v =
        shared ? StandardCodec::decode(bytes, *shared) : StandardCodec::decode(bytes);
    const QVariantList list = v.toList();
    // toList() gives an empty list for a value that is not a list, and the size is checked before
    // list[0] is touched, so malformed input ends in the CodecError.
    if (v.typeId() != QMetaType::QVariantList || list.size() != 2 ||
        list[0].typeId() != QMetaType::QString)
        throw CodecError("not a method call");
    return MethodCall{list[0].toString(), list[1]};
}

// Success is [0, value], with null standing for no value; decodeEnvelope tells replies apart by
// this first number and the length.
QByteArray encodeSuccess(const QVariant& value) {
    QCborArray a;
    a.append(0);
    a.append(toCbor(value, 0));
    return QCborValue(a).toCbor();
}

// An error is [1, code, message, details], with all four places filled even when message or
// details are absent.
QByteArray encodeError(const QString& code, const QString& message, const QVariant& details) {
    QCborArray a;
    a.append(1);
    a.append(code);
    // A null message travels as CBOR null and decodes to a null QString again.
    a.append(message.isNull() ? QCborValue(QCborValue::Null) : QCborValue(message));
    a.append(toCbor(details, 0));
    return QCborValue(a).toCbor();
}

MethodEnvelope decodeEnvelope(const QByteArray& bytes) {
    const QVariant v = StandardCodec::decode(bytes);
    const QVariantList list = v.toList();
    if (v.typeId() != QMetaType::QVariantList || list.isEmpty()) throw CodecError("not a reply");
    const qlonglong kind = list[0].toLongLong();
    // ok starts out true, so only the error branch has to set it. A number paired with the wrong
    // length, such as 0 with four entries, matches neither branch and throws.
    MethodEnvelope e;
    if (kind == 0 && list.size() == 2) {
        e.value = list[1];
        return e;
    }
    if (kind == 1 && list.size() == 4) {
        e.ok = false;
        e.code = list[1].toString();
        e.message = list[2].toString();
        e.details = list[3];
        return e;
    }
    throw CodecError("not a reply");
}

}  // namespace StandardMethodCodec
}  // namespace kelvo
