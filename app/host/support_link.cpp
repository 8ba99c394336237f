#include "app/host/support_link.h"

#include <QUrlQuery>

namespace kelvo::app {

QUrl supportLink(const QString& base, const QString& code) {
    return codeLink(base, QStringLiteral("help"), code);
}

QUrl codeLink(const QString& base, const QString& parameter, const QString& code) {
    QUrl link(base);
    link.setPath(QStringLiteral("/"));
    link.setFragment(QString());
    QUrlQuery query;
    // Encoded as a query component: "+", "&" and "=" in a code cannot split the parameter.
    query.addQueryItem(parameter, QString::fromLatin1(QUrl::toPercentEncoding(code)));
    link.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return link;
}

}  // namespace kelvo::app
