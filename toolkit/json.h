#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

// Wire JSON keeps key order and tells 5 from 5.0 and int64 from double.
using Json = nlohmann::ordered_json;

// Objects and arrays nest at most this deep (the channel codec stops at the same depth). The
// parser refuses anything deeper before building it, so every later walk over a parsed value
// (dump, conversion, copy) recurses at most this far.
inline constexpr int kMaxJsonDepth = 256;

// Parses text; nullopt for anything that is not one complete JSON value, and for values nested
// deeper than kMaxJsonDepth. `why`, when given, receives the decoder's reason for a refusal.
std::optional<Json> parseJson(std::string_view text, std::string* why = nullptr);
std::optional<Json> parseJson(const QByteArray& text, std::string* why = nullptr);

// Compact form with keys in insertion order: {"type":"session.end"}. Invalid UTF-8 inside texts
// is replaced rather than thrown. A value built in code that nests deeper than kMaxJsonDepth
// is written with its too-deep parts as null, as the conversions below do, rather than
// overflowing the stack.
std::string dumpJson(const Json& value);
QByteArray toJsonBytes(const Json& value);

QString toQString(const std::string& utf8);
std::string toStd(const QString& s);

// Lengths are UTF-16 code units, as the wire limits count them.
qsizetype utf16Length(const QString& s);
qsizetype utf16Length(std::string_view utf8);

// Strict getters: a field of another kind counts as missing. getInt accepts only JSON integers
// (no fraction or exponent) that fit in int64; getNumber any number.
std::optional<qint64> getInt(const Json& object, std::string_view key);
std::optional<double> getNumber(const Json& object, std::string_view key);
std::optional<QString> getString(const Json& object, std::string_view key);
std::optional<bool> getBool(const Json& object, std::string_view key);
const Json* getObject(const Json& object, std::string_view key);
const Json* getArray(const Json& object, std::string_view key);

// Conversions at the QML and channel boundaries: objects become QVariantMap, arrays
// QVariantList, integers qint64, other numbers double, null an invalid QVariant. Containers
// nested deeper than kMaxJsonDepth become null (nothing the parser admits is that deep).
QVariant jsonToVariant(const Json& value);
Json variantToJson(const QVariant& value);

// How deep objects and arrays nest in the value (a scalar is 0, [] is 1); counted without
// recursion, so any value can be measured.
int jsonDepth(const Json& value);

}  // namespace kelvo
