#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

namespace kelvo {
class Clock;
}

namespace kelvo::app {

// Hardware addresses leave here as six lower-case hex pairs joined by colons; the all-zero and
// the broadcast address are never valid.
std::optional<QString> normalizeMac(const QString& text);

// One network interface as the system lists it.
struct NetworkPort {
    enum class Kind { Ethernet, WiFi, Other };
    QString name;
    Kind kind = Kind::Other;
    QString address;  // as read, before normalising
};

// Picks this computer's address: the first wired port with a valid address, else the first
// wireless one, else the first valid one.
std::optional<QString> macFromPorts(const QList<NetworkPort>& ports);
// The ports of this computer (loopback and virtual interfaces left out).
QList<NetworkPort> systemNetworkPorts();
std::optional<QString> localMacAddress();

// 6 bytes 0xFF, then the six address bytes 16 times: 102 bytes; nothing for an invalid address.
std::optional<QByteArray> magicPacket(const QString& address);

// Where wake packets go. Real runs broadcast to 255.255.255.255 on ports 9 and 7; tests point it
// at a listener of their own.
struct WakeDestination {
    QHostAddress address = QHostAddress(QHostAddress::Broadcast);
    quint16 firstPort = 9;
    quint16 secondPort = 7;
};

// Three passes, each sending to the first and then the second port, with 100 ms after each pass.
// True when at least one datagram went out whole, also when other sends failed; false for an
// invalid address (no socket is opened) or when nothing went out whole. A socket error with
// nothing sent whole is thrown as a PlatformError.
QCoro::Task<bool> sendMagicPacket(QString address, Clock& clock, WakeDestination destination = {});
// The relay's form: a socket error answers false.
QCoro::Task<bool> sendWakePacket(QString address, Clock& clock, WakeDestination destination = {});

}  // namespace kelvo::app
