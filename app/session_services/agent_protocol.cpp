/*
 * Checks JSON action envelopes, hashes actions, builds receipts and lowers accepted actions to
 * plain input messages. parseActionEnvelope tests the outer fields and hands the nested action to
 * parseAgentAction, which rebuilds it from checked fields with defaults filled in;
 * lowerAgentAction relies on that shape. The parsers report failure by throwing
 * AgentProtocolError, while the small validators answer false or nullopt. Digests are taken over
 * canonicalJson, so key order in the input does not change them. agentReceipt works from a parsed
 * envelope or, when there is none, from the raw JSON, so a refused request can be answered too. No
 * mutable state is shared: results depend on the arguments alone.
 */
#include "app/session_services/agent_protocol.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace kelvo::app {

namespace {

// Counted in UTF-16 units, not bytes or characters: a character above U+FFFF takes two, so 256 of
// them fill the limit.
constexpr qint64 kMaxTextUnits = 512;
constexpr qint64 kMaxLeaseToken = 4096;
constexpr qint64 kMinLeaseToken = 20;
// Longest span from issuedAt to deadlineAt, itself still accepted.
constexpr qint64 kMaxDeadlineMs = 30'000;

// Being noreturn lets button and parseAgentAction end in a refusal without a return value after
// it.
[[noreturn]] void refuse(const QString& message) {
    throw AgentProtocolError(message);
}

// Takes the length from the view, so a NUL inside the text does not end it.
QString q(std::string_view s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// Decodes UTF-8 into code points; a byte that starts no valid sequence gives 0xFFFFFFFF, and
// the three-byte form of a surrogate (which a careless writer may produce) gives the surrogate.
template <typename F>
void forEachCodePoint(const std::string& s, F&& f) {
    // Read as unsigned bytes, because plain char may be signed and bytes from 0x80 up would then
    // compare as negative.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const unsigned c = p[i];
        int len = 0;
        char32_t cp = 0;
        // The high bits of the first byte give the length and its low bits start the value. A
        // continuation byte (0x80 to 0xBF) or one from 0xF8 up matches no branch, so len stays 0
        // and the sequence fails below.
        if (c < 0x80) {
            len = 1;
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        }
        // The length is tested before any following byte is read, so a sequence cut off by the end
        // of the string is not read past it: a final E2 82 gives two errors, one per byte.
        bool ok = len > 0 && i + size_t(len) <= n;
        for (int k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Refuses values written in more bytes than they need, and those above U+10FFFF. C0 80
        // would decode to 0 with len 2 and fails here. This gives each accepted value exactly one
        // length, which writeString depends on.
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
                   (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
            ok = false;
        // Steps over one byte only, so a good character right after a broken lead byte is kept: C3
        // 41 gives the error value and then 'A'.
        if (!ok) {
            f(char32_t(0xFFFFFFFF));
            i += 1;
            continue;
        }
        f(cp);
        i += size_t(len);
    }
}

// An undecodable byte counts as one unit, matching the single U+FFFD that utf16 writes for it.
qint64 utf16Units(const std::string& s) {
    qint64 units = 0;
    forEachCodePoint(s, [&](char32_t cp) { units += (cp >= 0x10000 && cp != 0xFFFFFFFF) ? 2 : 1; });
    return units;
}

std::u16string utf16(const std::string& s) {
    std::u16string out;
    forEachCodePoint(s, [&](char32_t cp) {
        if (cp == 0xFFFFFFFF)
            out.push_back(u'\xFFFD');
        else if (cp >= 0x10000) {
            // Splits into a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D
            // give D83D and whose lower ten bits 0x200 give DE00.
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else
            out.push_back(char16_t(cp));
    });
    return out;
}

bool isAgentIdChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == ':' || c == '-';
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Accepts 64 lower-case hex digits, the form sha256Hex writes; unlike isHex, upper case is
// refused.
bool isDigest(const Json& v) {
    if (!v.is_string())
        return false;
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() != 64)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Both ends count, so exactly 0 and exactly 1 are accepted, as integers or as floating-point
// numbers.
std::optional<double> fraction(const Json& v) {
    if (!v.is_number())
        return std::nullopt;
    const double d = v.get<double>();
    if (!std::isfinite(d) || d < 0 || d > 1)
        return std::nullopt;
    return d;
}

// An absent key gives a shared null value, so callers handle absent and null with the same type
// check. The result otherwise refers into the object, which must outlive it.
const Json& field(const Json& object, const char* key) {
    static const Json missing;
    const auto it = object.find(key);
    return it == object.end() ? missing : *it;
}

// Refuses unknown fields instead of ignoring them, so a misspelt optional field cannot silently
// fall back to its default.
void onlyKeys(const Json& object, std::initializer_list<std::string_view> allowed,
              const QString& owner) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool known = false;
        for (auto a : allowed)
            known = known || it.key() == a;
        if (!known)
            refuse(owner + QStringLiteral(" has an unknown field ") + q(it.key()));
    }
}

Json point(const Json& action, const char* key) {
    const QString name = QString::fromLatin1(key);
    const Json& v = field(action, key);
    if (!v.is_object())
        refuse(name + QStringLiteral(" is not an object"));
    onlyKeys(v, {"x", "y"}, name);
    for (const char* axis : {"x", "y"})
        if (!fraction(field(v, axis)))
            refuse(name + QLatin1Char('.') + QString::fromLatin1(axis) +
                   QStringLiteral(" is not a fraction of the display"));
    // Reading by operator[] on a const object needs the key to exist, which the axis checks above
    // have established. The numbers are copied as they came, not converted to double.
    return Json{{"x", v["x"]}, {"y", v["y"]}};
}

// The default applies only when the field is absent; an explicit null is present and is refused.
std::string button(const Json& action) {
    if (!action.contains("button"))
        return "left";
    const Json& v = action["button"];
    if (v == "left" || v == "right" || v == "middle")
        return v.get<std::string>();
    refuse(QStringLiteral("Not a button"));
}

// Keeps the order given, since lowerAgentAction presses in that order and releases in reverse.
// Four is also the number of distinct modifiers, so the size limit turns away no list without
// repeats.
Json modifiers(const Json& action) {
    if (!action.contains("modifiers"))
        return Json::array();
    const Json& v = action["modifiers"];
    if (!v.is_array() || v.size() > 4)
        refuse(QStringLiteral("Not a modifier list"));
    Json out = Json::array();
    for (const Json& m : v) {
        if (!(m == "ctrl" || m == "shift" || m == "alt" || m == "meta"))
            refuse(QStringLiteral("Not a modifier"));
        // A repeated modifier would make lowerAgentAction press and release the same key twice.
        for (const Json& seen : out)
            if (seen == m)
                refuse(QStringLiteral("Repeated modifier"));
        out.push_back(m);
    }
    return out;
}

// Both bounds are inclusive. The fallback serves an absent key only and is not range-checked; a
// null or fractional value is refused even where a fallback exists.
qint64 rangedInt(const Json& action, const char* key, qint64 low, qint64 high,
                 std::optional<qint64> fallback = std::nullopt) {
    if (!action.contains(key) && fallback)
        return *fallback;
    const auto n = agentInteger(field(action, key));
    if (!n || *n < low || *n > high)
        refuse(QString::fromLatin1(key) + QStringLiteral(" is out of range"));
    return *n;
}

std::string hostKey(const Json& action) {
    const Json& v = field(action, "key");
    if (!isHostKey(v))
        refuse(QStringLiteral("Not a key the host accepts"));
    return v.get<std::string>();
}

// Writes the high four bits first, so byte 0xAF becomes "af".
std::string hexOf(const unsigned char* bytes, size_t n) {
    static const char* kHex = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 15]);
    }
    return out;
}

