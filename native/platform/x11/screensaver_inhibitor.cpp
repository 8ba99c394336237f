/*
 * Keeps the screen saver from starting by holding a cookie from its D-Bus service, and gives the
 * cookie back on release or destruction. The cookie arrives asynchronously, so a generation number
 * ties each reply to the request that asked for it; a reply that is no longer wanted has its
 * cookie returned at once.
 */
#include "native/platform/x11/screensaver_inhibitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace kelvo::platform::x11 {

namespace {

QDBusMessage screenSaverCall(const char* method) {
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ScreenSaver"),
                                          QStringLiteral("/org/freedesktop/ScreenSaver"),
                                          QStringLiteral("org.freedesktop.ScreenSaver"),
                                          QString::fromLatin1(method));
}

}  // namespace

ScreenSaverInhibitor::~ScreenSaverInhibitor() {
    lifetime_.end();
    if (cookie_)
        unInhibit(*cookie_);
}

void ScreenSaverInhibitor::inhibit(const QString& reason) {
    // Repeated calls keep the first request and its reason; a new reason takes effect only after
    // release().
    if (wanted_)
        return;
    wanted_ = true;
    const int generation = ++generation_;
    QDBusMessage m = screenSaverCall("Inhibit");
    m << QStringLiteral("Kelvo Remote") << reason;
    auto* watcher =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(m, kCallTimeoutMs));
    // The watcher is its own receiver, so the handler still runs after the inhibitor is gone and
    // can return a late cookie.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [this, token = lifetime_.token(), generation](QDBusPendingCallWatcher* w) {
                         w->deleteLater();
                         const QDBusPendingReply<uint> reply = *w;
                         if (reply.isError())
                             return;
                         // The token comes first because the members may be gone; unInhibit is
                         // static and needs none. For inhibit, release, inhibit the generations
                         // run 1, 2, 3: the reply to 1 finds wanted_ true but 1 != 3, and is
                         // returned.
                         if (!token || !wanted_ || generation != generation_) {
                             unInhibit(reply.value());
                             return;
                         }
                         cookie_ = reply.value();
                     });
}

void ScreenSaverInhibitor::release() {
    wanted_ = false;
    ++generation_;
    if (cookie_)
        unInhibit(*cookie_);
    cookie_.reset();
}

void ScreenSaverInhibitor::unInhibit(uint cookie) {
    QDBusMessage m = screenSaverCall("UnInhibit");
    m << cookie;
    // Sent without waiting for a reply, so the destructor does not block.
    QDBusConnection::sessionBus().send(m);
}

}  // namespace kelvo::platform::x11
