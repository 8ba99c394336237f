/*
 * Starts the real application in a private home on a given X display and drives its window through
 * a control socket. start() prepares folders, settings, environment and wrappers, then connects
 * and waits until the window is exposed. Each action then goes through call(), which sends one
 * numbered JSON line and spins the event loop until readReplies() has stored the reply with that
 * number; ok() turns it into a result and leaves the reason for a failure in error_. Meanwhile
 * readOutput() collects the application's log and picks out QML warnings, which make quit() fail.
 */
#include "tests/support/window_driver.h"
#include "tests/support/await.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QPointer>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <cstdlib>
#include <functional>

namespace kelvo::test {

namespace {

// Two connected sockets as one stream: what one reads the other writes; when either closes
// both go.
void join(QTcpSocket* a, QTcpSocket* b) {
    // Each direction is connected and then drained, because bytes that came before the join may
    // not be announced again.
    for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
        QObject::connect(from, &QIODevice::readyRead, to, [from, to] { to->write(from->readAll()); });
        if (from->bytesAvailable())
            to->write(from->readAll());
    }
    // Runs for either side's disconnect and perhaps for both, so the pointers are guarded against
    // a socket that is already deleted.
    auto finish = [pa = QPointer<QTcpSocket>(a), pb = QPointer<QTcpSocket>(b)] {
        for (QTcpSocket* s : {pa.data(), pb.data()})
            if (s) {
                s->disconnectFromHost();
                s->deleteLater();
            }
    };
    QObject::connect(a, &QAbstractSocket::disconnected, a, finish);
    QObject::connect(b, &QAbstractSocket::disconnected, b, finish);
}

}  // namespace

// A loopback port inside another network namespace, served from this process: the listening
// socket is made while this thread visits the namespace (a socket keeps the namespace it was
// made in), and each connection to it is joined to 127.0.0.1:<port> here. No helper process.
class NamespaceLoopbackRelay {
public:
    // Returns false with a reason in error when the port cannot be made. Entering a namespace
    // needs privileges, so an ordinary user fails here as well.
    bool start(const QString& networkNamespace, quint16 targetPort, QString* error) {
        const QByteArray nsPath = QFile::encodeName(QStringLiteral("/var/run/netns/") + networkNamespace);
        const int target = ::open(nsPath.constData(), O_RDONLY | O_CLOEXEC);
        // The way back is opened before leaving. It is the thread's own entry, since setns moves
        // only the calling thread and not the whole process.
        const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (target < 0 || home < 0) {
            *error = QStringLiteral("cannot open the network namespaces");
            if (target >= 0) ::close(target);
            if (home >= 0) ::close(home);
            return false;
        }
        // Stays -1 through every failure below, so that one check after the return home covers
        // them all.
        int fd = -1;
        if (::setns(target, CLONE_NEWNET) == 0) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The kernel picks a free port, which getsockname reads back further down.
            address.sin_port = 0;
            if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                            ::listen(fd, 64) != 0)) {
                ::close(fd);
                fd = -1;
            }
            // Done whether or not the socket was made, because whatever this thread opens later
            // must belong to the home namespace.
            const bool back = ::setns(home, CLONE_NEWNET) == 0;
            if (!back) {
                // This thread would stay in the namespace; nothing sound can follow.
                std::abort();
            }
        }
        ::close(target);
        ::close(home);
        if (fd < 0) {
            *error = QStringLiteral("no loopback port in the namespace %1").arg(networkNamespace);
            return false;
        }
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        port_ = ntohs(bound.sin_port);
        // On success the server owns the descriptor and closes it; on failure it is still ours to
        // close.
        if (!server_.setSocketDescriptor(fd)) {
            ::close(fd);
            *error = QStringLiteral("the relay socket was refused: ") + server_.errorString();
            return false;
        }
        // Runs after the thread is back home, so the outgoing socket reaches the target port on
        // this side while the accepted one belongs to the other namespace.
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this, targetPort] {
            while (QTcpSocket* in = server_.nextPendingConnection()) {
                auto* out = new QTcpSocket(&server_);
                in->setParent(&server_);
                QObject::connect(out, &QTcpSocket::connected, out, [in, out] { join(in, out); });
                // If the target refuses the connection, the two were never joined, so both are
                // released here.
                QObject::connect(out, &QTcpSocket::errorOccurred, out, [in, out] {
                    in->deleteLater();
                    out->deleteLater();
                });
                out->connectToHost(QHostAddress::LocalHost, targetPort);
            }
        });
        return true;
    }
    quint16 port() const { return port_; }