QString sha256Hex(const std::string& bytes) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
    return QString::fromLatin1(hexOf(md, sizeof md));
}

// HMAC reports the written size in len, 32 bytes for SHA-256, while the buffer has room for the
// largest digest. The result has the same 64-digit shape as sha256Hex.
QString hmacHex(const std::string& bytes, const QByteArray& key) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.constData(), int(key.size()),
         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md, &len);
    return QString::fromLatin1(hexOf(md, len));
}

// Escapes only what JSON requires, plus lone surrogates: quote, backslash and control characters
// below 0x20. A slash or non-ASCII text is copied byte for byte. The output must stay stable,
// since digests are taken over it.
void writeString(std::string& out, const std::string& s) {
    static const char* kHex = "0123456789abcdef";
    auto escaped = [&](unsigned v) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out.push_back(kHex[(v >> shift) & 15]);
    };
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    // Follows the decoder's position in the source bytes, as the callback receives values without
    // offsets. Every path must advance it by exactly what forEachCodePoint consumed, or later
    // characters would be copied from the wrong place.
    size_t i = 0;
    forEachCodePoint(s, [&](char32_t cp) {
        if (cp == 0xFFFFFFFF) {  // a stray byte: the replacement character, as the writer does
            out += "\xEF\xBF\xBD";
            i += 1;
            return;
        }
        // The byte length can be worked out from the value because the decoder refuses
        // longer-than-needed forms.
        const size_t len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (cp < 0x20 || (cp >= 0xD800 && cp <= 0xDFFF))
                escaped(unsigned(cp));
            else
                out.append(reinterpret_cast<const char*>(p + i), len);
        }
        i += len;
    });
    out.push_back('"');
}

