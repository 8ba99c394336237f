/*
 * Locks the session by running an external command, and reads the lock state straight from logind
 * over D-Bus. Locking answers later through the runner, while the read blocks its caller up to the
 * call limit and takes a failure as not locked.
 */
#include "native/platform/x11/loginctl_screen_lock.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

namespace kelvo::platform::x11 {

void LoginctlScreenLock::lock(std::function<void(bool)> done) {
    runner_->run(QString::fromLatin1(kProgram), {QString::fromLatin1(kArgument)}, std::move(done));
}

bool LoginctlScreenLock::locked() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage m = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"),
        QStringLiteral("/org/freedesktop/login1/session/auto"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    m << QStringLiteral("org.freedesktop.login1.Session") << QStringLiteral("LockedHint");
    const QDBusMessage r = bus.call(m, QDBus::Block, kCallTimeoutMs);
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty())
        return false;
    // Properties.Get wraps its value in a D-Bus variant, which must be unwrapped before the type
    // check; a non-boolean counts as unlocked.
    const QVariant v = r.arguments().first().value<QDBusVariant>().variant();
    return v.typeId() == QMetaType::Bool && v.toBool();
}

}  // namespace kelvo::platform::x11