private:
    QTcpServer server_;
    quint16 port_ = 0;
};

namespace {

// The app's own home: settings, data, cache and runtime folders nobody else uses.
constexpr const char* kFolders[] = {"home", "config", "data", "cache", "run"};

// Inside the private session bus: a keyring unlocked with a test password (an empty one would
// make every write wait for a prompt nobody can answer), waited for on the bus, then the app;
// the keyring goes when the app does.
constexpr const char* kBusScript = R"(
printf '%s' kelvo-test-keyring | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring=$!
i=0
while [ $i -lt 100 ]; do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break
  sleep 0.1
  i=$((i + 1))
done
"$@"
status=$?
kill $keyring 2>/dev/null
wait $keyring 2>/dev/null
exit $status
)";

// The condition is checked once more at the end, so one that came true during the last wait still
// counts.
bool spinUntil(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        kelvo::test::waitForEvents(10);
    return done();
}

QString buttonName(Qt::MouseButton b) {
    switch (b) {
        case Qt::RightButton: return QStringLiteral("right");
        case Qt::MiddleButton: return QStringLiteral("middle");
        case Qt::BackButton: return QStringLiteral("back");
        case Qt::ForwardButton: return QStringLiteral("forward");
        // Any button not named above is sent as "left".
        default: return QStringLiteral("left");
    }
}

}  // namespace

WindowDriver::WindowDriver() {
    // Standard output and error arrive as one stream, so a single reader sees every warning.
    process_.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&process_, &QProcess::readyRead, &process_, [this] { readOutput(); });
    QObject::connect(&socket_, &QLocalSocket::readyRead, &socket_, [this] { readReplies(); });
}

// Runs while the members still exist, since stop() spins the event loop and the handlers use them.
WindowDriver::~WindowDriver() { stop(); }

void WindowDriver::readOutput() {
    const QByteArray data = process_.readAll();
    output_ += data;
    // Above 1 MiB only the newest 512 KiB are kept, so a long run neither grows without limit nor
    // trims on every read.
    if (output_.size() > 1 << 20)
        output_ = output_.right(1 << 19);
    // What the QML engine warns about names the file and line it happened in, or is a binding
    // loop; the app runs clean of both.
    static const QRegularExpression qmlWarning(
        QStringLiteral(R"(\.qml:\d+|\bQML\b|Binding loop detected)"));
    // Lines are gathered apart from output_, so trimming cannot cut one, and a warning split over
    // two reads is still matched whole.
    partialLine_ += data;
    qsizetype nl;
    while ((nl = partialLine_.indexOf('\n')) >= 0) {
        const QString line = QString::fromLocal8Bit(partialLine_.left(nl)).trimmed();
        partialLine_.remove(0, nl + 1);
        if (qmlWarning.match(line).hasMatch())
            qmlWarnings_.append(line);
    }
}

QString WindowDriver::controlPath() const { return dir_.filePath(QStringLiteral("control.sock")); }
QString WindowDriver::homePath() const { return dir_.filePath(QStringLiteral("home")); }
QString WindowDriver::output() const { return QString::fromLocal8Bit(output_); }
bool WindowDriver::running() const { return process_.state() != QProcess::NotRunning; }

