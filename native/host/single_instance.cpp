/*
 * Claims a name on the session bus and, when another process already owns it, calls Show on that
 * process and reports whether it replied. Failures of the bus itself count as First, so they never
 * stop a launch.
 */
#include "native/host/single_instance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

namespace kelvo::native {

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance() {
    // Only the process that won the name has anything left to withdraw.
    if (!registered_)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterObject(QString::fromLatin1(kPath));
    bus.unregisterService(QString::fromLatin1(kService));
}

SingleInstance::Claim SingleInstance::claim() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return Claim::First;
    const QString service = QString::fromLatin1(kService);
    // The object first, so that a later launch that finds the name can always reach it.
    if (!bus.registerObject(QString::fromLatin1(kPath), this, QDBusConnection::ExportAllSlots))
        return Claim::First;
    // Without queueing, a losing process cannot inherit the name later when the owner exits.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        bus.interface()->registerService(service, QDBusConnectionInterface::DontQueueService,
                                         QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        registered_ = true;
        return Claim::First;
    }
    bus.unregisterObject(QString::fromLatin1(kPath));
    if (!reply.isValid())
        return Claim::First;  // the bus would not say: run on our own
    // The same text serves as bus name and as interface, matching the Q_CLASSINFO entry in the
    // header.
    const QDBusMessage show = QDBusMessage::createMethodCall(service, QString::fromLatin1(kPath),
                                                             service, QStringLiteral("Show"));
    const QDBusMessage answer = bus.call(show, QDBus::Block, kShowTimeoutMs);
    return answer.type() == QDBusMessage::ReplyMessage ? Claim::Shown : Claim::NoAnswer;
}

// The slot's name is the D-Bus method name that claim() calls, so both must change together.
void SingleInstance::Show() {
    if (onShow)
        onShow();
}

}  // namespace kelvo::native
