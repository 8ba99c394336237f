#pragma once

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocalSocket>
#include <QProcess>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <memory>
#include <optional>

namespace kelvo::test {

class NamespaceLoopbackRelay;

// How one kelvo-remote process is started.
struct WindowOptions {
    // The network namespace to run in (`ip netns exec`); empty: this process's own.
    QString networkNamespace;
    // The test server's port in this process's namespace. The app is pointed at
    // http://127.0.0.1:<port> of its own namespace, which forwards here. 0: `serverUrl` as is.
    quint16 serverPort = 0;
    QString serverUrl;
    // The X display to show on (an XvfbDisplay's name). Required.
    QByteArray display;
    // More settings written before the start ("arabic", "dark", ...), beside "server".
    QVariantMap settings;
    QStringList arguments;
    // More environment for the app.
    QHash<QString, QString> environment;
    // A private session bus with an unlocked keyring of its own, so two windows never meet as
    // "the running instance" and each keeps its own secrets.
    bool ownSessionBus = true;
    // False: started without the control variable (only `running()` and `controlPath()` then).
    bool controlSocket = true;
};

// What the window says about an item found by objectName.
struct ItemInfo {
    bool found = false;
    QString name;
    QString className;
    int count = 0;  // how many items carry the name (the first visible one is described)
    bool visible = false;
    bool enabled = false;
    bool activeFocus = false;
    std::optional<QString> text;
    std::optional<bool> checked;
    QRectF geometry;  // in window coordinates
};

// Drives one real kelvo-remote window from a test: starts the process on its own X display
// (and network namespace), then finds items by objectName, clicks, types and presses keys (with
// real X key codes) through the app's test control socket; see native/host/README.md for the
// protocol. Every call answers false / nullopt / a null image on failure, with `error()` saying
// why. The waits spin this thread's event loop, so relays and servers of the test keep running.
class WindowDriver {
public:
    WindowDriver();
    ~WindowDriver();
    WindowDriver(const WindowDriver&) = delete;
    WindowDriver& operator=(const WindowDriver&) = delete;

    // Starts the app and waits until its window is exposed and the control socket answers.
    bool start(const WindowOptions& options, int timeoutMs = 60000);
    QString error() const { return error_; }
    // What the app printed so far (for failure messages).
    QString output() const;
    bool running() const;
    qint64 appPid() const { return appPid_; }
    QSize windowSize() const { return windowSize_; }
    // The control socket's path (whether or not the app made it) and the app's private home.
    QString controlPath() const;
    QString homePath() const;

    // The item named `name` ("outer/inner" for an item inside another); nullopt when the
    // window did not answer, `found` false when there is no such item.
    std::optional<ItemInfo> find(const QString& name);
    // A property of the item as JSON (colours as "#aarrggbb", rects and points as objects).
    std::optional<QJsonValue> property(const QString& name, const QString& property);

    // Clicks the centre of a visible item (or `offset` from its top-left corner).
    bool click(const QString& name, Qt::MouseButton button = Qt::LeftButton,
               Qt::KeyboardModifiers modifiers = {});
    bool clickAt(const QString& name, QPointF offset, Qt::MouseButton button = Qt::LeftButton);
    // A point of the window.
    bool clickPoint(QPointF point, Qt::MouseButton button = Qt::LeftButton,
                    Qt::KeyboardModifiers modifiers = {});
    bool doubleClick(const QString& name);
    // Moves the pointer to the centre of a visible item, to a point of the window, or out of
    // the window (hover ends as when the pointer crosses the frame).
    bool moveTo(const QString& name);
    bool movePoint(QPointF point);
    bool moveOut();
    // The next save dialog of the app answers `path` (absolute) at once instead of showing.
    bool answerNextSave(const QString& path);
    // Gives the keyboard focus to the text field in (or at) the item.
    bool focus(const QString& name);
    // Types text into the focused item, key by key with the keyboard's X codes (Shift where
    // the keyboard needs it); characters the keyboard lacks arrive as an input method commit.
    bool typeText(const QString& text);
    // One key (down and up) with its modifier keys around it. `xKeyCode` 0: the code the X
    // server's keyboard gives the key.
    bool pressKey(Qt::Key key, Qt::KeyboardModifiers modifiers = {}, quint32 xKeyCode = 0);
    bool keyDown(Qt::Key key, Qt::KeyboardModifiers modifiers = {}, quint32 xKeyCode = 0);
    bool keyUp(Qt::Key key, Qt::KeyboardModifiers modifiers = {}, quint32 xKeyCode = 0);
    // The window's picture, as the window renders it.
    QImage grab();
    // Grabs and writes a PNG; false when either failed.
    bool grabTo(const QString& path);

    // Waits until an item with the name has the property at `value` (a visible item when
    // `property` is empty).
    bool waitFor(const QString& name, const QString& property, const QJsonValue& value,
                 int timeoutMs = 20000);
    bool waitForVisible(const QString& name, int timeoutMs = 20000);

    // Asks the app to quit and waits for the process to end. False also when the app's log
    // holds a QML warning (a binding loop, an error in a QML file): `error()` lists them.
    bool quit(int timeoutMs = 20000);
    // The QML warnings the app printed so far, one line each.
    QStringList qmlWarnings() const { return qmlWarnings_; }

    // One request of the protocol as it is; an empty object when no answer came.
    QJsonObject call(QJsonObject request, int timeoutMs = 30000);

private:
    bool ok(const QJsonObject& reply);
    bool key(const QString& action, Qt::Key key, Qt::KeyboardModifiers modifiers, quint32 code);
    void readReplies();
    void readOutput();
    void stop();
    qint64 findAppPid() const;

    QTemporaryDir dir_;
    QProcess process_;
    QByteArray output_;
    // The app's output not yet ended by a newline, and its QML warnings (kept apart, since the
    // output keeps only its latest part).
    QByteArray partialLine_;
    QStringList qmlWarnings_;
    QLocalSocket socket_;
    QByteArray buffer_;
    QHash<qint64, QJsonObject> replies_;
    qint64 nextId_ = 1;
    qint64 appPid_ = 0;
    QSize windowSize_;
    QString error_;
    std::unique_ptr<NamespaceLoopbackRelay> relay_;
};

}  // namespace kelvo::test
