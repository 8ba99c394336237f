#pragma once

#include <QMutex>
#include <QProcess>
#include <QString>
#include <QThread>
#include <atomic>
#include <memory>

namespace kelvo::test {

// A D-Bus daemon of the test's own, standing in for the system bus (the test machines have no
// logind) and, where a test wants it, for the session bus too.
class PrivateBus {
public:
    ~PrivateBus();
    bool start();
    QString address() const { return address_; }

private:
    QProcess daemon_;
    QString address_;
};

// logind's view of the caller's session (org.freedesktop.login1, ".../session/auto": Active,
// State, LockedHint and Lock) and the desktop's screen saver (org.freedesktop.ScreenSaver: Lock
// and GetActive), served on a bus given by address from a thread of their own, so that blocking
// calls from the test's main thread are answered as a real service would answer them.
class FakeLogin1Service {
public:
    explicit FakeLogin1Service(QString busAddress);
    ~FakeLogin1Service();
    // Takes the names; `screenSaver` false leaves the screen saver's name free.
    bool start(bool logind = true, bool screenSaver = true);

    // What the session reports.
    std::atomic<bool> active{true};
    std::atomic<bool> lockedHint{false};
    // Whether Lock locks anything (a session without a locker accepts it and stays unlocked).
    std::atomic<bool> lockTakes{true};
    std::atomic<int> lockCalls{0};
    std::atomic<bool> screenSaverActive{false};
    std::atomic<bool> screenSaverLockTakes{true};
    std::atomic<int> screenSaverLockCalls{0};
    void setState(const QString& state);
    QString state() const;

private:
    class Worker;
    QString address_;
    mutable QMutex mutex_;
    QString state_ = QStringLiteral("active");
    std::unique_ptr<QThread> thread_;
    Worker* worker_ = nullptr;
};

}  // namespace kelvo::test
