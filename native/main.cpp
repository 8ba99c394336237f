#include <QApplication>

#include "app/app_plugins.h"
#include "native/host/app_delegate.h"
#include "native/host/main_window.h"

KELVO_IMPORT_APP_QML()

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("halvar"));
    QApplication::setOrganizationDomain(QStringLiteral("halvar.com"));
    QApplication::setApplicationName(QStringLiteral("kelvo-remote"));
    QApplication::setApplicationDisplayName(QStringLiteral("Kelvo Remote"));

    kelvo::native::AppDelegate delegate;
    kelvo::native::MainWindow window;
    window.start();
    window.show();
    return QApplication::exec();
}
