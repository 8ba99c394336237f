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

// Parses text; nullopt for anything that is not one complete JSON value.
std::optional<Json> parseJson(std::string_view text);
std::optional<Json> parseJson(const QByteArray& text);

// Compact form with keys in insertion order: {"type":"session.end"}. Invalid UTF-8 inside texts
// is replaced rather than thrown.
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
// QVariantList, integers qint64, other numbers double, null an invalid QVariant.
QVariant jsonToVariant(const Json& value);
Json variantToJson(const QVariant& value);

}  // namespace kelvo
