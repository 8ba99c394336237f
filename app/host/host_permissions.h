#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "toolkit/clock.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

// Where this computer's two host permissions stand (sharing the screen, control), for the
// permission pane and the home page's banner. It re-reads them quietly every 2 s while one is
// missing and whenever the application comes back to the foreground.
class HostPermissionsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool known READ known NOTIFY changed)
    Q_PROPERTY(bool screen READ screen NOTIFY changed)
    Q_PROPERTY(bool input READ input NOTIFY changed)
    Q_PROPERTY(bool missing READ missing NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool arabic READ arabic WRITE setArabic NOTIFY changed)
    Q_PROPERTY(bool watching READ watching WRITE setWatching NOTIFY changed)

public:
    static constexpr qint64 kRecheckMs = 2'000;

    explicit HostPermissionsModel(QObject* parent = nullptr)
        : HostPermissionsModel(Clock::system(), parent) {}
    explicit HostPermissionsModel(Clock& clock, QObject* parent = nullptr);
    ~HostPermissionsModel() override;

    bool known() const { return known_; }
    bool screen() const { return screen_; }
    bool input() const { return input_; }
    bool missing() const { return known_ && (!screen_ || !input_); }
    bool busy() const { return busy_; }
    const QString& error() const { return error_; }
    bool arabic() const { return arabic_; }
    void setArabic(bool arabic);
    // The pane watches (first check, the 2 s re-check, the foreground re-check); the banner
    // reads once with readOnce.
    bool watching() const { return watching_; }
    void setWatching(bool watching);

    Q_INVOKABLE void check(bool quiet = false, bool request = false);
    Q_INVOKABLE void openSettings(const QString& section);
    // The banner's one read: failures leave everything as it was.
    Q_INVOKABLE void readOnce();
    // The application came back to the foreground.
    void resumed();

    QCoro::Task<> checkTask(bool quiet, bool request);

Q_SIGNALS:
    void changed();

private:
    void notify() { emit changed(); }

    LifetimeGuard lifetime_;
    Clock& clock_;
    Timer timer_;
    QMetaObject::Connection lifecycle_;
    bool known_ = false;
    bool screen_ = false;
    bool input_ = false;
    bool busy_ = false;
    bool arabic_ = false;
    bool watching_ = false;
    QString error_;
};

}  // namespace kelvo::app
