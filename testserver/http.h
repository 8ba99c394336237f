#pragma once

#include <QByteArray>
#include <QHash>
#include <QPointer>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QUrlQuery>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "toolkit/json.h"

class QTcpSocket;
class QHttpServerResponder;

namespace kelvo::testserver {

struct Request {
    QString method;  // "GET", "POST", ...
    QString path;
    QUrlQuery query;
    QHash<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
    std::optional<Json> json;  // the parsed body when it had one
    QStringList params;        // captures of the route pattern, in order

    QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
    // The bearer token of the Authorization header, or empty.
    QString bearerToken() const;
};

// The answer to one request. It may be kept and answered later; an answer for a client that has
// already hung up is dropped instead of written into a closed socket. Answers once.
class Responder {
public:
    Responder(std::shared_ptr<QHttpServerResponder> responder, QTcpSocket* socket);
    void json(int status, const Json& body) const;
    void error(int status, const QString& message, const QString& code = {}) const;
    void raw(int status, const QByteArray& body, const QByteArray& contentType,
             const QList<QPair<QByteArray, QByteArray>>& extraHeaders = {}) const;
    bool answered() const { return state_->answered; }

private:
    struct State {
        std::shared_ptr<QHttpServerResponder> responder;
        QPointer<QTcpSocket> socket;
        bool answered = false;
    };
    std::shared_ptr<State> state_;
};

using Handler = std::function<void(const Request&, const Responder&)>;

// Routes by method and path pattern; "{name}" in a pattern captures one path segment.
class Router {
public:
    void add(const QString& method, const QString& pattern, Handler handler);
    // False when no route matched the path (with any method).
    enum class Match { Found, WrongMethod, None };
    Match dispatch(Request& request, const Responder& responder) const;

private:
    struct Route {
        QString method;
        QRegularExpression pattern;
        Handler handler;
    };
    std::vector<Route> routes_;
};

}  // namespace kelvo::testserver
