#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace kelvo::test {

// org.freedesktop.Notifications on the session bus, on a connection of its own (so calls to it
// travel through the bus like calls to a real desktop's service), recording what is posted.
class FakeNotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Notification {
        QString app;
        QString summary;
        QString body;
    };

    FakeNotificationService();
    ~FakeNotificationService() override;
    // False when the name could not be taken (another service holds it).
    bool start();

    QList<Notification> posted;

public slots:
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints,
                int timeout);
    QStringList GetCapabilities();
    void CloseNotification(uint id);

private:
    QString connectionName_;
    bool registered_ = false;
};

}  // namespace kelvo::test
