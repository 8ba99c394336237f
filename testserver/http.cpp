#include "testserver/http.h"

#include <QHttpServerResponder>
#include <QTcpSocket>

namespace kelvo::testserver {

QString Request::bearerToken() const {
    const QByteArray auth = header("authorization");
    if (!auth.startsWith("Bearer ")) return {};
    return QString::fromUtf8(auth.mid(7)).trimmed();
}

Responder::Responder(std::shared_ptr<QHttpServerResponder> responder, QTcpSocket* socket)
    : state_(std::make_shared<State>()) {
    state_->responder = std::move(responder);
    state_->socket = socket;
}

void Responder::raw(int status, const QByteArray& body, const QByteArray& contentType,
                    const QList<QPair<QByteArray, QByteArray>>& extraHeaders) const {
    if (state_->answered) return;
    state_->answered = true;
    if (!state_->socket || state_->socket->state() != QAbstractSocket::ConnectedState) return;
    auto& r = *state_->responder;
    r.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(status));
    if (!contentType.isEmpty()) r.writeHeader("Content-Type", contentType);
    for (const auto& [name, value] : extraHeaders) r.writeHeader(name, value);
    r.writeHeader("Content-Length", QByteArray::number(body.size()));
    r.writeBody(body);
}

void Responder::json(int status, const Json& body) const {
    raw(status, toJsonBytes(body), "application/json");
}

void Responder::error(int status, const QString& message, const QString& code) const {
    Json body = {{"error", toStd(message)}};
    if (!code.isEmpty()) body["code"] = toStd(code);
    json(status, body);
}

void Router::add(const QString& method, const QString& pattern, Handler handler) {
    QString rx = QRegularExpression::escape(pattern);
    // escape() turned "{name}" into "\{name\}"; each becomes one captured segment.
    rx.replace(QRegularExpression(QStringLiteral(R"(\\\{[A-Za-z0-9_]+\\\})")),
               QStringLiteral("([^/]+)"));
    routes_.push_back(Route{method, QRegularExpression(QLatin1Char('^') + rx + QLatin1Char('$')),
                            std::move(handler)});
}

Router::Match Router::dispatch(Request& request, const Responder& responder) const {
    bool pathKnown = false;
    for (const Route& route : routes_) {
        const auto m = route.pattern.match(request.path);
        if (!m.hasMatch()) continue;
        pathKnown = true;
        if (route.method != request.method) continue;
        request.params.clear();
        for (int i = 1; i <= m.lastCapturedIndex(); ++i)
            request.params.append(QUrl::fromPercentEncoding(m.captured(i).toUtf8()));
        route.handler(request, responder);
        return Match::Found;
    }
    return pathKnown ? Match::WrongMethod : Match::None;
}

}  // namespace kelvo::testserver
