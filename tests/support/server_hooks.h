#pragma once

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <memory>
#include <optional>

#include "toolkit/json.h"

namespace kelvo::test {

struct HookAnswer {
    int status = 0;
    Json body;  // null when the answer was not JSON
};

// A plain request to the test server's own hooks ("/__test/..."), outside the client under
// test, waited for with a local event loop.
// `headers` are added as they are; `waitMs` bounds the wait.
inline HookAnswer callServer(const QString& base, const QByteArray& verb, const QString& path,
                             const std::optional<Json>& body = std::nullopt,
                             const QList<std::pair<QByteArray, QByteArray>>& headers = {},
                             int waitMs = 5000) {
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(base + path));
    for (const auto& [name, value] : headers)
        req.setRawHeader(name, value);
    QByteArray data;
    if (body) {
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        data = toJsonBytes(*body);
    }
    std::unique_ptr<QNetworkReply> reply(nam.sendCustomRequest(req, verb, data));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
    loop.exec();
    HookAnswer a;
    a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    a.body = parseJson(reply->readAll()).value_or(Json());
    return a;
}

}  // namespace kelvo::test