// The outermost value has depth 0. Anything nested deeper than kMaxJsonDepth is written as null,
// which bounds the recursion.
void writeCanonical(std::string& out, const Json& v, int depth) {
    if (depth > kMaxJsonDepth) {
        out += "null";
        return;
    }
    switch (v.type()) {
    case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const Json& e : v) {
            if (!first)
                out.push_back(',');
            first = false;
            writeCanonical(out, e, depth + 1);
        }
        out.push_back(']');
        return;
    }
    case Json::value_t::object: {
        // Keys are ordered by UTF-16 units, which is not the byte order of UTF-8. U+1F600 begins
        // with unit D83D and so sorts before U+FB01, though its UTF-8 bytes sort after. The list
        // holds iterators into the object, so values are not copied.
        std::vector<std::pair<std::u16string, Json::const_iterator>> keys;
        keys.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it)
            keys.emplace_back(utf16(it.key()), it);
        std::sort(keys.begin(), keys.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        out.push_back('{');
        bool first = true;
        for (const auto& [unused, it] : keys) {
            if (!first)
                out.push_back(',');
            first = false;
            writeString(out, it.key());
            out.push_back(':');
            writeCanonical(out, it.value(), depth + 1);
        }
        out.push_back('}');
        return;
    }
    case Json::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        return;
    // Kept apart from the signed case so that values above the signed 64-bit maximum are not
    // written as negative numbers.
    case Json::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        return;
    // A whole number sent as 1.0 is written as 1, the same text as the integer 1, so both
    // spellings give one digest.
    case Json::value_t::number_float:
        out += jsNumber(v.get<double>());
        return;
    case Json::value_t::string:
        writeString(out, v.get_ref<const std::string&>());
        return;
    case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
    // Covers null itself and the kinds that have no JSON text, such as binary.
    default:
        out += "null";
        return;
    }
}

// Days since 1970-01-01 of a proleptic Gregorian date; fields out of range carry over, so
// writing the result back shows whether the date existed.
qint64 daysFromCivil(qint64 y, qint64 m, qint64 d) {
    // Moves surplus months into the year: month 13 of 2023 becomes January 2024.
    y += (m - 1) / 12;
    m = (m - 1) % 12 + 1;
    // Years are counted from March, which puts the leap day last; January and February therefore
    // belong to the year before.
    y -= m <= 2;
    // The Gregorian calendar repeats every 400 years, or 146097 days. Subtracting 399 from
    // negative years makes the division round down instead of towards zero.
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const qint64 yoe = y - era * 400;
    // With March as month 0, (153 * month + 2) / 5 gives the days before that month: 31 for April,
    // 61 for May. The day is added unchecked, so 30 February runs on into March.
    const qint64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const qint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Shifts the origin from 0000-03-01 to 1970-01-01. For 1970-01-01 itself the era is 4 and the
    // day of era 135080; 4 * 146097 + 135080 is 719468, so the result is 0.
    return era * 146097 + doe - 719468;
}

void civilFromDays(qint64 z, qint64& y, int& m, int& d) {
    z += 719468;
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const qint64 doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. On the last day of an era, 146096, this
    // gives 146096 - 100 + 4 - 1 = 145999 and year 399; without the last term it would be 146000
    // and year 400, one too many.
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const qint64 mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y += m <= 2;
}

// Rounds down where C++ division rounds towards zero, which matters for times before 1970: -1 ms
// lies on day -1, at 23:59:59.999, not on day 0.
qint64 floorDiv(qint64 a, qint64 b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Writes milliseconds too. The first 19 characters run to the seconds for years of four digits,
// and parseInstant compares just those.
std::string isoSeconds(qint64 msSinceEpoch) {
    const qint64 days = floorDiv(msSinceEpoch, 86'400'000);
    const qint64 inDay = msSinceEpoch - days * 86'400'000;
    qint64 y = 0;
    int m = 0, d = 0;
    civilFromDays(days, y, m, d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ", static_cast<long long>(y),
                  m, d, int(inDay / 3'600'000), int(inDay / 60'000 % 60), int(inDay / 1000 % 60),
                  int(inDay % 1000));
    return buf;
}

// Returns a copy and accepts a raw value of any type, since a refused envelope need not even be an
// object.
Json rawField(const Json& raw, const char* key) {
    if (!raw.is_object())
        return Json();
    return field(raw, key);
}

// The first candidate that is set and valid wins; if there is none, the result is kNilUuid, so a
// bad id never reaches the receipt.
Json uuidOr(std::initializer_list<std::optional<QString>> candidates) {
    for (const auto& c : candidates)
        if (c && validUuid(Json(toStd(*c))))
            return Json(toStd(*c));
    return Json(kNilUuid);
}

QString cutUnits(const QString& s, qsizetype units) {
    return s.size() > units ? s.left(units) : s;
}

}  // namespace

// Accepts whole numbers in either JSON form, so 3 and 3.0 both give 3 while 3.5 gives nothing. An
// unsigned value above INT64_MAX is turned away, as it would otherwise come out negative.
std::optional<qint64> agentInteger(const Json& v) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
            return std::nullopt;
        return v.get<std::int64_t>();
    }
    if (!v.is_number_float())
        return std::nullopt;
    const double d = v.get<double>();
    // 2^63 itself does not fit; every double below it in magnitude with no fraction does.
    if (!std::isfinite(d) || std::trunc(d) != d || d >= 9223372036854775808.0 ||
        d < -9223372036854775808.0)
        return std::nullopt;
    // The cast is defined only for values within range, so the tests above must come first.
    return static_cast<qint64>(d);
}

