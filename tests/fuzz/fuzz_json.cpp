// Wire JSON on any text: what parses nests at most kMaxJsonDepth deep, dumps to text that parses
// to the same document (key order kept), converts to QVariant and back to the same values, and
// one more level of nesting around it is refused while exactly the limit is admitted.
#include <QVariant>
#include <cmath>
#include <cstring>
#include <limits>

#include "tests/fuzz/fuzz_check.h"
#include "toolkit/json.h"

using namespace kelvo;

namespace {

// The conversion's promise: objects become maps (so key order is lost), integers that fit
// int64 stay integers, larger ones become doubles, doubles stay doubles.
bool equivalent(const Json& original, const Json& converted) {
    if (original.is_number_unsigned() &&
        original.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))
        return converted.is_number_float() &&
               converted.get<double>() == double(original.get<std::uint64_t>());
    if (original.is_number_integer())
        return converted.is_number_integer() && converted == original;
    if (original.is_number_float()) {
        if (!converted.is_number_float())
            return false;
        const double x = original.get<double>(), y = converted.get<double>();
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    if (original.is_object()) {
        if (!converted.is_object() || converted.size() != original.size())
            return false;
        for (auto it = original.begin(); it != original.end(); ++it) {
            const auto jt = converted.find(it.key());
            if (jt == converted.end() || !equivalent(it.value(), *jt))
                return false;
        }
        return true;
    }
    if (original.is_array()) {
        if (!converted.is_array() || converted.size() != original.size())
            return false;
        for (std::size_t i = 0; i < original.size(); ++i)
            if (!equivalent(original[i], converted[i]))
                return false;
        return true;
    }
    return original == converted && original.type() == converted.type();
}

std::string wrapped(const std::string& text, int levels) {
    return std::string(std::size_t(levels), '[') + text + std::string(std::size_t(levels), ']');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parseJson(text);
    if (!parsed)
        return 0;
    const int depth = jsonDepth(*parsed);
    FUZZ_CHECK(depth <= kMaxJsonDepth);

    const std::string dumped = dumpJson(*parsed);
    const auto again = parseJson(dumped);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *parsed);
    FUZZ_CHECK(dumpJson(*again) == dumped);

    const QVariant variant = jsonToVariant(*parsed);
    FUZZ_CHECK(equivalent(*parsed, variantToJson(variant)));

    // Nest it further: up to the limit it is admitted, one level beyond it is not.
    FUZZ_CHECK(parseJson(wrapped(dumped, kMaxJsonDepth - depth)).has_value());
    FUZZ_CHECK(!parseJson(wrapped(dumped, kMaxJsonDepth - depth + 1)).has_value());
    return 0;
}