// True means the window is connected and exposed, or, without a control socket, only that the
// process was launched. On false, error_ holds the reason, and a process that did start is left
// for stop().
bool WindowDriver::start(const WindowOptions& options, int timeoutMs) {
    if (!dir_.isValid()) {
        error_ = QStringLiteral("no temporary folder");
        return false;
    }
    if (options.display.isEmpty()) {
        error_ = QStringLiteral("no X display given");
        return false;
    }
    for (const char* name : kFolders) {
        const QString path = dir_.filePath(QString::fromLatin1(name));
        QDir().mkpath(path);
        // Access for the owner alone, which a runtime folder is required to have.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    QString server = options.serverUrl;
    if (options.serverPort) {
        if (options.networkNamespace.isEmpty()) {
            server = QStringLiteral("http://127.0.0.1:%1").arg(options.serverPort);
        } else {
            relay_ = std::make_unique<NamespaceLoopbackRelay>();
            if (!relay_->start(options.networkNamespace, options.serverPort, &error_))
                return false;
            server = QStringLiteral("http://127.0.0.1:%1").arg(relay_->port());
        }
    }
    {
        // The app's settings, where it reads them: <config>/halvar/kelvo-remote.conf.
        QSettings settings(dir_.filePath(QStringLiteral("config/halvar/kelvo-remote.conf")),
                           QSettings::IniFormat);
        if (!server.isEmpty())
            settings.setValue(QStringLiteral("server"), server);
        // Written after the server address, so a "server" entry among the options replaces it.
        for (auto it = options.settings.begin(); it != options.settings.end(); ++it)
            settings.setValue(it.key(), it.value());
        // The file must be on disk before the application starts and reads it.
        settings.sync();
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), dir_.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir_.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), dir_.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(options.display));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Together with the xcb platform above, this keeps the window on the given X display when the
    // tests run in a Wayland session.
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    if (options.controlSocket)
        env.insert(QStringLiteral("KELVO_TEST_CONTROL"), controlPath());
    else
        env.remove(QStringLiteral("KELVO_TEST_CONTROL"));
    if (options.ownSessionBus)
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    // Applied last, so a test can override any of the values set above.
    for (auto it = options.environment.begin(); it != options.environment.end(); ++it)
        env.insert(it.key(), it.value());
    process_.setProcessEnvironment(env);

    // Built from the outside in. With both options it reads: ip netns exec <namespace>
    // dbus-run-session -- sh -c <script> sh <application> <arguments>. The second "sh" fills $0,
    // so that "$@" in the script begins with the application.
    QStringList command;
    if (!options.networkNamespace.isEmpty())
        command << QStringLiteral("ip") << QStringLiteral("netns") << QStringLiteral("exec")
                << options.networkNamespace;
    if (options.ownSessionBus)
        command << QStringLiteral("dbus-run-session") << QStringLiteral("--") << QStringLiteral("sh")
                << QStringLiteral("-c") << QString::fromLatin1(kBusScript) << QStringLiteral("sh");
    command << QStringLiteral(KELVO_REMOTE_PATH) << options.arguments;
    // The first word is the program and the rest its arguments; without wrappers that word is the
    // application itself.
    process_.setProgram(command.takeFirst());
    process_.setArguments(command);
    process_.start();
    // With wrappers this tells only that the outermost one runs, not that the application does.
    if (!process_.waitForStarted(10000)) {
        error_ = QStringLiteral("kelvo-remote did not start: ") + process_.errorString();
        return false;
    }
    if (!options.controlSocket)
        return true;

    // The socket appears once the window is up; then the window must be exposed.
    QDeadlineTimer deadline(timeoutMs);
    // Stops early when the process ends, so a crash at startup does not use up the whole timeout.
    while (!deadline.hasExpired() && running()) {
        if (QFile::exists(controlPath())) {
            socket_.connectToServer(controlPath());
            if (socket_.waitForConnected(2000))
                break;
            // Puts the socket back to unconnected, so the next round can try again.
            socket_.abort();
        }
        // A condition that never holds makes this a pause of 100 ms during which output is still
        // read.
        spinUntil([] { return false; }, 100);
    }
    // The loop can end by a connection, the timeout or the process's end; the socket's state tells
    // which, and the log is added when the process is gone.
    if (socket_.state() != QLocalSocket::ConnectedState) {
        error_ = running() ? QStringLiteral("the control socket did not answer")
                           : QStringLiteral("kelvo-remote ended: ") + output();
        return false;
    }
    // Shares the deadline of the connecting loop, so both together stay near timeoutMs.
    while (!deadline.hasExpired()) {
        const QJsonObject hello = call(QJsonObject{{"cmd", "hello"}}, 10000);
        if (!ok(hello))
            return false;
        // The pid comes from the application itself, whereas process_ may know only a wrapper's.
        appPid_ = hello.value("pid").toInteger();
        windowSize_ = QSize(hello.value("width").toInt(), hello.value("height").toInt());
        if (hello.value("exposed").toBool())
            return true;
        spinUntil([] { return false; }, 100);
    }
    error_ = QStringLiteral("the window was never exposed");
    return false;
}

