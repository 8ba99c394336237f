#pragma once

#include <QAbstractHttpServer>
#include <QHostAddress>

#include "testserver/http.h"
#include "testserver/server_state.h"
#include "testserver/socket_hub.h"
#include "testserver/unattended_store.h"

namespace kelvo::testserver {

// A local stand-in for the product's service: the HTTP API and the "/ws" sockets on one port.
class TestServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    struct Options {
        bool demo = false;
        int demoAccounts = 1;  // how many demo accounts `demo` seeds
    };
    explicit TestServer(Options options, QObject* parent = nullptr);
    ~TestServer() override;

    // Listens on host:port (0 = any free port); answers the port, or 0 on failure.
    quint16 start(const QHostAddress& host, quint16 port);

    ServerState& state() { return state_; }
    SocketHub& sockets() { return hub_; }
    // Connections refused before reaching a route (oversized or malformed requests, bad frames).
    int refusals() const { return door_.refusals(); }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    ServerState state_;
    std::shared_ptr<UnattendedStore> unattended_ = std::make_shared<UnattendedStore>();
    Router router_;
    SocketHub hub_{state_};
    FrontDoor door_;  // where clients connect; it checks their bytes first
};

}  // namespace kelvo::testserver
