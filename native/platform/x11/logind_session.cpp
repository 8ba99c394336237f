/*
 * Locks the login session and confirms it by watching the lock state instead of trusting the
 * reply. An attempt, shared by the callbacks that carry it forward, goes from logind's Lock call
 * to polling LockedHint, and from there to the screen saver if the hint stays false until the
 * deadline. The Lock calls are asynchronous, but the state reads block the calling thread briefly.
 * Callbacks that use the object test a lifetime token first, so destroying it drops an attempt
 * without an answer.
 */
#include "native/platform/x11/logind_session.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <memory>

namespace kelvo::platform::x11 {

namespace {

const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kSessionPath = QStringLiteral("/org/freedesktop/login1/session/auto");
const QString kSessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
// The screen saver uses the same string as service name and as interface name.
const QString kScreenSaver = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");

// True only when the bus reports that the name has no owner. A timeout or a refused call is a
// different error type and must not pass for an absent logind.
bool nobodyServes(const QDBusMessage& reply) {
    const QDBusError::ErrorType type = QDBusError(reply).type();
    return type == QDBusError::ServiceUnknown;
}

}  // namespace

// State of one lock request, kept alive by the callbacks holding it. The deadline is in clock
// uptime and is set anew for each locker asked.
struct LogindSession::Attempt {
    std::function<void(bool)> done;
    Timer timer;
    qint64 deadline = 0;
    void finish(bool locked) {
        timer.cancel();
        // Emptying done before the call means a repeated or re-entrant finish answers nobody
        // twice.
        if (auto d = std::exchange(done, nullptr))
            d(locked);
    }
};

LogindSession::LogindSession(Clock& clock)
    : LogindSession(clock, QDBusConnection::systemBus(), QDBusConnection::sessionBus()) {}

LogindSession::LogindSession(Clock& clock, QDBusConnection system, QDBusConnection session)
    : clock_(clock), system_(std::move(system)), session_(std::move(session)) {}

LogindSession::~LogindSession() {
    // Ended first, so that a callback which runs from here on sees a false token and leaves the
    // members alone.
    lifetime_.end();
}

void LogindSession::lock(std::function<void(bool)> done) {
    auto attempt = std::make_shared<Attempt>();
    attempt->done = std::move(done);
    // With no system bus there is no logind to wait for, so the attempt starts at the fallback
    // with its full time.
    if (!system_.isConnected()) {
        askScreenSaver(attempt);
        return;
    }
    askLogind(attempt);
}

void LogindSession::askLogind(std::shared_ptr<Attempt> attempt) {
    // The clock starts before the call, so the reply time counts too: a Lock answered after 500 ms
    // leaves 1500 ms for polling.
    attempt->deadline = clock_.uptimeMs() + kLockBoundMs;
    const QDBusMessage m = QDBusMessage::createMethodCall(kLogind, kSessionPath, kSessionInterface,
                                                          QStringLiteral("Lock"));
    auto* watcher = new QDBusPendingCallWatcher(system_.asyncCall(m, int(kLockBoundMs)), nullptr);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                     [this, token = lifetime_.token(), attempt, watcher] {
                         watcher->deleteLater();
                         if (!token)
                             return;
                         // Whatever logind said, only the session's own report counts.
                         if (watcher->isError() && nobodyServes(watcher->reply())) {
                             // Nothing will ever set the hint here, so polling until the deadline
                             // would only delay the fallback.
                             askScreenSaver(attempt);
                             return;
                         }
                         poll(
                             attempt, [this] { return locked(); },
                             [this, attempt] { askScreenSaver(attempt); });
                     });
}

