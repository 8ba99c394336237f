#include "toolkit/json.h"

#include <QStringList>
#include <limits>

namespace kelvo {

std::optional<Json> parseJson(std::string_view text) {
    Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

std::optional<Json> parseJson(const QByteArray& text) {
    return parseJson(std::string_view(text.constData(), size_t(text.size())));
}

std::string dumpJson(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

QByteArray toJsonBytes(const Json& value) { return QByteArray::fromStdString(dumpJson(value)); }

QString toQString(const std::string& utf8) {
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

std::string toStd(const QString& s) { return s.toStdString(); }

qsizetype utf16Length(const QString& s) { return s.size(); }

qsizetype utf16Length(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())).size();
}

namespace {
const Json* field(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}
}  // namespace

std::optional<qint64> getInt(const Json& object, std::string_view key) {
    const Json* v = field(object, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<qint64>::max())) return std::nullopt;
        return qint64(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

std::optional<double> getNumber(const Json& object, std::string_view key) {
    const Json* v = field(object, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<QString> getString(const Json& object, std::string_view key) {
    const Json* v = field(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return toQString(v->get_ref<const std::string&>());
}

std::optional<bool> getBool(const Json& object, std::string_view key) {
    const Json* v = field(object, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

const Json* getObject(const Json& object, std::string_view key) {
    const Json* v = field(object, key);
    return v && v->is_object() ? v : nullptr;
}

const Json* getArray(const Json& object, std::string_view key) {
    const Json* v = field(object, key);
    return v && v->is_array() ? v : nullptr;
}

QVariant jsonToVariant(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return QVariant();
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return qlonglong(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            if (u > std::uint64_t(std::numeric_limits<qint64>::max())) return double(u);
            return qlonglong(u);
        }
        case Json::value_t::number_float:
            return value.get<double>();
        case Json::value_t::string:
            return toQString(value.get_ref<const std::string&>());
        case Json::value_t::array: {
            QVariantList list;
            for (const auto& item : value) list.append(jsonToVariant(item));
            return list;
        }
        case Json::value_t::object: {
            QVariantMap map;
            for (auto it = value.begin(); it != value.end(); ++it)
                map.insert(toQString(it.key()), jsonToVariant(it.value()));
            return map;
        }
        case Json::value_t::binary:
            return QByteArray(reinterpret_cast<const char*>(value.get_binary().data()),
                              qsizetype(value.get_binary().size()));
    }
    return QVariant();
}

Json variantToJson(const QVariant& value) {
    if (!value.isValid()) return nullptr;
    switch (value.typeId()) {
        case QMetaType::Nullptr:
            return nullptr;
        case QMetaType::Bool:
            return value.toBool();
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::Short:
            return std::int64_t(value.toLongLong());
        case QMetaType::ULongLong:
        case QMetaType::ULong:
            return std::uint64_t(value.toULongLong());
        case QMetaType::Double:
        case QMetaType::Float:
            return value.toDouble();
        case QMetaType::QString:
            return toStd(value.toString());
        case QMetaType::QByteArray:
            return value.toByteArray().toStdString();
        case QMetaType::QStringList:
        case QMetaType::QVariantList: {
            Json a = Json::array();
            for (const QVariant& item : value.toList()) a.push_back(variantToJson(item));
            return a;
        }
        case QMetaType::QVariantMap: {
            Json o = Json::object();
            const QVariantMap map = value.toMap();
            for (auto it = map.cbegin(); it != map.cend(); ++it)
                o[toStd(it.key())] = variantToJson(it.value());
            return o;
        }
        default:
            return toStd(value.toString());
    }
}

}  // namespace kelvo