bool validUuid(const Json& value) {
    if (!value.is_string())
        return false;
    const auto& s = value.get_ref<const std::string&>();
    // These two are accepted by name because their version digits, 0 and f, would fail the checks
    // below.
    if (s == "00000000-0000-0000-0000-000000000000" || s == "ffffffff-ffff-ffff-ffff-ffffffffffff")
        return true;
    if (s.size() != 36)
        return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !isHex(s[i]))
            return false;
    }
    // Index 14 is the first digit of the third group, the version; index 19 is the first of the
    // fourth, whose top bits mark the variant.
    const char version = s[14];
    const char variant = s[19];
    return version >= '1' && version <= '8' &&
           std::string_view("89abAB").find(variant) != std::string_view::npos;
}

// Size is in bytes, which here equals characters because only ASCII letters, digits and four
// punctuation marks pass. An empty id is refused.
bool validAgentId(const Json& value) {
    if (!value.is_string())
        return false;
    const auto& s = value.get_ref<const std::string&>();
    if (s.empty() || s.size() > 128)
        return false;
    for (char c : s)
        if (!isAgentIdChar(c))
            return false;
    return true;
}

// Refuses broken UTF-8, lone surrogates and control characters, which include tab, newline and the
// range 0x7F to 0x9F. Spaces pass, so a text of spaces alone is valid.
bool validAgentText(const Json& value) {
    if (!value.is_string())
        return false;
    const auto& s = value.get_ref<const std::string&>();
    bool printable = true;
    forEachCodePoint(s, [&](char32_t cp) {
        if (cp == 0xFFFFFFFF || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            printable = false;
    });
    const qint64 units = utf16Units(s);
    return printable && units >= 1 && units <= kMaxTextUnits;
}

bool isHostKey(const Json& value) {
    if (!value.is_string())
        return false;
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() == 4 && s.compare(0, 3, "Key") == 0 && s[3] >= 'A' && s[3] <= 'Z')
        return true;
    if (s.size() == 6 && s.compare(0, 5, "Digit") == 0 && s[5] >= '0' && s[5] <= '9')
        return true;
    // Accepts F1 to F12. The test of s[1] turns away "F01", which from_chars would read as 1, and
    // the test of end turns away trailing letters, as in "F1x".
    if (s.size() >= 2 && s.size() <= 3 && s[0] == 'F') {
        int n = 0;
        const auto [end, ec] = std::from_chars(s.data() + 1, s.data() + s.size(), n);
        if (ec == std::errc() && end == s.data() + s.size() && s[1] != '0' && n >= 1 && n <= 12)
            return true;
    }
    static const std::array<std::string_view, 33> kNamed = {
        "Enter",       "Escape",      "Backspace",    "Tab",        "Space",     "ArrowUp",
        "ArrowDown",   "ArrowLeft",   "ArrowRight",   "Delete",     "Home",      "End",
        "PageUp",      "PageDown",    "ControlLeft",  "ControlRight", "ShiftLeft", "ShiftRight",
        "AltLeft",     "AltRight",    "MetaLeft",     "MetaRight",  "Minus",     "Equal",
        "BracketLeft", "BracketRight", "Backslash",   "Semicolon",  "Quote",     "Comma",
        "Period",      "Slash",       "Backquote"};
    for (auto k : kNamed)
        if (s == k)
            return true;
    return false;
}

// Accepts only YYYY-MM-DDTHH:MM:SS, an optional fraction of one to six digits, and a closing Z; an
// offset such as +00:00 is refused.
std::optional<qint64> parseInstant(const Json& value) {
    if (!value.is_string())
        return std::nullopt;
    const auto& s = value.get_ref<const std::string&>();
    auto digits = [&](size_t at, size_t count) -> std::optional<qint64> {
        if (at + count > s.size())
            return std::nullopt;
        qint64 n = 0;
        for (size_t i = at; i < at + count; ++i) {
            if (s[i] < '0' || s[i] > '9')
                return std::nullopt;
            n = n * 10 + (s[i] - '0');
        }
        return n;
    };
    // The size test must stay first, since the fixed positions after it are read without further
    // checks.
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
        s[16] != ':' || s.back() != 'Z')
        return std::nullopt;
    const auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2),
               mi = digits(14, 2), se = digits(17, 2);
    if (!y || !mo || !d || !h || !mi || !se)
        return std::nullopt;
    qint64 millis = 0;
    if (s.size() != 20) {
        // The size is at least 21 here, so the subtraction cannot wrap; exactly 21 means a dot
        // with no digits or a stray character, and is refused.
        const size_t fracDigits = s.size() - 21;
        if (s[19] != '.' || fracDigits < 1 || fracDigits > 6 || !digits(20, fracDigits))
            return std::nullopt;
        // Pads a short fraction and cuts a long one without rounding: .5 gives 500 and .123456
        // gives 123.
        for (size_t i = 0; i < 3; ++i)
            millis = millis * 10 + (i < fracDigits ? s[20 + i] - '0' : 0);
    }
    if (*mo < 1)
        return std::nullopt;  // month 0 would borrow from the year below
    const qint64 ms =
        ((daysFromCivil(*y, *mo, *d) * 24 + *h) * 60 + *mi) * 60'000 + *se * 1000 + millis;
    // Carried-over fields show up as different text: 2023-02-30 comes back as 2023-03-02 and is
    // refused, as are hour 24 and second 60. The fraction is left out because its digits may be
    // fewer or more than three.
    if (isoSeconds(ms).compare(0, 19, s, 0, 19) != 0)
        return std::nullopt;
    return ms;
}

