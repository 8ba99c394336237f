/*
 * Posts desktop notifications over D-Bus without blocking, and asks the window system to flag a
 * window. The Notify call races a timer on the injected clock; both report through a small shared
 * record that hands out its callback once, so whichever comes first decides and the other finds
 * nothing to call. Once the notifier is gone its lifetime token turns false, and a pending
 * callback is dropped unanswered.
 */
#include "native/platform/x11/dbus_notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QGuiApplication>
#include <QWindow>
#include <memory>

#include "toolkit/clock.h"

namespace kelvo::platform::x11 {

DbusNotifications::DbusNotifications(Clock& clock) : clock_(clock) {}

void DbusNotifications::notify(const QString& title, const QString& body,
                               std::function<void(bool posted)> done) {
    QDBusMessage m = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // The D-Bus signature follows from these C++ types, so 0u must stay unsigned and -1 a signed
    // int.
    m << QStringLiteral("Kelvo Remote") << 0u << QString() << title << body << QStringList()
      << QVariantMap() << -1;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        if (done)
            done(false);
        return;
    }
    // Exactly one answer: the service's, or a refusal when it does not answer in time.
    struct Wait {
        std::function<void(bool)> done;
        Timer limit;
        void finish(bool posted) {
            if (auto d = std::exchange(done, nullptr))
                d(posted);
        }
    };
    auto wait = std::make_shared<Wait>();
    wait->done = std::move(done);
    // The bus gets twice the limit, 4000 ms against 2000, so the timer decides first; a reply
    // after 3000 ms finds done already empty.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(m, kCallTimeoutMs * 2));
    // The timer sits inside Wait, so a shared pointer here would make Wait keep itself alive.
    wait->limit = clock_.singleShot(kCallTimeoutMs,
                                    [token = lifetime_.token(), weak = std::weak_ptr<Wait>(wait)] {
                                        if (auto w = weak.lock(); w && token)
                                            w->finish(false);
                                    });
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [token = lifetime_.token(), wait](QDBusPendingCallWatcher* w) {
                         w->deleteLater();
                         wait->limit.cancel();
                         if (token)
                             wait->finish(!w->isError());
                     });
}

void DbusNotifications::requestAttention(QWindow* window) {
    if (window)
        window->alert(0);
}

}  // namespace kelvo::platform::x11
