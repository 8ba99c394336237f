/*
 * Turns a request's numbers and texts into checked values. Each reader gives nullopt for an absent
 * value, the value itself when it fits, and throws BadField when it does not, so a handler needs
 * no error branch of its own.
 */
#include "testserver/input_limits.h"

namespace kelvo::testserver {
namespace {

[[noreturn]] void outOfRange(std::string_view key, qint64 lo, qint64 hi) {
    throw BadField(QStringLiteral("\"%1\" must be a whole number from %2 to %3.")
                       .arg(QString::fromUtf8(key.data(), qsizetype(key.size())))
                       .arg(lo)
                       .arg(hi),
                   QStringLiteral("out_of_range"));
}

}  // namespace

std::optional<qint64> boundedInt(const Json& object, std::string_view key, qint64 lo, qint64 hi) {
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    // A string or boolean here counts as absent too and does not throw.
    if (it == object.end() || it->is_null() || !it->is_number())
        return std::nullopt;
    // The field is known to be a number by now, so an empty result is refused and not taken as
    // absent.
    const auto value = getInt(object, key);
    if (!value || *value < lo || *value > hi)
        outOfRange(key, lo, hi);
    return value;
}

std::optional<qint64> boundedInt(const QString& text, std::string_view name, qint64 lo, qint64 hi) {
    if (text.isEmpty())
        return std::nullopt;
    // Unlike in the JSON form, text that is no number, such as "12x", throws.
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < lo || value > hi)
        outOfRange(name, lo, hi);
    return value;
}

std::optional<QString> boundedText(const Json& object, std::string_view key, qsizetype maxUnits) {
    auto text = getString(object, key);
    // Counts UTF-16 units: an emoji outside the basic plane takes two.
    if (text && utf16Length(*text) > maxUnits)
        throw BadField(QStringLiteral("\"%1\" must be at most %2 characters.")
                           .arg(QString::fromUtf8(key.data(), qsizetype(key.size())))
                           .arg(maxUnits),
                       QStringLiteral("too_long"));
    return text;
}

}  // namespace kelvo::testserver
