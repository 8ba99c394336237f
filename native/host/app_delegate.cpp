/*
 * Turns Qt's last-window signal into a quit decision that depends on the shell, and keeps the
 * current delegate reachable through shared(). The application object must exist before the
 * delegate is built.
 */
#include "native/host/app_delegate.h"

#include <QGuiApplication>

#include "native/host/kelvo_shell.h"

#include <QPointer>

namespace kelvo::native {

namespace {
QPointer<AppDelegate> g_delegate;
}

AppDelegate* AppDelegate::shared() {
    return g_delegate.data();
}

AppDelegate::~AppDelegate() {
    // A delegate created later may have taken the slot, and it must stay registered.
    if (g_delegate == this)
        g_delegate = nullptr;
}

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {
    g_delegate = this;
    // Quitting is decided here, not by Qt's default.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    connect(qGuiApp, &QGuiApplication::lastWindowClosed, this, &AppDelegate::lastWindowClosed);
}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed() const {
    KelvoShell* shell = KelvoShell::shared();
    // With no shell there is nothing to stay resident for, so the answer is to quit.
    return !shell || !shell->resident();
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    if (hasVisibleWindows)
        return true;
    if (KelvoShell* shell = KelvoShell::shared())
        shell->showWindow();
    return true;
}

void AppDelegate::lastWindowClosed() {
    if (applicationShouldTerminateAfterLastWindowClosed())
        QCoreApplication::quit();
}

}  // namespace kelvo::native
