#include "native/host/app_delegate.h"

#include <QGuiApplication>

#include "native/host/kelvo_shell.h"

namespace kelvo::native {

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {
    // Quitting is decided here, not by Qt's default.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    connect(qGuiApp, &QGuiApplication::lastWindowClosed, this, &AppDelegate::lastWindowClosed);
}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed() const {
    KelvoShell* shell = KelvoShell::shared();
    return !shell || !shell->resident();
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    if (hasVisibleWindows) return true;
    if (KelvoShell* shell = KelvoShell::shared()) shell->showWindow();
    return true;
}

void AppDelegate::lastWindowClosed() {
    if (applicationShouldTerminateAfterLastWindowClosed()) QCoreApplication::quit();
}

}  // namespace kelvo::native
