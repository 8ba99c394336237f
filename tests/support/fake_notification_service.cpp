/*
 * Takes the desktop notification name on the session bus and keeps the app, summary and body of
 * each posted notification for the test to read. start() exports the object and then claims the
 * name; the destructor withdraws both and closes the connection.
 */
#include "tests/support/fake_notification_service.h"

#include <QUuid>

namespace kelvo::test {

namespace {
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
}  // namespace

FakeNotificationService::FakeNotificationService()
    : connectionName_(QStringLiteral("fake-notifications-") +
                      QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

FakeNotificationService::~FakeNotificationService() {
    QDBusConnection bus(connectionName_);
    if (registered_) {
        bus.unregisterObject(QString::fromLatin1(kPath));
        bus.unregisterService(QString::fromLatin1(kService));
    }
    QDBusConnection::disconnectFromBus(connectionName_);
}

bool FakeNotificationService::start() {
    QDBusConnection bus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_);
    if (!bus.isConnected())
        return false;
    if (!bus.registerObject(QString::fromLatin1(kPath), this, QDBusConnection::ExportAllSlots))
        return false;
    // The destructor withdraws the object and the name only if this succeeded.
    registered_ = bus.registerService(QString::fromLatin1(kService));
    return registered_;
}

uint FakeNotificationService::Notify(const QString& app, uint, const QString&,
                                     const QString& summary, const QString& body,
                                     const QStringList&, const QVariantMap&, int) {
    posted.append({app, summary, body});
    // The id is the list's new size, so the first post gets 1 and zero is not handed out. The
    // replaces id is ignored: an update becomes a further entry.
    return uint(posted.size());
}

QStringList FakeNotificationService::GetCapabilities() {
    return {QStringLiteral("body")};
}

void FakeNotificationService::CloseNotification(uint) {}

}  // namespace kelvo::test
