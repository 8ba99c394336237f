/*
 * Turns ids from server JSON into text and into URL path segments.
 */
#include "app/account/path_segment.h"

#include <QUrl>
#include <cmath>

namespace kelvo::app {

QString pathSegment(const QString& id) {
    // Percent-encoding leaves dots alone, so ".." is written as "%2E%2E" by hand.
    if (!id.isEmpty() && id.count(QLatin1Char('.')) == id.size())
        return QStringLiteral("%2E").repeated(id.size());
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

QString idText(const Json& value) {
    if (value.is_string())
        return toQString(value.get<std::string>());
    if (value.is_number_integer())
        return QString::number(value.get<qint64>());
    if (value.is_number_unsigned())
        return QString::number(value.get<quint64>());
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Below 9.0e15 a double holds whole numbers exactly: 12.0 gives "12", while 12.5 gives an
        // empty text.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15)
            return QString::number(qint64(d));
    }
    return {};
}

}  // namespace kelvo::app
