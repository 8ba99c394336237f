/*
 * Owns the server's WebSocket connections and knows which devices are online through them. A
 * socket gets an entry in presences_ once its "auth" frame names a device that its account owns;
 * before that its other frames are ignored here. Callers then reach a device by its id, to send it
 * a frame, cut it off or have it wake another computer. The answer to a wake order comes back as
 * "wake.result" and runs the callback kept in pendingWakes_. A closed socket loses its presence at
 * once but is destroyed only later, from the event loop.
 */
#include "testserver/socket_hub.h"

#include <QRegularExpression>
#include <QTimer>

#include "testserver/server_state.h"

namespace kelvo::testserver {
namespace {
const QString kBadAuth = QStringLiteral("Invalid presence authentication.");

// The address in its canonical form, or empty for anything that is not one.
QString canonicalMac(const QString& text) {
    // " AA-BB-CC-01-02-03 " becomes "aa:bb:cc:01:02:03". An address without separators is refused,
    // as are the all-zero and the broadcast address, which name no single network card.
    QString s = text.trimmed().toLower();
    s.replace(QLatin1Char('-'), QLatin1Char(':'));
    static const QRegularExpression form(QStringLiteral("^[0-9a-f]{2}(:[0-9a-f]{2}){5}$"));
    if (!form.match(s).hasMatch() || s == QLatin1String("00:00:00:00:00:00") ||
        s == QLatin1String("ff:ff:ff:ff:ff:ff"))
        return {};
    return s;
}

}  // namespace

SocketHub::SocketHub(ServerState& state, QObject* parent) : QObject(parent), state_(state) {}
SocketHub::~SocketHub() = default;

// Takes ownership. The raw pointer is read before the move and stays valid until forget() erases
// the entry.
void SocketHub::adopt(std::unique_ptr<QWebSocket> socket) {
    QWebSocket* s = socket.get();
    // Both limits are needed, since one message may arrive split over several frames.
    s->setMaxAllowedIncomingFrameSize(kMaxMessageBytes);
    s->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
    connect(s, &QWebSocket::textMessageReceived, this,
            [this, s](const QString& text) { onText(s, text); });
    connect(s, &QWebSocket::disconnected, this, [this, s]() {
        // Removed at once, so online() and sendTo() no longer count this device while the socket
        // waits to be destroyed.
        presences_.remove(s);
        // Not inside the socket's own signal: let it finish first.
        QTimer::singleShot(0, this, [this, s]() { forget(s); });
    });
    sockets_.push_back(std::move(socket));
}

// Erasing the unique_ptr destroys the socket, so this must not run while one of its signals is
// being delivered. An unknown socket changes nothing.
void SocketHub::forget(QWebSocket* socket) {
    presences_.remove(socket);
    for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
        if (it->get() == socket) {
            sockets_.erase(it);
            return;
        }
    }
}

void SocketHub::onText(QWebSocket* socket, const QString& text) {
    const auto frame = parseJson(text.toUtf8());
    if (!frame || !frame->is_object())
        return;
    const QString type = getString(*frame, "type").value_or(QString());
    const auto presence = presences_.constFind(socket);
    if (presence == presences_.cend()) {
        // Only a presence "auth" is handled here; a signalling first frame carries a ticket.
        if (type == QLatin1String("auth") && frame->contains("deviceId"))
            authenticate(socket, *frame);
        return;
    }
    if (type == QLatin1String("ping")) {
        socket->sendTextMessage(QStringLiteral(R"({"type":"pong"})"));
    } else if (type == QLatin1String("wake.result")) {
        const QString request = getString(*frame, "request").value_or(QString());
        // take() removes the callback, so a repeated or unknown "wake.result" finds an empty
        // function and is ignored. A missing "sent" counts as false.
        if (auto done = pendingWakes_.take(request))
            done(getBool(*frame, "sent").value_or(false));
    }
}

