// A small application with three fields (a password, a read-only and an editable one) and a
// terminal pane for the focus guard and clipboard tests. It runs under the X platform with its
// accessibility bridge on and takes one command a line on standard input:
//   focus <password|readonly|editable|terminal>   moves the keyboard focus there
//   move <x> <y>                          moves the window's top-left corner
//   text                                  prints the editable field's text
//   copy <text>                           puts the text on the clipboard (another client copying)
//   copyimage <width> <height>            puts a PNG image of that size on the clipboard
//   copyfiles <uris|desktop> <path>...    copies those files as a file manager does: "uris"
//                                         offers a URI list beside the desktop's copied-files
//                                         list, "desktop" the desktop's list alone
//   bounds                                prints the editable field's place on the screen as
//                                         "x y width height"
//   keys                                  prints the key presses the editable field and the
//                                         terminal saw, as "text/modifiers" (hexadecimal)
//   clear                                 empties the editable field and the key list
// Each command is answered with one line: "ok ..." or "error ...".
#include <unistd.h>
#include <QAccessibleWidget>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QSocketNotifier>
#include <QTextStream>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>

namespace {

// A pane that the accessibility tree names a terminal, as terminal emulators do.
class TerminalPane : public QWidget {
public:
    explicit TerminalPane(QWidget* parent) : QWidget(parent) {
        setFocusPolicy(Qt::StrongFocus);
        setAccessibleName(QStringLiteral("terminal"));
        setMinimumHeight(40);
    }
};

class TerminalAccessible : public QAccessibleWidget {
public:
    explicit TerminalAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Terminal) {}
};

QAccessibleInterface* terminalFactory(const QString&, QObject* object) {
    if (auto* pane = dynamic_cast<TerminalPane*>(object))
        return new TerminalAccessible(pane);
    return nullptr;
}

// Records every key press that reaches the watched widgets.
class KeyLog : public QObject {
public:
    QStringList presses;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const auto* k = static_cast<QKeyEvent*>(event);
            static const QList<int> modifiers{Qt::Key_Shift,   Qt::Key_Control, Qt::Key_Meta,
                                              Qt::Key_Alt,     Qt::Key_AltGr,   Qt::Key_Super_L,
                                              Qt::Key_Super_R, Qt::Key_Hyper_L, Qt::Key_Hyper_R};
            if (!modifiers.contains(k->key()))
                presses << QStringLiteral("%1/%2").arg(
                    k->text().isEmpty() || !k->text().at(0).isPrint()
                        ? QStringLiteral("0x") + QString::number(k->key(), 16)
                        : k->text(),
                    QString::number(int(k->modifiers() & ~Qt::KeypadModifier), 16));
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

int main(int argc, char* argv[]) {
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    QApplication app(argc, argv);
    QAccessible::installFactory(terminalFactory);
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
    auto* terminal = new TerminalPane(&window);
    layout->addWidget(terminal);
    KeyLog keys;
    editable->installEventFilter(&keys);
    terminal->installEventFilter(&keys);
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
                QWidget* field = rest == QLatin1String("password")   ? password
                                 : rest == QLatin1String("readonly") ? readOnly
                                 : rest == QLatin1String("terminal")
                                     ? static_cast<QWidget*>(terminal)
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
            } else if (command == QLatin1String("keys")) {
                out << "ok " << keys.presses.join(QLatin1Char(' ')) << Qt::endl;
            } else if (command == QLatin1String("clear")) {
                editable->clear();
                keys.presses.clear();
                out << "ok clear" << Qt::endl;
            } else if (command == QLatin1String("copyimage")) {
                QImage image(rest.section(QLatin1Char(' '), 0, 0).toInt(),
                             rest.section(QLatin1Char(' '), 1, 1).toInt(), QImage::Format_RGB32);
                image.fill(QColor(0x20, 0x80, 0xc0));
                auto* data = new QMimeData;
                QByteArray png;
                QBuffer buffer(&png);
                buffer.open(QIODevice::WriteOnly);
                image.save(&buffer, "PNG");
                data->setData(QStringLiteral("image/png"), png);
                QGuiApplication::clipboard()->setMimeData(data);
                out << "ok copyimage" << Qt::endl;
            } else if (command == QLatin1String("copyfiles")) {
                const QStringList words = rest.split(QLatin1Char(' '), Qt::SkipEmptyParts);
                QList<QUrl> urls;
                QByteArray desktopList("copy");
                for (const QString& path : words.mid(1)) {
                    urls.append(QUrl::fromLocalFile(path));
                    desktopList += '\n' + urls.last().toEncoded();
                }
                auto* data = new QMimeData;
                if (words.value(0) == QLatin1String("uris"))
                    data->setUrls(urls);
                data->setData(QStringLiteral("x-special/gnome-copied-files"), desktopList);
                QGuiApplication::clipboard()->setMimeData(data);
                out << "ok copyfiles" << Qt::endl;
            } else if (command == QLatin1String("bounds")) {
                const QPoint at = editable->mapToGlobal(QPoint(0, 0));
                out << "ok " << at.x() << ' ' << at.y() << ' ' << editable->width() << ' '
                    << editable->height() << Qt::endl;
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