void WindowDriver::readReplies() {
    buffer_ += socket_.readAll();
    qsizetype nl;
    while ((nl = buffer_.indexOf('\n')) >= 0) {
        const QJsonDocument doc = QJsonDocument::fromJson(buffer_.left(nl));
        buffer_.remove(0, nl + 1);
        // Stored by number, so an answer that comes after its call gave up cannot be taken for a
        // later call's.
        if (doc.isObject())
            replies_.insert(doc.object().value("id").toInteger(), doc.object());
    }
}

// Returns an empty object on failure with error_ set, which ok() relies on. The event loop runs
// inside, so other handlers may be called before it returns.
QJsonObject WindowDriver::call(QJsonObject request, int timeoutMs) {
    if (socket_.state() != QLocalSocket::ConnectedState) {
        error_ = QStringLiteral("not connected to the window");
        return {};
    }
    const qint64 id = nextId_++;
    request.insert("id", id);
    socket_.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    socket_.flush();
    // Also ends when the connection drops, since no answer can follow then.
    spinUntil([&] { return replies_.contains(id) || socket_.state() != QLocalSocket::ConnectedState; },
              timeoutMs);
    // The reply is looked for before the connection is judged, so one that arrived just ahead of a
    // disconnect is still delivered.
    if (!replies_.contains(id)) {
        error_ = socket_.state() == QLocalSocket::ConnectedState
                     ? QStringLiteral("no answer to \"%1\" in %2 ms")
                           .arg(request.value("cmd").toString())
                           .arg(timeoutMs)
                     : QStringLiteral("the window went away: ") + output().right(2000);
        return {};
    }
    return replies_.take(id);
}

bool WindowDriver::ok(const QJsonObject& reply) {
    if (reply.isEmpty())
        return false;  // error_ says why
    // A refusal by the window replaces error_ with the window's own text.
    if (reply.value("ok").toBool())
        return true;
    error_ = reply.value("error").toString();
    return false;
}

// No value means the request failed; a value with found false means the window answered but has no
// such item. Callers must check both.
std::optional<ItemInfo> WindowDriver::find(const QString& name) {
    const QJsonObject r = call({{"cmd", "find"}, {"name", name}});
    if (!ok(r))
        return std::nullopt;
    ItemInfo info;
    info.found = r.value("found").toBool();
    if (!info.found) {
        error_ = QStringLiteral("no item named \"%1\"").arg(name);
        return info;
    }
    info.name = r.value("name").toString();
    info.className = r.value("className").toString();
    info.count = r.value("count").toInt();
    info.visible = r.value("visible").toBool();
    info.enabled = r.value("enabled").toBool();
    info.activeFocus = r.value("activeFocus").toBool();
    // Set only when the reply has the key, so an item without text can be told from one whose text
    // is empty.
    if (r.contains("text"))
        info.text = r.value("text").toString();
    if (r.contains("checked"))
        info.checked = r.value("checked").toBool();
    info.geometry = QRectF(r.value("x").toDouble(), r.value("y").toDouble(),
                           r.value("width").toDouble(), r.value("height").toDouble());
    return info;
}

// An empty optional is a failed request, whereas a JSON null inside it is what the window
// answered.
std::optional<QJsonValue> WindowDriver::property(const QString& name, const QString& property) {
    const QJsonObject r = call({{"cmd", "property"}, {"name", name}, {"property", property}});
    if (!ok(r))
        return std::nullopt;
    return r.value("value");
}

bool WindowDriver::click(const QString& name, Qt::MouseButton button, Qt::KeyboardModifiers modifiers) {
    return ok(call({{"cmd", "click"},
                    {"name", name},
                    {"button", buttonName(button)},
                    {"modifiers", int(modifiers.toInt())}}));
}

