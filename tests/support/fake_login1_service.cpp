#include "tests/support/fake_login1_service.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QObject>
#include <QSemaphore>
#include <QUuid>

namespace kelvo::test {

PrivateBus::~PrivateBus() {
    if (daemon_.state() != QProcess::NotRunning) {
        daemon_.terminate();
        if (!daemon_.waitForFinished(2000)) {
            daemon_.kill();
            daemon_.waitForFinished(2000);
        }
    }
}

bool PrivateBus::start() {
    daemon_.setProgram(QStringLiteral("dbus-daemon"));
    // With --nofork the daemon stays the process that daemon_ controls, so the destructor can end
    // it. --print-address=1 writes the address to stdout, where it is read below.
    daemon_.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"),
                          QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    daemon_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    daemon_.start();
    if (!daemon_.waitForStarted(5000))
        return false;
    // The address may come some time after the process has started, so this polls in 100 ms steps
    // for up to 5 s. With no output address_ stays empty and start() returns false.
    QDeadlineTimer deadline(5000);
    while (!daemon_.canReadLine() && !deadline.hasExpired())
        daemon_.waitForReadyRead(100);
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    return !address_.isEmpty();
}

namespace {

class SessionObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Session")
    Q_PROPERTY(bool Active READ isActive)
    Q_PROPERTY(QString State READ state)
    Q_PROPERTY(bool LockedHint READ lockedHint)
public:
    // Set before the worker thread starts and left alone afterwards, so calls from the bus can
    // read them without a lock.
    std::function<bool()> activeFn, lockedFn;
    std::function<QString()> stateFn;
    std::function<void()> lockFn;
    bool isActive() const { return activeFn(); }
    QString state() const { return stateFn(); }
    bool lockedHint() const { return lockedFn(); }
public slots:
    void Lock() { lockFn(); }
};

class ScreenSaverObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    std::function<bool()> activeFn;
    std::function<void()> lockFn;
public slots:
    void Lock() { lockFn(); }
    bool GetActive() { return activeFn(); }
};

}  // namespace

class FakeLogin1Service::Worker : public QObject {
public:
    // Qt keeps connection names process-wide; a random one keeps several services apart.
    QString name =
        QStringLiteral("fake-login1-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    SessionObject session;
    ScreenSaverObject saver;
    // The body runs before session and saver are destroyed, so the connection is closed while they
    // still exist.
    ~Worker() override { QDBusConnection::disconnectFromBus(name); }
};

FakeLogin1Service::FakeLogin1Service(QString busAddress) : address_(std::move(busAddress)) {}

FakeLogin1Service::~FakeLogin1Service() {
    // Null if start() was not called. The blocking call below must not come from the service
    // thread, which would then wait for itself.
    if (thread_) {
        // Gone from the bus before the next service of the same name comes.
        QMetaObject::invokeMethod(
            worker_, [this] { delete worker_; }, Qt::BlockingQueuedConnection);
        thread_->quit();
        thread_->wait();
    }
}

void FakeLogin1Service::setState(const QString& state) {
    QMutexLocker lock(&mutex_);
    state_ = state;
}

QString FakeLogin1Service::state() const {
    QMutexLocker lock(&mutex_);
    return state_;
}

bool FakeLogin1Service::start(bool logind, bool screenSaver) {
    thread_ = std::make_unique<QThread>();
    worker_ = new Worker;
    worker_->moveToThread(thread_.get());
    // session and saver are members, not QObject children, so moving the worker does not take them
    // along.
    worker_->session.moveToThread(thread_.get());
    worker_->saver.moveToThread(thread_.get());
    worker_->session.activeFn = [this] { return active.load(); };
    worker_->session.lockedFn = [this] { return lockedHint.load(); };
    worker_->session.stateFn = [this] { return state(); };
    worker_->session.lockFn = [this] {
        ++lockCalls;
        if (lockTakes)
            lockedHint = true;
    };
    worker_->saver.activeFn = [this] { return screenSaverActive.load(); };
    worker_->saver.lockFn = [this] {
        ++screenSaverLockCalls;
        if (screenSaverLockTakes)
            screenSaverActive = true;
    };
    thread_->start();
    // The connection is made in the service's thread, so calls are delivered there.
    bool ok = false;
    QSemaphore done;
    // Queued to the worker's thread. The locals can be captured by reference because start() does
    // not return until the semaphore is released.
    QMetaObject::invokeMethod(worker_, [&] {
        QDBusConnection bus = QDBusConnection::connectToBus(address_, worker_->name);
        ok = bus.isConnected();
        // The object is exported before the name is taken, so a client that sees the name finds
        // the object. A failure here also skips the screen saver.
        if (ok && logind)
            ok = bus.registerObject(
                     QStringLiteral("/org/freedesktop/login1/session/auto"), &worker_->session,
                     QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) &&
                 bus.registerService(QStringLiteral("org.freedesktop.login1"));
        if (ok && screenSaver)
            ok = bus.registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), &worker_->saver,
                                    QDBusConnection::ExportAllSlots) &&
                 bus.registerService(QStringLiteral("org.freedesktop.ScreenSaver"));
        done.release();
    });
    done.acquire();
    return ok;
}

}  // namespace kelvo::test

#include "fake_login1_service.moc"
