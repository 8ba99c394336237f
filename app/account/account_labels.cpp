/*
 * Turns raw account values, such as scope names, token records, billing numbers and invoice
 * states, into the words and tones a screen shows. The functions keep no state; where wording
 * depends on the language, the caller passes it as a flag and the strings are looked up for it.
 * The line builders read fields out of a JSON object and put a default in place of one that is
 * absent. Amounts are built from integers and text alone, with the currency deciding where the
 * decimal point goes.
 */
#include "app/account/account_labels.h"

#include <cmath>

#include "app/core/l10n/l10n.h"
#include "app/core/labels/labels.h"

namespace kelvo::app {

QString scopeLabel(const QString& scope, bool arabic) {
    const AppLocalizations& l = l10nFor(arabic);
    if (scope == QLatin1String("devices:read"))
        return l.scopeDevices();
    if (scope == QLatin1String("sessions:read"))
        return l.scopeSessions();
    if (scope == QLatin1String("team:read"))
        return l.scopeTeam();
    if (scope == QLatin1String("audit:read"))
        return l.scopeAudit();
    // A scope without a label appears under its raw name, so it is still listed rather than
    // dropped.
    return scope;
}

QString scopeLine(const Json& token, bool arabic) {
    QStringList labels;
    if (const Json* scopes = getArray(token, "scopes"))
        for (const Json& s : *scopes)
            if (s.is_string())
                labels << scopeLabel(toQString(s.get<std::string>()), arabic);
    return labels.join(QStringLiteral(" · "));
}

QString lifetimeLabel(int days, bool arabic) {
    const AppLocalizations& l = l10nFor(arabic);
    if (days == 1)
        return l.daysOne();
    if (!arabic)
        return l.daysOther(days);
    // Arabic plural categories: one, two, few (3-10 in the last two digits), many and other;
    // many is not given and falls back to other.
    const int lastTwo = std::abs(days) % 100;
    // Two is matched on the whole number, but few on the last two digits: 103 leaves 3 and takes
    // the few form, while 102 leaves 2 and 30 leaves 30, so both take other.
    if (days == 2)
        return l.daysTwo();
    if (lastTwo >= 3 && lastTwo <= 10)
        return l.daysFew(days);
    return l.daysOther(days);
}

namespace {

QVariant stamp(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    // A missing key becomes an invalid QVariant, which leaves the wording of an unset date to
    // dateLabel.
    return it == object.end() ? QVariant() : jsonToVariant(*it);
}

}  // namespace

QString endsLine(const Json& token, bool arabic) {
    return l10nFor(arabic).tokensEnds(dateLabel(stamp(token, "expires"), arabic),
                                      dateLabel(stamp(token, "lastUsed"), arabic));
}

qint64 wholeNumber(const Json& object, std::string_view key) {
    const auto value = getNumber(object, key);
    if (!value || !std::isfinite(*value))
        return 0;
    // The integer reading goes first because a double holds every whole number exactly only up to
    // 2^53. When it gives nothing, the fraction is cut towards zero: 12.9 becomes 12 and -12.9
    // becomes -12.
    if (const auto exact = getInt(object, key))
        return *exact;
    const double cut = std::trunc(*value);
    // The bound lies just under 2^63, about 9.22e18; converting a double beyond the range of
    // qint64 is undefined behaviour.
    if (cut >= 9.2e18 || cut <= -9.2e18)
        return 0;
    return qint64(cut);
}

QString seatLine(const Json& billing, bool arabic) {
    const AppLocalizations& l = l10nFor(arabic);
    const QString plan = getString(billing, "plan").value_or(QStringLiteral("none"));
    const qint64 used = wholeNumber(billing, "seatsUsed");
    // An absent plan counts as "none" too, and then only the used seats are told.
    if (plan == QLatin1String("none"))
        return l.billingNoPlan(used);
    return l.billingSeats(plan, used, wholeNumber(billing, "seats"));
}

int minorUnitDigits(const QString& currency) {
    static const QStringList none{
        QStringLiteral("BIF"), QStringLiteral("CLP"), QStringLiteral("DJF"), QStringLiteral("GNF"),
        QStringLiteral("ISK"), QStringLiteral("JPY"), QStringLiteral("KMF"), QStringLiteral("KRW"),
        QStringLiteral("PYG"), QStringLiteral("RWF"), QStringLiteral("UGX"), QStringLiteral("UYI"),
        QStringLiteral("VND"), QStringLiteral("VUV"), QStringLiteral("XAF"), QStringLiteral("XOF"),
        QStringLiteral("XPF")};
    static const QStringList three{
        QStringLiteral("BHD"), QStringLiteral("IQD"), QStringLiteral("JOD"), QStringLiteral("KWD"),
        QStringLiteral("LYD"), QStringLiteral("OMR"), QStringLiteral("TND")};
    const QString code = currency.trimmed().toUpper();
    if (none.contains(code))
        return 0;
    if (three.contains(code))
        return 3;
    return 2;
}

QString amountText(qint64 minor, const QString& currency) {
    const int digits = minorUnitDigits(currency);
    // Whole numbers throughout: a double would round large amounts.
    const bool negative = minor < 0;
    // Unsigned subtraction also gives the right magnitude for the smallest qint64, whose positive
    // counterpart does not fit in a qint64.
    const quint64 magnitude = negative ? quint64(0) - quint64(minor) : quint64(minor);
    QString text = QString::number(magnitude);
    if (digits > 0) {
        // Zeros are added until one digit stands before the point: 5 with two digits becomes "005"
        // and then "0.05".
        if (text.size() <= digits)
            text = QString(digits + 1 - text.size(), QLatin1Char('0')) + text;
        text.insert(text.size() - digits, QLatin1Char('.'));
    }
    return (negative ? QStringLiteral("-") : QString()) + text + QLatin1Char(' ') + currency;
}

QString invoiceStatusLabel(const QString& status, bool arabic) {
    const AppLocalizations& l = l10nFor(arabic);
    if (status == QLatin1String("paid"))
        return l.billingPaid();
    if (status == QLatin1String("void"))
        return l.billingVoid();
    // A status other than "paid" or "void" reads as still to pay; invoiceStatusTone falls back to
    // Warning for the same statuses, so the two must change together.
    return l.billingToPay();
}

KelvoTone::Value invoiceStatusTone(const QString& status) {
    if (status == QLatin1String("paid"))
        return KelvoTone::Success;
    if (status == QLatin1String("void"))
        return KelvoTone::Neutral;
    return KelvoTone::Warning;
}

}  // namespace kelvo::app