bool WindowDriver::clickAt(const QString& name, QPointF offset, Qt::MouseButton button) {
    // Sends the name and a position together, while click() sends only the name and clickPoint()
    // only a position.
    return ok(call({{"cmd", "click"},
                    {"name", name},
                    {"x", offset.x()},
                    {"y", offset.y()},
                    {"button", buttonName(button)}}));
}

bool WindowDriver::clickPoint(QPointF point, Qt::MouseButton button, Qt::KeyboardModifiers modifiers) {
    return ok(call({{"cmd", "click"},
                    {"x", point.x()},
                    {"y", point.y()},
                    {"button", buttonName(button)},
                    {"modifiers", int(modifiers.toInt())}}));
}

bool WindowDriver::moveTo(const QString& name) {
    return ok(call({{"cmd", "move"}, {"name", name}}));
}

bool WindowDriver::movePoint(QPointF point) {
    return ok(call({{"cmd", "move"}, {"x", point.x()}, {"y", point.y()}}));
}

bool WindowDriver::moveOut() {
    return ok(call({{"cmd", "move"}, {"out", true}}));
}

bool WindowDriver::answerNextSave(const QString& path) {
    return ok(call({{"cmd", "savePath"}, {"path", path}}));
}

bool WindowDriver::doubleClick(const QString& name) {
    return ok(call({{"cmd", "click"}, {"name", name}, {"double", true}}));
}

bool WindowDriver::focus(const QString& name) {
    const QJsonObject r = call({{"cmd", "focus"}, {"name", name}});
    if (!ok(r))
        return false;
    // The request can succeed without the item getting the focus, so the reply's own flag decides.
    if (!r.value("activeFocus").toBool()) {
        error_ = QStringLiteral("\"%1\" did not take the keyboard focus").arg(name);
        return false;
    }
    return true;
}

bool WindowDriver::typeText(const QString& text) {
    // Long texts take time to type, hence a minute for the answer.
    return ok(call({{"cmd", "type"}, {"text", text}}, 60000));
}

bool WindowDriver::key(const QString& action, Qt::Key k, Qt::KeyboardModifiers modifiers, quint32 code) {
    QJsonObject request{{"cmd", "key"}, {"key", int(k)}, {"modifiers", int(modifiers.toInt())}, {"action", action}};
    // Zero stands for no key code, and the field is then left out of the request.
    if (code)
        request.insert("code", qint64(code));
    return ok(call(request));
}

// The three key methods differ only in the action: "click" here, "press" and "release" for the
// halves, which a test pairs itself to hold a key down.
bool WindowDriver::pressKey(Qt::Key k, Qt::KeyboardModifiers modifiers, quint32 xKeyCode) {
    return key(QStringLiteral("click"), k, modifiers, xKeyCode);
}
bool WindowDriver::keyDown(Qt::Key k, Qt::KeyboardModifiers modifiers, quint32 xKeyCode) {
    return key(QStringLiteral("press"), k, modifiers, xKeyCode);
}
bool WindowDriver::keyUp(Qt::Key k, Qt::KeyboardModifiers modifiers, quint32 xKeyCode) {
    return key(QStringLiteral("release"), k, modifiers, xKeyCode);
}

// The picture travels as base64 text inside the JSON reply, so it needs no file; a null image
// means failure.
QImage WindowDriver::grab() {
    const QJsonObject r = call({{"cmd", "grab"}}, 60000);
    if (!ok(r))
        return {};
    const QByteArray png = QByteArray::fromBase64(r.value("png").toString().toLatin1());
    QImage image;
    if (!image.loadFromData(png, "PNG")) {
        error_ = QStringLiteral("the window's picture is not a PNG");
        return {};
    }
    return image;
}

bool WindowDriver::grabTo(const QString& path) {
    const QImage image = grab();
    // grab() has already set the reason.
    if (image.isNull())
        return false;
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!image.save(path, "PNG")) {
        error_ = QStringLiteral("cannot write ") + path;
        return false;
    }
    return true;
}

