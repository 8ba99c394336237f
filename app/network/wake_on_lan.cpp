/*
 * Finds this computer's hardware address and wakes another computer by sending it magic packets
 * over UDP. Both directions go through normalizeMac, so one spelling of an address is used
 * throughout. sendMagicPacket builds the packet, then sends it in spaced passes, and
 * sendWakePacket wraps it to turn socket errors into a plain false.
 */
#include "app/network/wake_on_lan.h"

#include <QNetworkInterface>
#include <QRegularExpression>
#include <QUdpSocket>

#include "toolkit/clock.h"
#include "toolkit/errors.h"

namespace kelvo::app {

std::optional<QString> normalizeMac(const QString& text) {
    QString s = text.trimmed().toLower();
    // "AA-BB-CC-DD-EE-FF" becomes "aa:bb:cc:dd:ee:ff". Mixed separators pass as well, but twelve
    // digits without any fail the pattern.
    s.replace(QLatin1Char('-'), QLatin1Char(':'));
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{2}(:[0-9a-f]{2}){5}$"));
    if (!pattern.match(s).hasMatch()) return std::nullopt;
    if (s == QLatin1String("00:00:00:00:00:00") || s == QLatin1String("ff:ff:ff:ff:ff:ff"))
        return std::nullopt;
    return s;
}

std::optional<QString> macFromPorts(const QList<NetworkPort>& ports) {
    std::optional<QString> firstWifi;
    std::optional<QString> first;
    for (const NetworkPort& port : ports) {
        const auto mac = normalizeMac(port.address);
        if (!mac) continue;
        // A wired port ends the search at once, while the other candidates are only remembered
        // because a wired one may still follow. For other, wireless, wired the third wins; without
        // it the wireless one does.
        if (port.kind == NetworkPort::Kind::Ethernet) return mac;
        if (port.kind == NetworkPort::Kind::WiFi && !firstWifi) firstWifi = mac;
        if (!first) first = mac;
    }
    return firstWifi ? firstWifi : first;
}

QList<NetworkPort> systemNetworkPorts() {
    QList<NetworkPort> ports;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        // Left out here because macFromPorts judges only kind and address and could otherwise
        // choose such an interface as its fallback.
        if (iface.flags().testFlag(QNetworkInterface::IsLoopBack)) continue;
        if (iface.type() == QNetworkInterface::Virtual) continue;
        NetworkPort port;
        port.name = iface.humanReadableName();
        port.address = iface.hardwareAddress();
        if (iface.type() == QNetworkInterface::Ethernet)
            port.kind = NetworkPort::Kind::Ethernet;
        else if (iface.type() == QNetworkInterface::Wifi || iface.type() == QNetworkInterface::Ieee80211)
            port.kind = NetworkPort::Kind::WiFi;
        ports.append(port);
    }
    return ports;
}

std::optional<QString> localMacAddress() { return macFromPorts(systemNetworkPorts()); }

std::optional<QByteArray> magicPacket(const QString& address) {
    const auto mac = normalizeMac(address);
    if (!mac) return std::nullopt;
    // The normalised form has exactly twelve hex digits once the colons are gone, so this yields
    // six bytes and the packet ends at 6 + 16 * 6 = 102.
    const QByteArray bytes = QByteArray::fromHex(mac->toLatin1().replace(':', ""));
    QByteArray packet(6, char(0xFF));
    packet.reserve(102);
    for (int i = 0; i < 16; ++i) packet.append(bytes);
    return packet;
}

// The address is taken by value so that it survives the waits; the clock is only referenced and
// must outlive the task.
QCoro::Task<bool> sendMagicPacket(QString address, Clock& clock, WakeDestination destination) {
    const auto packet = magicPacket(address);
    if (!packet) co_return false;
    QUdpSocket socket;  // one socket per broadcast, closed when this frame ends
    // Port 0 lets the system pick a free local port.
    if (!socket.bind(QHostAddress::AnyIPv4, 0))
        throw PlatformError(QStringLiteral("SOCKET_ERROR"), socket.errorString());
    bool sent = false;
    for (int pass = 0; pass < 3; ++pass) {
        for (quint16 port : {destination.firstPort, destination.secondPort}) {
            const qint64 written = socket.writeDatagram(*packet, destination.address, port);
            // Once a packet went out whole a failed send ends nothing: that packet can still
            // wake the computer, and the answer says so. Before that, the socket has failed.
            if (written < 0 && !sent) throw PlatformError(QStringLiteral("SOCKET_ERROR"), socket.errorString());
            // A short write is no error, but it does not count as sent either.
            if (written == packet->size()) sent = true;
        }
        // The wait follows the last pass too, so the answer comes after about 300 ms even if the
        // first datagram went out.
        co_await clock.sleep(100);
    }
    co_return sent;
}

QCoro::Task<bool> sendWakePacket(QString address, Clock& clock, WakeDestination destination) {
    try {
        QCoro::Task<bool> sending = sendMagicPacket(std::move(address), clock, destination);
        const bool sent = co_await std::move(sending);
        co_return sent;
    } catch (const PlatformError& e) {
        // Only the socket code becomes false; a PlatformError with another code still reaches the
        // caller.
        if (e.code() != QLatin1String("SOCKET_ERROR")) throw;
        co_return false;
    }
}

}  // namespace kelvo::app
