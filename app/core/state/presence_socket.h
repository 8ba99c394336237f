#pragma once

#include <QObject>
#include <QUrl>
#include <QVariantMap>
#include <QWebSocket>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "toolkit/clock.h"
#include "toolkit/future.h"
#include "toolkit/json.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

class Preferences;

// The presence connection of this device: it tells the server the device is online (and its
// workspace and wake abilities), keeps itself alive with a ping every 20 s, reconnects after
// losses with a growing delay, and relays wake orders. Every attempt and callback carries the
// generation it started in and does nothing once a disconnect, a new connect or dispose moved
// the generation on.
class PresenceSocket : public QObject {
    Q_OBJECT
public:
    // What the owning workspace supplies; read afresh at every connect.
    struct Environment {
        std::function<QString()> token;
        std::function<QString()> deviceId;
        std::function<QString()> workspaceId;  // empty: the home workspace
        std::function<QString()> serverBase;
        std::function<QUrl()> socketUri;
        // False when the address may not carry the token (plain http to another host): no
        // socket is opened and no reconnection is planned.
        std::function<bool()> transportAllowed;
        Preferences* preferences = nullptr;
        std::function<std::optional<QString>()> localMacAddress;
        std::function<QCoro::Task<bool>(QString mac)> sendWakePacket;
        std::function<double()> random;  // uniform in [0, 1)
    };

    static constexpr qint64 kPingMs = 20'000;
    static constexpr qint64 kHandshakeMs = 8'000;
    static constexpr qint64 kResumeQuietMs = 25'000;

    PresenceSocket(Clock& clock, Environment environment, QObject* parent = nullptr);
    ~PresenceSocket() override;

    // (Re)opens the socket; answers once the attempt has been made (connected or not).
    QCoro::Task<> connectPresence();
    void disconnectPresence();
    // Called when the application returns to the foreground.
    void resumePresence();
    void dispose();

    // This device's wake settings as last read at connect (none when not stored).
    std::optional<bool> wakeEnabled() const { return wakeEnabled_; }
    std::optional<bool> wakeRelay() const { return wakeRelay_; }
    bool wakeRelayEnabled() const { return wakeRelay_.value_or(wakeEnabled_.value_or(false)); }

    bool isOpen() const;
    int attempts() const { return attempts_; }
    int generation() const { return generation_; }
    // The delay before the next reconnection, from the attempt count and a random value in [0, 1).
    static qint64 reconnectDelayMs(int attempts, double random);
    static QString wakeKey(const QString& serverBase, const QString& deviceId);

signals:
    // "share.ask" and "share.ask.closed" messages, whole.
    void presenceEvent(const QVariantMap& message);

private:
    Json authMessage(const QString& token, const QString& deviceId, const QString& workspaceId);
    void listen(QWebSocket* socket, int generation);
    void handleMessage(QWebSocket* socket, const QString& text);
    QCoro::Task<> relayWake(QWebSocket* socket, Json message);
    void lost();
    bool signedIn() const;

    LifetimeGuard lifetime_;
    Clock& clock_;
    Environment env_;
    std::unique_ptr<QWebSocket> socket_;
    Timer ping_;
    Timer retry_;
    std::optional<Promise<bool>> pendingHandshake_;
    int attempts_ = 0;
    int generation_ = 0;
    std::optional<qint64> lastMessageAt_;  // uptime ms
    std::optional<bool> wakeEnabled_;
    std::optional<bool> wakeRelay_;
    bool disposed_ = false;
};

}  // namespace kelvo::app