QString agentInstant(qint64 msSinceEpoch) {
    return QString::fromLatin1(isoSeconds(msSinceEpoch));
}

// Follows JavaScript's way of writing numbers, with null for NaN and infinities as in
// JSON.stringify. The test against 0 also matches -0, which is written without its sign.
std::string jsNumber(double value) {
    if (!std::isfinite(value))
        return "null";
    if (value == 0)
        return "0";
    std::string out;
    if (value < 0) {
        out.push_back('-');
        value = -value;
    }
    // Shortest round-tripping digits in scientific form: d[.ddd]e±x.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, size_t(res.ptr - buf));
    const size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.')
            digits.push_back(c);
    // std::stoi accepts the sign and leading zero that to_chars writes, so "+03" gives 3 and "-07"
    // gives -7.
    const int exp10 = std::stoi(std::string(sci.substr(e + 1)));
    // k is the number of digits and n the place of the decimal point counted from the first digit.
    // 12.5 has digits 125, k = 3 and n = 2.
    const int k = int(digits.size());
    const int n = exp10 + 1;
    // Whole numbers up to 21 digits are padded with zeros: 1500 has digits 15 and n = 4, so two
    // zeros follow.
    if (k <= n && n <= 21) {
        out += digits;
        out.append(size_t(n - k), '0');
    } else if (0 < n && n <= 21) {
        // The point falls inside the digits: 125 with n = 2 gives 12.5.
        out += digits.substr(0, size_t(n));
        out.push_back('.');
        out += digits.substr(size_t(n));
    } else if (-6 < n && n <= 0) {
        // Small values keep plain notation down to 0.000001: 0.001 has n = -2, so two zeros stand
        // between the point and the 1.
        out += "0.";
        out.append(size_t(-n), '0');
        out += digits;
    } else {
        // Everything larger or smaller takes an exponent with a sign and no leading zero: 1e21 has
        // n = 22 and gives 1e+21, and 0.0000001 has n = -6 and gives 1e-7.
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out.push_back(n - 1 >= 0 ? '+' : '-');
        out += std::to_string(std::abs(n - 1));
    }
    return out;
}

std::string canonicalJson(const Json& value) {
    std::string out;
    writeCanonical(out, value, 0);
    return out;
}

// Uses the plain hash for every action type, so for type_text it differs from
// receiptArgumentDigest.
QString argumentDigest(const Json& action) {
    return sha256Hex(canonicalJson(action));
}

// Also answers for raw, unparsed actions, because agentReceipt passes those on when there is no
// envelope.
bool actionCarriesSecret(const Json& action) {
    return action.is_object() && field(action, "type") == "type_text";
}

// Typed text is hashed with the key, since a plain hash of a short text could be matched by
// hashing guesses. The same key is needed to compute the digest again.
QString receiptArgumentDigest(const Json& action, const QByteArray& key) {
    const std::string text = canonicalJson(action);
    return actionCarriesSecret(action) ? hmacHex(text, key) : sha256Hex(text);
}

// Each branch refuses unknown fields first and then builds a new object. Since defaults are
// written out, a click with only a point and one that spells out left, 1 and an empty modifier
// list yield the same action and so the same digest.
Json parseAgentAction(const Json& value) {
    if (!value.is_object())
        refuse(QStringLiteral("The action is not an object"));
    const Json& type = field(value, "type");
    // A type that is absent or not a string becomes the empty text, matches no branch and is
    // refused at the end.
    const std::string t = type.is_string() ? type.get<std::string>() : std::string();
    const QString owner = q(t);
    if (t == "click") {
        onlyKeys(value, {"type", "at", "button", "count", "modifiers"}, owner);
        Json at = point(value, "at");
        const std::string b = button(value);
        const qint64 count = rangedInt(value, "count", 1, 3, 1);
        return Json{{"type", t}, {"at", at}, {"button", b}, {"count", count},
                    {"modifiers", modifiers(value)}};
    }
    if (t == "hover") {
        onlyKeys(value, {"type", "at"}, owner);
        return Json{{"type", t}, {"at", point(value, "at")}};
    }
    if (t == "drag") {
        onlyKeys(value, {"type", "from", "to", "button", "durationMs", "modifiers"}, owner);
        Json from = point(value, "from");
        Json to = point(value, "to");
        const std::string b = button(value);
        // No fallback is given, so a drag without durationMs is refused, unlike a click without
        // count.
        const qint64 duration = rangedInt(value, "durationMs", 50, 3000);
        return Json{{"type", t},      {"from", from},           {"to", to},
                    {"button", b},    {"durationMs", duration}, {"modifiers", modifiers(value)}};
    }
    if (t == "scroll") {
        onlyKeys(value, {"type", "at", "delta"}, owner);
        // Zero has a message of its own; an absent or fractional delta falls through to the range
        // message. The result carries the converted integer, so 120.0 is stored as 120.
        const auto delta = agentInteger(field(value, "delta"));
        if (delta && *delta == 0)
            refuse(QStringLiteral("Zero scroll"));
        if (!delta || *delta < -1200 || *delta > 1200)
            refuse(QStringLiteral("delta is out of range"));
        return Json{{"type", t}, {"at", point(value, "at")}, {"delta", *delta}};
    }
    if (t == "type_text") {
        onlyKeys(value, {"type", "text"}, owner);
        if (!validAgentText(field(value, "text")))
            refuse(QStringLiteral("1 to 512 printable characters"));
        return Json{{"type", t}, {"text", value["text"]}};
    }
    if (t == "keypress") {
        onlyKeys(value, {"type", "key", "modifiers"}, owner);
        const std::string key = hostKey(value);
        return Json{{"type", t}, {"key", key}, {"modifiers", modifiers(value)}};
    }
    // Neither type takes modifiers, so a modifiers field is refused here as unknown.
    if (t == "key_down" || t == "key_up") {
        onlyKeys(value, {"type", "key"}, owner);
        return Json{{"type", t}, {"key", hostKey(value)}};
    }
    refuse(QStringLiteral("Not an action type"));
}

