#include "testserver/test_server.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QTcpSocket>

#include "testserver/routes.h"
#include "testserver/signalling_hub.h"

namespace kelvo::testserver {
namespace {

QString methodName(QHttpServerRequest::Method m) {
    switch (m) {
        case QHttpServerRequest::Method::Get: return QStringLiteral("GET");
        case QHttpServerRequest::Method::Put: return QStringLiteral("PUT");
        case QHttpServerRequest::Method::Delete: return QStringLiteral("DELETE");
        case QHttpServerRequest::Method::Post: return QStringLiteral("POST");
        case QHttpServerRequest::Method::Head: return QStringLiteral("HEAD");
        case QHttpServerRequest::Method::Options: return QStringLiteral("OPTIONS");
        case QHttpServerRequest::Method::Patch: return QStringLiteral("PATCH");
        default: return QStringLiteral("UNKNOWN");
    }
}

}  // namespace

TestServer::TestServer(Options options, QObject* parent) : QAbstractHttpServer(parent) {
    state_.demo = options.demo;
    state_.hub = &hub_;
    state_.signalling = new SignallingHub(state_, this);
    if (options.demo)
        state_.seedDemo(options.demoAccounts);
    registerHealthRoutes(router_, state_);
    registerAuthRoutes(router_, state_);
    registerAccountRoutes(router_, state_);
    registerTestHookRoutes(router_, state_);
    registerDeviceRoutes(router_, state_);
    // Its end request serves the listed viewer sessions too.
    registerSessionRoutes(router_, state_);
    registerListRoutes(router_, state_);
    registerWorkspaceRoutes(router_, state_);
    registerWorkspaceHookRoutes(router_, state_);
    registerPlanRoutes(router_, state_);
    registerPresenceHookRoutes(router_, state_);
    registerSessionHookRoutes(router_, state_);
    registerAccessToolRoutes(router_, state_);
    registerAgentSessionRoutes(router_, state_);
    registerUnattendedRoutes(router_, state_, unattended_);
    registerShareAskRoutes(router_, state_, unattended_);
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, [this]() {
        while (hasPendingWebSocketConnections()) {
            auto socket = nextPendingWebSocketConnection();
            state_.signalling->watch(socket.get());
            hub_.adopt(std::move(socket));
        }
    });
}

TestServer::~TestServer() = default;

quint16 TestServer::start(const QHostAddress& host, quint16 port) {
    // The test hooks answer only on a loopback listener.
    state_.loopbackOnly = host.isLoopback();
    // The HTTP server itself listens on a loopback port of its own, reached only through the
    // front door, so every byte a client sends is checked against the bounds first.
    const quint16 inner = listen(QHostAddress::LocalHost, 0);
    if (inner == 0) return 0;
    return door_.listen(host, port, inner);
}

bool TestServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    Request req;
    req.method = methodName(request.method());
    // Encoded, so an id holding "/" stays one path segment; the route captures are decoded.
    req.path = request.url().path(QUrl::FullyEncoded);
    req.query = request.query();
    for (const auto& [name, value] : request.headers()) req.headers.insert(name.toLower(), value);

    // A WebSocket upgrade on "/ws" is taken over by the server once this handler has claimed
    // the request without writing anything.
    if (req.path == QLatin1String("/ws") &&
        req.header("upgrade").compare("websocket", Qt::CaseInsensitive) == 0)
        return true;

    Responder responder(std::make_shared<QHttpServerResponder>(makeResponder(request, socket)),
                        socket);
    req.body = request.body();
    // The browser step of the provider flow posts a form; everything else is JSON.
    const bool form = req.header("content-type").startsWith("application/x-www-form-urlencoded");
    if (!form && !req.body.trimmed().isEmpty()) {
        req.json = parseJson(req.body);
        if (!req.json) {
            responder.error(400, QStringLiteral("Invalid JSON body."));
            return true;
        }
    }
    try {
        switch (router_.dispatch(req, responder)) {
            case Router::Match::Found:
                break;
            case Router::Match::WrongMethod:
                responder.error(405, QStringLiteral("Method not allowed."));
                break;
            case Router::Match::None:
                responder.error(404, QStringLiteral("Not found."));
                break;
        }
    } catch (const std::exception& e) {
        // A handler that trips over unexpected input answers 400 instead of taking the server
        // down (nlohmann throws on a field of the wrong kind).
        responder.error(400, QStringLiteral("Bad request: %1").arg(QString::fromUtf8(e.what())));
    }
    return true;
}

void TestServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    Responder(std::make_shared<QHttpServerResponder>(makeResponder(request, socket)), socket)
        .error(404, QStringLiteral("Not found."));
}

}  // namespace kelvo::testserver
