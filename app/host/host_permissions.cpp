/*
 * Asks the native host how two permissions stand and publishes the answer through one changed
 * signal. Checks, the single read and opening the settings each start a coroutine without awaiting
 * it, so each carries a lifetime token and tests it before touching the model after a wait.
 * Watching adds the timer and the foreground signal as triggers.
 */
#include "app/host/host_permissions.h"

#include <QGuiApplication>

#include "app/core/labels/error_text.h"
#include "app/core/native/native_host.h"

namespace kelvo::app {

HostPermissionsModel::HostPermissionsModel(Clock& clock, QObject* parent)
    : QObject(parent), clock_(clock) {}

HostPermissionsModel::~HostPermissionsModel() {
    // Ended first, so a coroutine still waiting for an answer finds its token dead and leaves the
    // members alone.
    lifetime_.end();
    timer_.cancel();
    if (lifecycle_)
        disconnect(lifecycle_);
}

void HostPermissionsModel::setArabic(bool arabic) {
    if (arabic == arabic_)
        return;
    arabic_ = arabic;
    notify();
}

void HostPermissionsModel::setWatching(bool watching) {
    if (watching == watching_)
        return;
    watching_ = watching;
    if (!watching) {
        timer_.cancel();
        if (lifecycle_)
            disconnect(lifecycle_);
        notify();
        return;
    }
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        lifecycle_ = connect(app, &QGuiApplication::applicationStateChanged, this,
                             [this](Qt::ApplicationState state) {
                                 if (state == Qt::ApplicationActive)
                                     resumed();
                             });
    timer_ = clock_.repeating(kRecheckMs, [this]() {
        // Until a first answer arrives missing() is false, so the timer does not repeat a first
        // check that failed.
        if (missing() && !busy_)
            check(true, false);
    });
    notify();
    check(false, false);
}

void HostPermissionsModel::resumed() {
    check(true, false);
}

void HostPermissionsModel::check(bool quiet, bool request) {
    checkTask(quiet, request);
}

QCoro::Task<> HostPermissionsModel::checkTask(bool quiet, bool request) {
    LifetimeToken alive = lifetime_.token();
    // Quiet checks leave busy_ alone, so the repeated ones do not make the pane flicker.
    if (!quiet) {
        busy_ = true;
        notify();
    }
    try {
        if (request) {
            const QString method = QStringLiteral("requestHostPermissions");
            MethodChannel channel = NativeHost::channel();
            co_await channel.invokeMethod(method);
            if (!alive)
                co_return;
        }
        const QVariantMap answer = co_await NativeHost::permissions();
        if (!alive)
            co_return;
        known_ = true;
        // An absent key gives an invalid QVariant, which differs from true and so counts as not
        // granted.
        screen_ = answer.value(QStringLiteral("screen")) == QVariant(true);
        input_ = answer.value(QStringLiteral("input")) == QVariant(true);
        error_.clear();
    } catch (...) {
        if (!alive)
            co_return;
        // Only the error changes here; the last known permissions stay as they were.
        error_ = errorText(std::current_exception(), arabic_);
    }
    if (!quiet)
        busy_ = false;
    notify();
}

void HostPermissionsModel::openSettings(const QString& section) {
    // The lambda captures nothing: parameters are copied into the coroutine's frame, while
    // captures would die with the temporary lambda at the end of this statement, before the reply
    // arrives.
    [](HostPermissionsModel* self, LifetimeToken alive, QString s) -> QCoro::Task<> {
        try {
            const QString method = QStringLiteral("openHostPermissionSettings");
            const QVariantMap args{{QStringLiteral("section"), s}};
            MethodChannel channel = NativeHost::channel();
            co_await channel.invokeMethod(method, args);
        } catch (...) {
            if (alive) {
                self->error_ = errorText(std::current_exception(), self->arabic_);
                self->notify();
            }
        }
    }(this, lifetime_.token(), section);
}

void HostPermissionsModel::readOnce() {
    [](HostPermissionsModel* self, LifetimeToken alive) -> QCoro::Task<> {
        try {
            const QVariantMap answer = co_await NativeHost::permissions();
            if (!alive)
                co_return;
            self->known_ = true;
            self->screen_ = answer.value(QStringLiteral("screen")) == QVariant(true);
            self->input_ = answer.value(QStringLiteral("input")) == QVariant(true);
            self->notify();
        } catch (...) {
        }
    }(this, lifetime_.token());
}

}  // namespace kelvo::app