// Checks run in a fixed order and the first failure throws, so the message names one problem and a
// partly filled envelope never reaches the caller. Each operator[] read below comes after a check
// that the field exists with the right type.
ActionEnvelope parseActionEnvelope(const Json& value) {
    if (!value.is_object())
        refuse(QStringLiteral("The envelope is not an object"));
    onlyKeys(value,
             {"protocol", "sessionId", "deviceId", "leaseToken", "leaseEpoch", "policyVersion",
              "observation", "issuedAt", "deadlineAt", "actionId", "idempotencyKey", "jobId",
              "approvalRef", "action"},
             QStringLiteral("The envelope"));
    ActionEnvelope env;
    if (field(value, "protocol") != kAgentActionProtocol)
        refuse(QStringLiteral("Wrong protocol"));
    if (!validUuid(field(value, "sessionId")))
        refuse(QStringLiteral("sessionId is not a UUID"));
    env.sessionId = q(value["sessionId"].get_ref<const std::string&>());
    if (!validUuid(field(value, "deviceId")))
        refuse(QStringLiteral("deviceId is not a UUID"));
    env.deviceId = q(value["deviceId"].get_ref<const std::string&>());
    const Json& token = field(value, "leaseToken");
    // The type is tested before get, which would throw a different exception on a value that is
    // not a string.
    const qint64 tokenUnits = token.is_string() ? utf16Units(token.get<std::string>()) : 0;
    if (!token.is_string() || tokenUnits < kMinLeaseToken || tokenUnits > kMaxLeaseToken)
        refuse(QStringLiteral("leaseToken is not a lease"));
    env.leaseToken = q(token.get_ref<const std::string&>());
    const auto epoch = agentInteger(field(value, "leaseEpoch"));
    if (!epoch || *epoch < 1)
        refuse(QStringLiteral("leaseEpoch is out of range"));
    env.leaseEpoch = *epoch;
    const auto policy = agentInteger(field(value, "policyVersion"));
    if (!policy || *policy < 1)
        refuse(QStringLiteral("policyVersion is out of range"));
    env.policyVersion = *policy;
    const Json& obs = field(value, "observation");
    if (!obs.is_object())
        refuse(QStringLiteral("observation is not an object"));
    onlyKeys(obs, {"observationId", "displayIndex", "layoutRevision", "frameDigest"},
             QStringLiteral("observation"));
    // The range 0 to 15 means the later cast to int cannot lose anything.
    const auto display = agentInteger(field(obs, "displayIndex"));
    if (!display || *display < 0 || *display > 15)
        refuse(QStringLiteral("displayIndex is out of range"));
    env.observation.displayIndex = int(*display);
    const auto layout = agentInteger(field(obs, "layoutRevision"));
    if (!layout || *layout < 0)
        refuse(QStringLiteral("layoutRevision is out of range"));
    env.observation.layoutRevision = *layout;
    if (!isDigest(field(obs, "frameDigest")))
        refuse(QStringLiteral("frameDigest is not a digest"));
    const auto issued = parseInstant(field(value, "issuedAt"));
    const auto deadline = parseInstant(field(value, "deadlineAt"));
    if (!issued || !deadline)
        refuse(QStringLiteral("Not a real time"));
    // Equal times are refused and a span of exactly 30 seconds passes. Both times come from the
    // envelope, already cut to milliseconds, and neither is compared with the clock here.
    if (*deadline - *issued < 1 || *deadline - *issued > kMaxDeadlineMs)
        refuse(QStringLiteral("The deadline must be after issue and at most 30 seconds later"));
    env.deadlineAt = *deadline;
    for (const char* key : {"actionId", "idempotencyKey"})
        if (!validAgentId(field(value, key)))
            refuse(QString::fromLatin1(key) + QStringLiteral(" is not an id"));
    env.actionId = q(value["actionId"].get_ref<const std::string&>());
    env.idempotencyKey = q(value["idempotencyKey"].get_ref<const std::string&>());
    // These two may be left out, but once present they must be valid ids; an explicit null is
    // refused.
    for (const char* key : {"jobId", "approvalRef"})
        if (value.contains(key) && !validAgentId(value[key]))
            refuse(QString::fromLatin1(key) + QStringLiteral(" is not an id"));
    if (value.contains("jobId"))
        env.jobId = q(value["jobId"].get_ref<const std::string&>());
    if (!validAgentId(field(obs, "observationId")))
        refuse(QStringLiteral("observationId is not an id"));
    env.observation.observationId = q(obs["observationId"].get_ref<const std::string&>());
    // An absent action arrives as null and is refused there as not an object.
    env.action = parseAgentAction(field(value, "action"));
    return env;
}