void LogindSession::askScreenSaver(std::shared_ptr<Attempt> attempt) {
    // The fallback gets its own 2000 ms, so an attempt that goes through both lockers can take a
    // little over 4 seconds.
    attempt->deadline = clock_.uptimeMs() + kLockBoundMs;
    if (!session_.isConnected()) {
        attempt->finish(false);
        return;
    }
    const QDBusMessage m = QDBusMessage::createMethodCall(kScreenSaver, kScreenSaverPath,
                                                          kScreenSaver, QStringLiteral("Lock"));
    auto* watcher = new QDBusPendingCallWatcher(session_.asyncCall(m, int(kLockBoundMs)), nullptr);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                     [this, token = lifetime_.token(), attempt, watcher] {
                         watcher->deleteLater();
                         if (!token)
                             return;
                         // Unlike with logind, an error of whatever kind ends the attempt, because
                         // no further locker is left to try.
                         if (watcher->isError()) {
                             attempt->finish(false);
                             return;
                         }
                         poll(
                             attempt, [this] { return screenSaverActive(); },
                             [attempt] { attempt->finish(false); });
                     });
}

void LogindSession::poll(std::shared_ptr<Attempt> attempt, std::function<bool()> isLocked,
                         std::function<void()> otherwise) {
    // The state is read before the deadline is checked, so even a Lock call that used up all the
    // time gets one read, and a lock that came late still counts.
    if (isLocked()) {
        attempt->finish(true);
        return;
    }
    if (clock_.uptimeMs() >= attempt->deadline) {
        otherwise();
        return;
    }
    // The next read is scheduled only after this one returns: a read that takes its full 80 ms
    // makes the step about 180 ms, and reads never pile up.
    attempt->timer =
        clock_.singleShot(kPollMs, [this, token = lifetime_.token(), attempt, isLocked, otherwise] {
            if (token)
                poll(attempt, isLocked, otherwise);
        });
}

bool LogindSession::locked() {
    if (!system_.isConnected())
        return false;
    QDBusMessage m =
        QDBusMessage::createMethodCall(kLogind, kSessionPath, kProperties, QStringLiteral("Get"));
    m << kSessionInterface << QStringLiteral("LockedHint");
    const QDBusMessage r = system_.call(m, QDBus::Block, kCallTimeoutMs);
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty())
        return false;
    // The property arrives inside a D-Bus variant. The type check keeps an unexpected value, such
    // as a non-empty string, from converting to true.
    const QVariant v = r.arguments().first().value<QDBusVariant>().variant();
    return v.typeId() == QMetaType::Bool && v.toBool();
}

bool LogindSession::sessionActive() {
    if (!system_.isConnected())
        return true;
    QDBusMessage m = QDBusMessage::createMethodCall(kLogind, kSessionPath, kProperties,
                                                    QStringLiteral("GetAll"));
    // GetAll fetches Active and State in one reply, so they cost a single blocking call.
    m << kSessionInterface;
    const QDBusMessage r = system_.call(m, QDBus::Block, kCallTimeoutMs);
    // This test must precede the general failure check below, which would otherwise report a
    // machine without logind as inactive.
    if (r.type() == QDBusMessage::ErrorMessage && nobodyServes(r))
        return true;
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty())
        return false;
    QVariantMap properties;
    // A map of variants arrives as an undecoded QDBusArgument and has to be streamed out.
    r.arguments().first().value<QDBusArgument>() >> properties;
    const QVariant active = properties.value(QStringLiteral("Active"));
    const QVariant state = properties.value(QStringLiteral("State"));
    // A missing key yields an invalid QVariant and fails the type check. Active true with State
    // "closing" gives false.
    return active.typeId() == QMetaType::Bool && active.toBool() &&
           state.typeId() == QMetaType::QString && state.toString() == QLatin1String("active");
}

bool LogindSession::screenSaverActive() {
    const QDBusMessage m = QDBusMessage::createMethodCall(
        kScreenSaver, kScreenSaverPath, kScreenSaver, QStringLiteral("GetActive"));
    const QDBusMessage r = session_.call(m, QDBus::Block, kCallTimeoutMs);
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty())
        return false;
    // GetActive returns a plain boolean as its argument, so there is no variant to unwrap as in
    // locked().
    const QVariant v = r.arguments().first();
    return v.typeId() == QMetaType::Bool && v.toBool();
}

}  // namespace kelvo::platform::x11
