// The channel codec on any bytes: what decodes is a plain value, encodes again, and decoding
// that gives the same value and encoding it the same bytes. The method codec's decoders either
// refuse or give calls and replies that survive the same round trip.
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
    return 0;
}