// A null envelope pointer means there is no parsed envelope. Fields are then taken one by one from
// the raw JSON where they pass the same validators, and placeholders such as "invalid" fill the
// rest.
Json agentReceipt(const ReceiptInputs& in) {
    const ActionEnvelope* env = in.envelope;
    const Json& raw = in.rawEnvelope;
    auto idOr = [&](const char* key, const Json& fallback) -> Json {
        const Json v = rawField(raw, key);
        return validAgentId(v) ? v : fallback;
    };
    // Missing, fractional and small values all become 1, the lowest number parseActionEnvelope
    // accepts.
    auto intOr = [&](const char* key) -> qint64 {
        const auto n = agentInteger(rawField(raw, key));
        return n ? std::max<qint64>(*n, 1) : 1;
    };
    const Json actionId = env ? Json(toStd(env->actionId)) : idOr("actionId", "invalid");
    const Json idempotencyKey =
        env ? Json(toStd(env->idempotencyKey)) : idOr("idempotencyKey", "invalid");
    // Without an envelope the host's own id goes before the one in the raw request, which is used
    // only if the host's is not a valid UUID.
    Json deviceId;
    if (env)
        deviceId = toStd(env->deviceId);
    else if (validUuid(Json(toStd(in.hostDeviceId))))
        deviceId = toStd(in.hostDeviceId);
    else if (validUuid(rawField(raw, "deviceId")))
        deviceId = rawField(raw, "deviceId");
    else
        deviceId = kNilUuid;
    // Stays null when a parsed envelope has no job; the raw request is consulted only when there
    // is no envelope.
    Json jobId;
    if (env && env->jobId)
        jobId = toStd(*env->jobId);
    else if (!env)
        jobId = idOr("jobId", Json());
    // A raw action is hashed as sent, without filled-in defaults. If there is no action object
    // this stays null, and the digest is that of the text "null".
    Json digestOf;
    if (env)
        digestOf = env->action;
    else if (rawField(raw, "action").is_object())
        digestOf = rawField(raw, "action");
    Json preObservation;
    if (env)
        preObservation = toStd(env->observation.observationId);
    else {
        const Json obs = rawField(raw, "observation");
        preObservation = obs.is_object() && validAgentId(field(obs, "observationId"))
                             ? obs["observationId"]
                             : Json("invalid");
    }
    // An action with an unknown outcome may have taken effect, and repeating it could do it twice,
    // so the receipt marks it as not retryable whatever the caller passed.
    const bool unknown = in.status == QLatin1String("unknown");
    Json receipt;
    receipt["protocol"] = kAgentActionProtocol;
    receipt["actionId"] = actionId;
    receipt["idempotencyKey"] = idempotencyKey;
    receipt["sessionId"] = uuidOr({in.sessionId});
    receipt["deviceId"] = deviceId;
    receipt["jobId"] = jobId;
    receipt["principal"] = uuidOr({in.principal});
    receipt["delegator"] = uuidOr({in.delegator});
    receipt["hostBuild"] = "0.2.4+25";
    receipt["leaseEpoch"] = env ? env->leaseEpoch : intOr("leaseEpoch");
    receipt["policyVersion"] = env ? env->policyVersion : intOr("policyVersion");
    receipt["argumentDigest"] = toStd(receiptArgumentDigest(digestOf, in.receiptKey));
    receipt["preObservationId"] = preObservation;
    receipt["postObservationId"] = nullptr;
    receipt["executionStatus"] = toStd(in.status);
    receipt["verificationStatus"] = "not_requested";
    receipt["acceptedAt"] = toStd(agentInstant(in.acceptedAt));
    // A time passed with any status other than "applied" is dropped, so the field is set only for
    // applied actions.
    receipt["appliedAt"] = in.appliedAt && in.status == QLatin1String("applied")
                               ? Json(toStd(agentInstant(*in.appliedAt)))
                               : Json();
    receipt["hostMonotonicMs"] = std::max<qint64>(in.hostMonotonicMs, 0);
    receipt["nativeErrorCode"] = in.code ? Json(toStd(cutUnits(*in.code, 128))) : Json();
    receipt["retryable"] = in.retryable && !unknown;
    receipt["correlationId"] = actionId;
    receipt["safeMessage"] = toStd(cutUnits(in.message, 500));
    return receipt;
}

