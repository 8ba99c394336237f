#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

#include "toolkit/future.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

class Workspace;

// "Check server connection": whether this device reaches the server it is set to ("/health"
// naming the Kelvo service, then "/api/config") and how long both took, on the clock's
// monotonic time. It checks only when asked and never changes the address or the sign-in.
class ServerCheckModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by the shell")
    Q_PROPERTY(QString address READ address CONSTANT)
    Q_PROPERTY(bool checking READ checking NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    // The success notice; empty before the first success and while a check runs.
    Q_PROPERTY(QString reached READ reached NOTIFY changed)
    Q_PROPERTY(bool arabic READ arabic CONSTANT)

public:
    ServerCheckModel(Workspace& workspace, QObject* parent = nullptr);
    ~ServerCheckModel() override;

    const QString& address() const { return address_; }
    bool checking() const { return checking_; }
    const QString& error() const { return error_; }
    std::optional<qint64> elapsedMs() const { return elapsed_; }
    QString reached() const;
    bool arabic() const { return arabic_; }

    // Single-flight: a press while a check runs does nothing.
    Q_INVOKABLE void runCheck();
    QCoro::Task<> check();
    Q_INVOKABLE void close();
    bool closed() const { return closed_.settled(); }

    Future<void> result() const { return closed_.future(); }

signals:
    void changed();
    void finished();

private:
    LifetimeGuard life_;
    Workspace* ws_;
    bool arabic_;
    QString address_;
    bool checking_ = false;
    std::optional<qint64> elapsed_;
    QString error_;
    Promise<void> closed_;
};

}  // namespace kelvo::app
