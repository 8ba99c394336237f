/*
 * Parses, measures, writes and converts JSON while holding nesting to kMaxJsonDepth. Text runs
 * through the event parser into BoundedBuilder, which keeps a stack of the open containers and
 * stops at the first one too deep. Values built in code are measured and, if needed, clipped
 * before they are written. The QVariant conversions carry a level counter instead and put null in
 * place of deeper containers. The typed getters share one lookup that treats a missing key and a
 * non-object alike.
 */
#include "toolkit/json.h"

#include <QStringList>
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvo {

namespace {

// Builds the document from the parser's events, refusing it as soon as it nests too deep, so no
// deep value ever exists to be copied, dumped or destroyed. Object members are appended without
// the ordered map's linear key search (which makes one object with many keys quadratic); a
// repeated key keeps its first place and takes the later value, as the ordered map does.
class BoundedBuilder {
public:
    explicit BoundedBuilder(Json& root) : root_(root) {}

    // place() never returns null, so its pointer converts to true and parsing goes on; an event
    // that returns false stops the parser.
    bool null() { return place(Json(nullptr)); }
    bool boolean(bool v) { return place(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return place(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return place(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t&) {
        // A number too large for a double would come back as null once written out again.
        if (!std::isfinite(v)) {
            why_ = "number out of range";
            return false;
        }
        return place(Json(v));
    }
    bool string(Json::string_t& v) { return place(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return place(Json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Picks the slot for the value that follows. A repeated key reuses its first slot, so
    // {"a":1,"b":2,"a":3} ends as a=3, b=2. A new key holds null until its value arrives.
    bool key(Json::string_t& k) {
        Frame& f = frames_.back();
        auto& members = static_cast<Members&>(f.value->get_ref<Json::object_t&>());
        if (const auto found = f.find(members, k)) {
            slot_ = &members[*found].second;
            return true;
        }
        members.emplace_back(k, nullptr);
        // The member already has its own copy of the key, so the index may take the string by
        // move.
        if (f.index)
            f.index->emplace(std::move(k), members.size() - 1);
        // Taken after the append, because growing the vector can move its members.
        slot_ = &members.back().second;
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        why_ = e.what();
        return false;
    }

    // Why the text was refused, once it was.
    const std::string& why() const { return why_; }

private:
    using Members = Json::object_t::Container;
    // Small objects are searched in place; from this many keys on, through a hash index.
    static constexpr std::size_t kIndexFrom = 16;

    // One open container. The index stores positions rather than pointers, so it stays right when
    // the member vector grows.
    struct Frame {
        Json* value;
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;

        std::optional<std::size_t> find(const Members& members, const std::string& k) {
            // Built once, on the first lookup that finds 16 members: keys 1 to 16 are checked by
            // scanning, and the 17th builds the index.
            if (!index && members.size() >= kIndexFrom) {
                index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
                for (std::size_t i = 0; i < members.size(); ++i)
                    index->emplace(members[i].first, i);
            }
            if (index) {
                const auto it = index->find(k);
                if (it == index->end())
                    return std::nullopt;
                return it->second;
            }
            for (std::size_t i = 0; i < members.size(); ++i)
                if (members[i].first == k)
                    return i;
            return std::nullopt;
        }
    };

    // Where the next value goes; an open container is always the last thing in its parent, so
    // the pointers on the stack stay valid while its siblings cannot grow.
    Json* place(Json&& v) {
        // No open container means this is the outermost value.
        if (frames_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        // In an object, key() has just set slot_. It needs no restoring after a nested object
        // closes, since the next member begins with its own key.
        Json* top = frames_.back().value;
        if (top->is_array()) {
            auto& items = top->get_ref<Json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    bool open(Json&& container) {
        // The stack size is the number of containers already open: with 255 open the 256th is
        // accepted, with 256 open the next is refused. Scalars are not checked here.
        if (int(frames_.size()) >= kMaxJsonDepth) {
            why_ = "value nested too deeply";
            return false;
        }
        // place() runs before the push, while the parent is still the top frame, so the container
        // lands in its parent.
        frames_.push_back(Frame{place(std::move(container)), nullptr});
        return true;
    }

    bool close() {
        frames_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Frame> frames_;
    Json* slot_ = nullptr;
    std::string why_;
};

}  // namespace

std::optional<Json> parseJson(std::string_view text, std::string* why) {
    Json result;
    BoundedBuilder builder(result);
    // The builder writes straight into result, so a refusal can leave it half built; it is then
    // dropped and only the reason goes out.
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
        if (why)
            *why = builder.why().empty() ? std::string("invalid JSON") : builder.why();
        return std::nullopt;
    }
    return result;
}

// Walks with its own stack of pointers. For [[1]] the outer array is taken at depth 0 and gives 1,
// the inner at depth 1 gives 2, and the number is skipped, so the answer is 2.
int jsonDepth(const Json& value) {
    int deepest = 0;
    std::vector<std::pair<const Json*, int>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [v, depth] = pending.back();
        pending.pop_back();
        if (!v->is_structured())
            continue;
        deepest = std::max(deepest, depth + 1);
        for (const Json& child : *v)
            pending.emplace_back(&child, depth + 1);
    }
    return deepest;
}

namespace {
// A copy whose containers below the depth limit are null; depth is that of the value's own
// container level (the outermost container is level 1).
Json clipped(const Json& value, int level) {
    if (!value.is_structured())
        return value;
    // Tested only for containers, so a number inside a container at level 256 survives while an
    // array beside it becomes null. Stopping here also bounds the recursion, however deep the
    // input is.
    if (level > kMaxJsonDepth)
        return nullptr;
    Json copy = value.is_object() ? Json::object() : Json::array();
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            copy[it.key()] = clipped(it.value(), level + 1);
    } else {
        for (const Json& item : value)
            copy.push_back(clipped(item, level + 1));
    }
    return copy;
}
}  // namespace

std::optional<Json> parseJson(const QByteArray& text, std::string* why) {
    return parseJson(std::string_view(text.constData(), size_t(text.size())), why);
}

std::string dumpJson(const Json& value) {
    // Measured first, because dump() itself recurses; a value within the limit is written without
    // being copied.
    if (jsonDepth(value) > kMaxJsonDepth)
        return clipped(value, 1).dump(-1, ' ', false, Json::error_handler_t::replace);
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

QByteArray toJsonBytes(const Json& value) {
    return QByteArray::fromStdString(dumpJson(value));
}

// The length is passed along, so a NUL character inside the text does not cut it short.
QString toQString(const std::string& utf8) {
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

std::string toStd(const QString& s) {
    return s.toStdString();
}

qsizetype utf16Length(const QString& s) {
    return s.size();
}

// Converts first and then counts: a character outside the basic plane takes four bytes in UTF-8
// but counts as 2 here.
qsizetype utf16Length(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())).size();
}

namespace {
// The result points into object, so it holds only while object lives and is not changed;
// getObject() and getArray() pass the same pointer to their callers.
const Json* field(const Json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}
}  // namespace

std::optional<qint64> getInt(const Json& object, std::string_view key) {
    const Json* v = field(object, key);
    if (!v)
        return std::nullopt;
    // Unsigned must be tested first, since is_number_integer() is true for unsigned values as
    // well. 9223372036854775808 is one above the int64 maximum and so counts as missing instead of
    // turning negative.
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(u);
    }
    if (v->is_number_integer())
        return v->get<std::int64_t>();
    return std::nullopt;
}

// Integers are accepted too, so 5 comes back as 5.0; integers beyond 2^53 may be rounded.
std::optional<double> getNumber(const Json& object, std::string_view key) {
    const Json* v = field(object, key);
    if (!v || !v->is_number())
        return std::nullopt;
    return v->get<double>();
}

std::optional<QString> getString(const Json& object, std::string_view key) {
    const Json* v = field(object, key);
    if (!v || !v->is_string())
        return std::nullopt;
    return toQString(v->get_ref<const std::string&>());
}

std::optional<bool> getBool(const Json& object, std::string_view key) {
    const Json* v = field(object, key);
    if (!v || !v->is_boolean())
        return std::nullopt;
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

namespace {
QVariant toVariant(const Json& value, int level) {
    // level is the one value would have as a container; scalars pass at any level.
    if (value.is_structured() && level > kMaxJsonDepth)
        return QVariant();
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
            // Too large for qlonglong, so it becomes a double, which keeps the size but may lose
            // the last digits: 18446744073709551615 turns into about 1.8446744073709552e19.
            if (u > std::uint64_t(std::numeric_limits<qint64>::max()))
                return double(u);
            return qlonglong(u);
        }
        case Json::value_t::number_float:
            return value.get<double>();
        case Json::value_t::string:
            return toQString(value.get_ref<const std::string&>());
        case Json::value_t::array: {
            QVariantList list;
            list.reserve(qsizetype(value.size()));
            for (const auto& item : value)
                list.append(toVariant(item, level + 1));
            return list;
        }
        case Json::value_t::object: {
            // QVariantMap sorts by key, so the order of the JSON members is not kept.
            QVariantMap map;
            for (auto it = value.begin(); it != value.end(); ++it)
                map.insert(toQString(it.key()), toVariant(it.value(), level + 1));
            return map;
        }
        case Json::value_t::binary:
            // Copies the bytes, so the variant does not depend on value staying alive.
            return QByteArray(reinterpret_cast<const char*>(value.get_binary().data()),
                              qsizetype(value.get_binary().size()));
    }
    return QVariant();
}

Json toJson(const QVariant& value, int level) {
    if (!value.isValid())
        return nullptr;
    switch (value.typeId()) {
        case QMetaType::Nullptr:
            return nullptr;
        case QMetaType::Bool:
            return value.toBool();
        case QMetaType::Int:
        case QMetaType::LongLong:
        // Every 32-bit unsigned number fits in int64, so UInt can share the signed path:
        // 4294967295 stays positive.
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::Short:
            return std::int64_t(value.toLongLong());
        // Kept unsigned, because values above the int64 maximum would turn negative on the signed
        // path.
        case QMetaType::ULongLong:
        case QMetaType::ULong:
            return std::uint64_t(value.toULongLong());
        case QMetaType::Double:
        case QMetaType::Float:
            return value.toDouble();
        case QMetaType::QString:
            return toStd(value.toString());
        // The bytes go in as they are, as a JSON string; sequences that are not valid UTF-8 stay
        // until dumpJson() replaces them. Converted back, the value is a QString and not a
        // QByteArray.
        case QMetaType::QByteArray:
            return value.toByteArray().toStdString();
        // toList() also turns a string list into variants, so both kinds share one loop.
        case QMetaType::QStringList:
        case QMetaType::QVariantList: {
            if (level > kMaxJsonDepth)
                return nullptr;
            Json a = Json::array();
            for (const QVariant& item : value.toList())
                a.push_back(toJson(item, level + 1));
            return a;
        }
        case QMetaType::QVariantMap: {
            if (level > kMaxJsonDepth)
                return nullptr;
            Json o = Json::object();
            const QVariantMap map = value.toMap();
            for (auto it = map.cbegin(); it != map.cend(); ++it)
                o[toStd(it.key())] = toJson(it.value(), level + 1);
            return o;
        }
        // Other types are written as their text form; a type that has no conversion to string
        // gives an empty string.
        default:
            return toStd(value.toString());
    }
}

}  // namespace

// Both conversions start at level 1 for the outermost container, the same count that clipped()
// uses, so all three cut at the same depth.
QVariant jsonToVariant(const Json& value) {
    return toVariant(value, 1);
}
Json variantToJson(const QVariant& value) {
    return toJson(value, 1);
}

}  // namespace kelvo
