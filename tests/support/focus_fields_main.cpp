// A small application with three fields (a password, a read-only and an editable one) for the
// focus guard and clipboard tests. It runs under the X platform with its accessibility bridge on
// and takes one command a line on standard input:
//   focus <password|readonly|editable>   moves the keyboard focus to that field
//   move <x> <y>                          moves the window's top-left corner
//   text                                  prints the editable field's text
//   copy <text>                           puts the text on the clipboard (another client copying)
// Each command is answered with one line: "ok ..." or "error ...".
#include <unistd.h>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QTextStream>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>

int main(int argc, char* argv[]) {
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Focus fields"));
    auto* layout = new QVBoxLayout(&window);
    auto* password = new QLineEdit(&window);
    password->setEchoMode(QLineEdit::Password);
    password->setAccessibleName(QStringLiteral("password"));
    auto* readOnly = new QLineEdit(QStringLiteral("read only"), &window);
    readOnly->setReadOnly(true);
    readOnly->setAccessibleName(QStringLiteral("readonly"));
    auto* editable = new QLineEdit(&window);
    editable->setAccessibleName(QStringLiteral("editable"));
    layout->addWidget(password);
    layout->addWidget(readOnly);
    layout->addWidget(editable);
    window.setGeometry(100, 100, 400, 200);
    window.show();
    window.activateWindow();
    editable->setFocus();

    QTextStream out(stdout);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            app.quit();
            return;
        }
        pending.append(buffer, n);
        qsizetype nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(nl));
            pending.remove(0, nl + 1);
            const QString command = line.section(QLatin1Char(' '), 0, 0);
            const QString rest = line.section(QLatin1Char(' '), 1);
            if (command == QLatin1String("focus")) {
                QLineEdit* field = rest == QLatin1String("password")   ? password
                                   : rest == QLatin1String("readonly") ? readOnly
                                                                       : editable;
                window.activateWindow();
                field->setFocus(Qt::OtherFocusReason);
                out << "ok focus " << rest << Qt::endl;
            } else if (command == QLatin1String("move")) {
                window.move(rest.section(QLatin1Char(' '), 0, 0).toInt(),
                            rest.section(QLatin1Char(' '), 1, 1).toInt());
                window.activateWindow();
                out << "ok move" << Qt::endl;
            } else if (command == QLatin1String("text")) {
                out << "ok " << editable->text() << Qt::endl;
            } else if (command == QLatin1String("copy")) {
                QGuiApplication::clipboard()->setText(rest);
                out << "ok copy" << Qt::endl;
            } else {
                out << "error " << command << Qt::endl;
            }
        }
    });
    out << "ready " << QCoreApplication::applicationPid() << Qt::endl;
    return app.exec();
}
