/*
 * Decodes a host call from CBOR: an array of exactly two items, a text and its arguments. The
 * arguments are converted recursively into plain Qt values, and one unsupported item anywhere
 * inside rejects the whole call.
 */
#include "native/host/host_call_decoder.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborValue>
#include <QVariantList>
#include <QVariantMap>

namespace kelvo::native {

namespace {

// Bounds the recursion in plain(): the arguments start at depth 0, so an item at depth 256 passes
// and one at 257 is refused.
constexpr int kMaxDepth = 256;

std::optional<QVariant> plain(const QCborValue& c, int depth) {
    if (depth > kMaxDepth)
        return std::nullopt;
    switch (c.type()) {
        case QCborValue::Null:
        case QCborValue::Undefined:
            // A null is a valid value, an empty QVariant inside the optional, and differs from
            // nullopt, which means failure.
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
            // Keeps a byte string from coming out as a null QByteArray.
            if (b.isNull())
                b = QByteArray("");
            return QVariant(b);
        }
        case QCborValue::Array: {
            QVariantList list;
            const QCborArray a = c.toArray();
            for (const QCborValue& item : a) {
                auto v = plain(item, depth + 1);
                if (!v)
                    return std::nullopt;
                list.append(*v);
            }
            return QVariant(list);
        }
        case QCborValue::Map: {
            const QCborMap m = c.toMap();
            QVariantMap map;
            bool textKeys = true;
            for (auto it = m.cbegin(); it != m.cend(); ++it) {
                auto v = plain(it.value(), depth + 1);
                if (!v)
                    return std::nullopt;
                if (!it.key().isString())
                    textKeys = false;
                else
                    map.insert(it.key().toString(), *v);
            }
            // QVariantMap can only hold text keys, so a map with any other key is kept whole as a
            // QCborValue: {"a": 1} becomes a QVariantMap, {1: "a"} does not. Its values have still
            // been checked above.
            if (!textKeys)
                return QVariant::fromValue(c);
            return QVariant(map);
        }
        // Tagged values and other remaining CBOR types have no plain form here.
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<MethodCall> decodeHostCall(const QByteArray& bytes) {
    QCborParserError error;
    const QCborValue value = QCborValue::fromCbor(bytes, &error);
    if (error.error != QCborError::NoError || !value.isArray())
        return std::nullopt;
    const QCborArray a = value.toArray();
    if (a.size() != 2 || !a.at(0).isString())
        return std::nullopt;
    auto arguments = plain(a.at(1), 0);
    if (!arguments)
        return std::nullopt;
    return MethodCall{a.at(0).toString(), *arguments};
}

}  // namespace kelvo::native
