#pragma once

#include <QString>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "toolkit/json.h"

namespace kelvo::testserver {

// A field of a request that no sound client sends: a number outside what the route can hold,
// or a text beyond its length. Thrown from deep inside a handler, it is answered as a 400 with
// the usual error body before anything is changed (see TestServer::handleRequest).
class BadField : public std::runtime_error {
public:
    BadField(const QString& message, const QString& code)
        : std::runtime_error(message.toStdString()), message_(message), code_(code) {}
    const QString& message() const { return message_; }
    const QString& code() const { return code_; }

private:
    QString message_;
    QString code_;
};

// The longest span in ms a route or hook takes (a hundred years): added to the clock it stays
// far from overflow.
constexpr qint64 kMaxSpanMs = 3'153'600'000'000;

// Names people type: the longest a route keeps where nothing else sets a length.
constexpr qsizetype kMaxNameUnits = 200;

// The integer under key, absent (nullopt) when the field is missing or null. Any other number
// outside [lo, hi] (fractions and integers beyond 64 bits included) throws BadField, so a huge
// count or span never reaches arithmetic that could overflow.
std::optional<qint64> boundedInt(const Json& object, std::string_view key, qint64 lo, qint64 hi);
// The text under key (getString's reading); one longer than maxUnits UTF-16 units throws.
std::optional<QString> boundedText(const Json& object, std::string_view key,
                                   qsizetype maxUnits = kMaxNameUnits);
// The same checks for a number given in a query string; an empty value is absent.
std::optional<qint64> boundedInt(const QString& text, std::string_view name, qint64 lo, qint64 hi);

}  // namespace kelvo::testserver