bool WindowDriver::waitFor(const QString& name, const QString& property, const QJsonValue& value,
                           int timeoutMs) {
    QJsonObject request{{"cmd", "wait"}, {"name", name}, {"timeoutMs", timeoutMs}};
    // Without a property neither field is sent, which is the form waitForVisible() uses.
    if (!property.isEmpty()) {
        request.insert("property", property);
        request.insert("value", value);
    }
    // The window answers at its own deadline; ours only covers a window that stopped answering.
    return ok(call(request, timeoutMs + 15000));
}

bool WindowDriver::waitForVisible(const QString& name, int timeoutMs) {
    return waitFor(name, {}, {}, timeoutMs);
}

// True only when the process has ended and its log holds no QML warning. It also works after the
// process ended by itself, and then just judges the log.
bool WindowDriver::quit(int timeoutMs) {
    if (running()) {
        // The reply is not checked, because the process's end is what counts.
        if (socket_.state() == QLocalSocket::ConnectedState)
            call({{"cmd", "quit"}}, 10000);
        if (!spinUntil([this] { return !running(); }, timeoutMs)) {
            error_ = QStringLiteral("kelvo-remote did not quit");
            return false;
        }
    }
    // The last lines, also one without its newline.
    readOutput();
    if (!partialLine_.isEmpty()) {
        // The added newline completes the last line, so readOutput() checks it like the others
        // even though nothing new has arrived.
        partialLine_ += '\n';
        readOutput();
    }
    if (!qmlWarnings_.isEmpty()) {
        error_ = QStringLiteral("kelvo-remote's log has QML warnings:\n") +
                 qmlWarnings_.join(QLatin1Char('\n'));
        return false;
    }
    return true;
}

// The kelvo-remote process below the one we started (the namespace and bus wrappers sit
// between), found through /proc by its parent chain.
qint64 WindowDriver::findAppPid() const {
    const qint64 top = process_.processId();
    if (top <= 0)
        return 0;
    QHash<qint64, qint64> parents;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        // Only the folders with a numeric name are processes.
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        // A process may end between the listing and this read, and is then skipped.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // The name in parentheses may itself hold spaces or parentheses, so the fields are counted
        // from the last one. "123 (a b) S 45 ..." leaves "S 45 ...", where field 1 is the parent,
        // 45.
        const qsizetype close = line.lastIndexOf(')');
        if (close < 0)
            continue;
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() > 1)
            parents.insert(pid, fields[1].toLongLong());
    }
    const QString app = QFileInfo(QStringLiteral(KELVO_REMOTE_PATH)).canonicalFilePath();
    for (auto it = parents.begin(); it != parents.end(); ++it) {
        // Compared by the resolved executable, so a wrapper that merely has the application's path
        // among its arguments does not match.
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(it.key())).canonicalFilePath() != app)
            continue;
        // Climbs from the candidate towards pid 1; an unknown parent reads as 0 and ends the
        // climb. This keeps out an application started by another test, and it matches at once
        // when no wrapper sits between.
        for (qint64 p = it.key(); p > 1; p = parents.value(p, 0))
            if (p == top)
                return it.key();
    }
    return 0;
}

// Goes from gentle to forceful: a quit command, then SIGTERM, then SIGKILL to the application, and
// at last a kill of the process we started.
void WindowDriver::stop() {
    if (!running())
        return;
    if (socket_.state() == QLocalSocket::ConnectedState)
        quit(15000);  // its warnings were the test's to read
    if (running()) {
        // The app goes by its own pid; its wrappers then end by themselves.
        const qint64 app = appPid_ > 0 ? appPid_ : findAppPid();
        if (app > 0) {
            ::kill(pid_t(app), SIGTERM);
            // Success is judged by the outermost process, which ends once the application and its
            // wrappers have gone.
            if (!spinUntil([this] { return !running(); }, 10000))
                ::kill(pid_t(app), SIGKILL);
        }
        // Reached at once if the process has already ended; otherwise the wrappers get ten more
        // seconds.
        if (!spinUntil([this] { return !running(); }, 10000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    socket_.abort();
}

}  // namespace kelvo::test
