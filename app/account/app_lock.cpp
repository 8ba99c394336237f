#include "app/account/app_lock.h"

#include <QJSEngine>
#include <QQmlEngine>

namespace kelvo::app {

AppLock& AppLock::instance() {
    // Made on first use and never disposed: it outlives every engine that shows it.
    static AppLock* lock = new AppLock();
    return *lock;
}

AppLock* AppLock::create(QQmlEngine*, QJSEngine*) {
    AppLock* lock = &instance();
    QJSEngine::setObjectOwnership(lock, QJSEngine::CppOwnership);
    return lock;
}

void AppLock::setInSession(bool on) {
    if (inSession_ == on)
        return;
    inSession_ = on;
    emit inSessionChanged();
}

Future<bool> AppLock::confirm(const QString&) {
    Promise<bool> answer;
    answer.resolve(true);
    return answer.future();
}

}  // namespace kelvo::app
