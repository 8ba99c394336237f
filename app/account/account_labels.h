#pragma once

#include <QString>
#include <QStringList>

#include "app/core/design/kelvo_theme.h"
#include "toolkit/json.h"

namespace kelvo::app {

// Access-token scopes: the label of a known scope, else the scope itself.
QString scopeLabel(const QString& scope, bool arabic);
// The labels of a token's "scopes" (absent: none) joined by " · ".
QString scopeLine(const Json& token, bool arabic);
// "30 days", Arabic with its plural forms (one, two, few, other), Western digits.
QString lifetimeLabel(int days, bool arabic);
// "Ends <date>. Last used <date>." of a token's "expires" and "lastUsed".
QString endsLine(const Json& token, bool arabic);

// A number of the billing answer as a whole number (a fraction cut off); absent or not a
// number: 0.
qint64 wholeNumber(const Json& object, std::string_view key);
// The seat line of a billing answer.
QString seatLine(const Json& billing, bool arabic);
// The number of minor-unit digits of an ISO 4217 currency code: 0 or 3 for the currencies that
// have them, else 2.
int minorUnitDigits(const QString& currency);
// "123.45 EUR", "12345 JPY", "1.234 KWD", "-123.45 EUR"; no currency: the text ends in the blank.
QString amountText(qint64 minor, const QString& currency);
QString invoiceStatusLabel(const QString& status, bool arabic);
KelvoTone::Value invoiceStatusTone(const QString& status);

}  // namespace kelvo::app