void SocketHub::authenticate(QWebSocket* socket, const Json& frame) {
    const QString deviceId = getString(frame, "deviceId").value_or(QString());
    Account* account = state_.accountForToken(getString(frame, "token").value_or(QString()));
    const auto device = state_.devices.find(deviceId);
    QString workspaceId = getString(frame, "workspace").value_or(QString());
    // A frame without a workspace means the first one the account is a member of.
    if (account && workspaceId.isEmpty() && !account->memberships.empty())
        workspaceId = account->memberships.front().workspaceId;
    // The account must own the device and have a role in the workspace, and the device must belong
    // to that workspace. The first two tests guard the pointers used after them.
    if (!account || device == state_.devices.end() || device->owner != account->id ||
        state_.roleIn(*account, workspaceId).isEmpty() ||
        !device->workspaces.contains(workspaceId)) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, kBadAuth);
        return;
    }
    // A device has one presence: a newer connection replaces an older one.
    for (auto it = presences_.begin(); it != presences_.end();) {
        if (it->deviceId == deviceId) {
            QWebSocket* old = it->socket;
            // Erased before the close, so the old socket's disconnected handler has nothing left
            // to remove while this loop holds an iterator.
            it = presences_.erase(it);
            old->close(QWebSocketProtocol::CloseCodeNormal);
        } else {
            ++it;
        }
    }
    bool relay = false;
    if (const Json* wake = getObject(frame, "wake")) {
        // An address that canonicalMac() refuses clears the stored one; a frame without any "wake"
        // key leaves it as it was.
        device->mac = canonicalMac(getString(*wake, "mac").value_or(QString()));
        relay = getBool(*wake, "relay").value_or(false);
    } else if (frame.contains("wake")) {
        device->mac.clear();  // "wake": null: no address to wake this computer by
    }
    // Either form of the flag is enough to make this device a relay.
    relay = relay || getBool(frame, "wakeRelay").value_or(false);
    device->relay = relay;
    presences_.insert(socket, Presence{deviceId, account->id, workspaceId, relay, socket});
    authCounts_[deviceId] += 1;
    lastAuth_.insert(deviceId, frame);
}

// presences_ is keyed by socket, so finding a device means going through its entries.
bool SocketHub::online(const QString& deviceId) const {
    for (const Presence& p : presences_)
        if (p.deviceId == deviceId)
            return true;
    return false;
}

// Judges by all workspaces the device belongs to, not just the one it authenticated for. The
// device in except is never picked.
std::optional<SocketHub::Presence> SocketHub::relayFor(const QString& workspaceId,
                                                       const QString& except) const {
    for (const Presence& p : presences_) {
        if (p.deviceId == except || !p.relay)
            continue;
        const auto device = state_.devices.constFind(p.deviceId);
        if (device != state_.devices.cend() && device->workspaces.contains(workspaceId))
            return p;
    }
    return std::nullopt;
}

// If the relay device has no presence, nothing is sent and done is not called.
void SocketHub::sendWake(const QString& relayDeviceId, const QString& mac, const QString& requestId,
                         std::function<void(bool)> done) {
    for (const Presence& p : presences_) {
        if (p.deviceId != relayDeviceId)
            continue;
        // Stored before the order goes out, so the answer finds it. A second order with the same
        // request id would replace it.
        pendingWakes_.insert(requestId, std::move(done));
        const Json order{{"type", "wake"}, {"mac", toStd(mac)}, {"request", toStd(requestId)}};
        p.socket->sendTextMessage(toQString(dumpJson(order)));
        return;
    }
}

// Nothing is queued: false means the device is offline and the frame was not sent.
bool SocketHub::sendTo(const QString& deviceId, const Json& frame) {
    for (const Presence& p : presences_) {
        if (p.deviceId == deviceId) {
            p.socket->sendTextMessage(toQString(dumpJson(frame)));
            return true;
        }
    }
    return false;
}

bool SocketHub::drop(const QString& deviceId) {
    for (const Presence& p : presences_) {
        if (p.deviceId == deviceId) {
            // The disconnected handler removes the presence, so the loop must not go on after
            // this.
            p.socket->abort();
            return true;
        }
    }
    return false;
}

}  // namespace kelvo::testserver
