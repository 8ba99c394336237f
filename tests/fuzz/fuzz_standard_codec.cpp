// The channel codec on any bytes: what decodes is a plain value, encodes again, and decoding
// that gives the same value and encoding it the same bytes. The method codec's decoders either
// refuse or give calls and replies that survive the same round trip.
// The shared form on the same bytes after a first byte that sets how many arrays travel beside
// them: a reference decodes only to an array of that list (the very array, not a copy), and never
// without the list; what decodes shares its large arrays again and survives both round trips.
#include <QVariant>
#include <cmath>
#include <cstring>

#include "tests/fuzz/fuzz_check.h"
#include "toolkit/standard_codec.h"

using namespace kelvo;

namespace {

bool same(const QVariant& a, const QVariant& b) {
    if (a.isValid() != b.isValid())
        return false;
    if (!a.isValid())
        return true;
    if (a.typeId() != b.typeId())
        return false;
    switch (a.typeId()) {
        case QMetaType::Double: {
            // NaN stays NaN (its payload bits carry nothing), -0.0 stays -0.0.
            const double x = a.toDouble(), y = b.toDouble();
            if (std::isnan(x) || std::isnan(y))
                return std::isnan(x) && std::isnan(y);
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case QMetaType::QVariantList: {
            const QVariantList l = a.toList(), m = b.toList();
            if (l.size() != m.size())
                return false;
            for (qsizetype i = 0; i < l.size(); ++i)
                if (!same(l[i], m[i]))
                    return false;
            return true;
        }
        case QMetaType::QVariantMap: {
            const QVariantMap l = a.toMap(), m = b.toMap();
            if (l.size() != m.size())
                return false;
            for (auto it = l.cbegin(), jt = m.cbegin(); it != l.cend(); ++it, ++jt)
                if (it.key() != jt.key() || !same(it.value(), jt.value()))
                    return false;
            return true;
        }
        default:
            return a == b;
    }
}

void roundTrip(const QVariant& value) {
    FUZZ_CHECK(StandardCodec::isPlainValue(value));
    const QByteArray once = StandardCodec::encode(value);
    QVariant again;
    try {
        again = StandardCodec::decode(once);
    } catch (const CodecError&) {
        FUZZ_CHECK(!"an encoded value does not decode");
    }
    FUZZ_CHECK(same(value, again));
    FUZZ_CHECK(StandardCodec::encode(again) == once);
}

// Byte arrays of the shared size and more, in the order encode meets them.
void largeArrays(const QVariant& v, QList<QByteArray>* out) {
    switch (v.typeId()) {
        case QMetaType::QByteArray:
            if (v.toByteArray().size() >= StandardCodec::kSharedBytesMinimum)
                out->append(v.toByteArray());
            return;
        case QMetaType::QVariantList:
            for (const QVariant& item : v.toList())
                largeArrays(item, out);
            return;
        case QMetaType::QVariantMap: {
            const QVariantMap m = v.toMap();
            for (auto it = m.cbegin(); it != m.cend(); ++it)
                largeArrays(it.value(), out);
            return;
        }
        default:
            return;
    }
}

void sharedForm(const QByteArray& input) {
    if (input.isEmpty())
        return;
    QList<QByteArray> beside;
    for (int i = 0; i < int(quint8(input[0]) % 4); ++i)
        beside.append(QByteArray(StandardCodec::kSharedBytesMinimum + i, char('a' + i)));
    const QByteArray bytes = input.mid(1);
    bool plainDecodes = true;
    QVariant plain;
    try {
        plain = StandardCodec::decode(bytes);
    } catch (const CodecError&) {
        plainDecodes = false;
    }
    QVariant value;
    try {
        value = StandardCodec::decode(bytes, beside);
    } catch (const CodecError&) {
        // The list only adds references: what decodes without it decodes with it.
        FUZZ_CHECK(!plainDecodes);
        return;
    }
    if (plainDecodes)
        FUZZ_CHECK(same(plain, value));
    FUZZ_CHECK(StandardCodec::isPlainValue(value));
    // A reference answers the list's array itself, and only a reference does: bytes that decode
    // alone share nothing with the list, bytes that need it share at least one array.
    QList<QByteArray> large;
    largeArrays(value, &large);
    int fromList = 0;
    for (const QByteArray& b : large)
        for (const QByteArray& s : beside)
            if (b.constData() == s.constData())
                ++fromList;
    FUZZ_CHECK(plainDecodes ? fromList == 0 : fromList > 0);

    QList<QByteArray> again;
    const QByteArray encoded = StandardCodec::encode(value, &again);
    FUZZ_CHECK(again.size() == large.size());
    for (qsizetype i = 0; i < again.size(); ++i)
        FUZZ_CHECK(again[i].constData() == large[i].constData());
    QVariant back;
    try {
        back = StandardCodec::decode(encoded, again);
    } catch (const CodecError&) {
        FUZZ_CHECK(!"a value encoded in the shared form does not decode with its list");
    }
    FUZZ_CHECK(same(value, back));
    // Written back into the bytes (as the messenger does for a handler of bytes alone) it is the
    // plain encoding, which decodes alone.
    FUZZ_CHECK(StandardCodec::encode(back) == StandardCodec::encode(value));
    if (!again.isEmpty()) {
        bool refused = false;
        try {
            StandardCodec::decode(encoded);
        } catch (const CodecError&) {
            refused = true;
        }
        FUZZ_CHECK(refused);
    }
    try {
        const MethodCall call = StandardMethodCodec::decodeMethodCall(bytes, &beside);
        QList<QByteArray> list;
        const QByteArray enc = StandardMethodCodec::encodeMethodCall(call, &list);
        const MethodCall back2 = StandardMethodCodec::decodeMethodCall(enc, &list);
        FUZZ_CHECK(back2.method == call.method && same(back2.arguments, call.arguments));
    } catch (const CodecError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        roundTrip(StandardCodec::decode(bytes));
    } catch (const CodecError&) {
    }
    try {
        const MethodCall call = StandardMethodCodec::decodeMethodCall(bytes);
        const MethodCall back =
            StandardMethodCodec::decodeMethodCall(StandardMethodCodec::encodeMethodCall(call));
        FUZZ_CHECK(back.method == call.method && same(back.arguments, call.arguments));
    } catch (const CodecError&) {
    }
    try {
        const MethodEnvelope e = StandardMethodCodec::decodeEnvelope(bytes);
        const QByteArray again =
            e.ok ? StandardMethodCodec::encodeSuccess(e.value)
                 : StandardMethodCodec::encodeError(e.code, e.message, e.details);
        const MethodEnvelope back = StandardMethodCodec::decodeEnvelope(again);
        FUZZ_CHECK(back.ok == e.ok && back.code == e.code && back.message == e.message);
        FUZZ_CHECK(same(back.value, e.value) && same(back.details, e.details));
    } catch (const CodecError&) {
    }
    sharedForm(bytes);
    return 0;
}
