#include <QApplication>
#include <cstdio>

#include "app/app_plugins.h"
#include "native/host/app_delegate.h"
#include "native/host/kelvo_host.h"
#include "native/host/kelvo_shell.h"
#include "native/host/main_window.h"
#include "native/host/single_instance.h"
#include "native/host/test_control.h"

KELVO_IMPORT_APP_QML()

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("halvar"));
    QApplication::setOrganizationDomain(QStringLiteral("halvar.com"));
    QApplication::setApplicationName(QStringLiteral("kelvo-remote"));
    QApplication::setApplicationDisplayName(QStringLiteral("Kelvo Remote"));

    // A second launch brings the running one's window forward instead of starting a second
    // host, whose emergency key could not be grabbed.
    kelvo::native::SingleInstance instance;
    switch (instance.claim()) {
        case kelvo::native::SingleInstance::Claim::First:
            break;
        case kelvo::native::SingleInstance::Claim::Shown:
            // Said, so that a launch from a terminal does not look as if nothing happened.
            std::fputs("Kelvo Remote is already running; its window was brought forward.\n",
                       stderr);
            return 0;
        case kelvo::native::SingleInstance::Claim::NoAnswer:
            std::fputs("Kelvo Remote is already running but does not answer.\n", stderr);
            return 1;
    }

    kelvo::native::AppDelegate delegate;
    kelvo::native::MainWindow window;
    instance.onShow = [&window] {
        // The reopening of this platform: the window comes back in front, also from behind
        // others or minimised.
        if (kelvo::native::KelvoHost* host = window.host())
            host->shell()->showWindow();
    };
    window.start();
    window.show();
    // Only when a test names its control socket in the environment.
    const auto testControl = kelvo::native::TestControl::startFromEnvironment(&window);
    return QApplication::exec();
}