// Gives one move per 16 ms, rounded to the nearest: 50 ms gives 3 and 3000 ms gives 188. The
// minimum of 1 means a drag has at least the move that reaches its end point.
int dragSteps(qint64 durationMs) {
    const long steps = std::lround(double(durationMs) / 16.0);
    return int(std::max<long>(steps, 1));
}

// Expects the result of parseAgentAction: fields such as at and button are read without checks.
// The messages come back in the order they must be sent and carry no timing; a drag's duration
// only sets how many moves it has.
std::vector<Json> lowerAgentAction(const Json& action) {
    const std::string type =
        action.is_object() && field(action, "type").is_string() ? action["type"].get<std::string>()
                                                                 : std::string();
    auto pointer = [](const Json& at, const char* phase, int button) {
        return Json{{"type", "input"}, {"action", "pointer"}, {"x", at["x"]},
                    {"y", at["y"]},    {"phase", phase},      {"button", button}};
    };
    auto key = [](const std::string& code, bool down) {
        return Json{{"type", "input"}, {"action", "key"}, {"key", code}, {"down", down}};
    };
    auto buttonNumber = [](const Json& b) { return b == "right" ? 1 : b == "middle" ? 2 : 0; };
    // Modifiers are pressed as the left-hand keys; whatever is not one of the first three counts
    // as meta.
    auto modifierKey = [](const Json& m) -> std::string {
        if (m == "ctrl")
            return "ControlLeft";
        if (m == "shift")
            return "ShiftLeft";
        if (m == "alt")
            return "AltLeft";
        return "MetaLeft";
    };
    std::vector<Json> out;
    if (type == "hover") {
        out.push_back(pointer(action["at"], "move", 0));
        return out;
    }
    // The scroll message has no position, so the pointer must be moved to the point first.
    if (type == "scroll") {
        out.push_back(pointer(action["at"], "move", 0));
        out.push_back(Json{{"type", "input"}, {"action", "scroll"}, {"delta", action["delta"]}});
        return out;
    }
    if (type == "type_text") {
        out.push_back(Json{{"type", "input"}, {"action", "text"}, {"text", action["text"]}});
        return out;
    }
    // Gives a single message, so key_down has no release after it, whereas keypress below sends
    // both.
    if (type == "key_down" || type == "key_up") {
        out.push_back(key(action["key"].get<std::string>(), type == "key_down"));
        return out;
    }
    // Collected apart from out so that the modifier presses can go before it and their releases
    // after it.
    std::vector<Json> body;
    if (type == "click") {
        const Json& at = action["at"];
        const int b = buttonNumber(action["button"]);
        body.push_back(pointer(at, "move", 0));
        const qint64 count = agentInteger(action["count"]).value_or(1);
        // One move serves all the clicks: a count of 2 gives move, down, up, down, up.
        for (qint64 i = 0; i < count; ++i) {
            body.push_back(pointer(at, "down", b));
            body.push_back(pointer(at, "up", b));
        }
    } else if (type == "drag") {
        const Json& from = action["from"];
        const Json& to = action["to"];
        const int b = buttonNumber(action["button"]);
        const int steps = dragSteps(agentInteger(action["durationMs"]).value_or(50));
        body.push_back(pointer(from, "move", 0));
        body.push_back(pointer(from, "down", b));
        const double fx = from["x"].get<double>(), fy = from["y"].get<double>();
        const double tx = to["x"].get<double>(), ty = to["y"].get<double>();
        // Starts at 1 because the pointer is already at the start, and ends at the target: from
        // 0.2 to 0.8 in 3 steps gives about 0.4, 0.6 and 0.8. Each move carries the held button.
        for (int i = 1; i <= steps; ++i) {
            const Json at{{"x", fx + (tx - fx) * i / steps}, {"y", fy + (ty - fy) * i / steps}};
            body.push_back(pointer(at, "move", b));
        }
        // The release uses the target itself, so rounding in the moves does not shift where the
        // drag ends.
        body.push_back(pointer(to, "up", b));
    } else if (type == "keypress") {
        const std::string code = action["key"].get<std::string>();
        body.push_back(key(code, true));
        body.push_back(key(code, false));
    } else {
        refuse(QStringLiteral("Not a parsed action: ") + q(type));
    }
    const Json mods = action.contains("modifiers") && action["modifiers"].is_array()
                          ? action["modifiers"]
                          : Json::array();
    for (const Json& m : mods)
        out.push_back(key(modifierKey(m), true));
    for (Json& m : body)
        out.push_back(std::move(m));
    // Released in reverse, so the presses nest: ctrl then shift gives ControlLeft down, ShiftLeft
    // down, the body, ShiftLeft up, ControlLeft up.
    for (auto it = mods.rbegin(); it != mods.rend(); ++it)
        out.push_back(key(modifierKey(*it), false));
    return out;
}

}  // namespace kelvo::app
