#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include "toolkit/future.h"

class QQmlEngine;
class QJSEngine;

namespace kelvo::app {

// The local identity confirmation that the connect and preview paths ask for. This build has
// no app lock: confirm answers true at once and never asks anything.
class AppLock : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool inSession READ inSession WRITE setInSession NOTIFY inSessionChanged)

public:
    static AppLock& instance();
    static AppLock* create(QQmlEngine*, QJSEngine*);

    bool inSession() const { return inSession_; }
    void setInSession(bool on);
    // The reason is not shown.
    Future<bool> confirm(const QString& reason);

signals:
    void inSessionChanged();

private:
    AppLock() = default;
    bool inSession_ = false;
};

}  // namespace kelvo::app
