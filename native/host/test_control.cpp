/*
 * Serves a line-based JSON protocol on a local socket and turns each request into a lookup, a
 * property read, a screenshot or synthetic input on one QQuickWindow. A connection goes from
 * accept to readLines, which parses one line at a time and passes the object to handle; the result
 * leaves through answer. A wait request is the exception: it is parked in waits_ and answered
 * later by checkWaits, which a timer repeats while waits remain. Lookups go through findAll, which
 * puts visible objects first, so the commands work on its first entry. Keys go through
 * keyWithModifiers and sendKey, where a temporary event filter adds the X codes. listen must
 * succeed before any request can arrive, and it also creates the timer that waits depend on.
 */
#include "native/host/test_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QColor>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QPointF>
#include <QQuickItem>
#include <QRectF>
#include <QSet>
#include <QTimer>
#include <QtTest/QTest>
#include <cstdio>
#include <iterator>

#include "app/core/native/native_helpers.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
// Xlib's macros that collide with Qt's names.
#undef KeyPress
#undef KeyRelease
#undef FocusIn
#undef FocusOut
#undef None
#undef Bool
#undef Status
#undef Unsorted
#undef Expose

namespace kelvo::native {

namespace {

// The native fields of a key event are protected; a member pointer formed in a derived class
// reaches them on any key event.
struct KeyEventFields : QKeyEvent {
    // The member pointers have type quint32 QKeyEvent::*, because the fields are declared in
    // QKeyEvent. They therefore apply to a plain QKeyEvent without casting it to this struct.
    static void stamp(QKeyEvent* e, quint32 scanCode, quint32 virtualKey, quint32 modifiers) {
        e->*(&KeyEventFields::m_scanCode) = scanCode;
        e->*(&KeyEventFields::m_virtualKey) = virtualKey;
        e->*(&KeyEventFields::m_nativeModifiers) = modifiers;
    }
};

// While one synthesised key travels (shortcut override, press or release), every key event of
// the application carries that key's X code, key symbol and X modifier state, as the platform's
// own events do.
class KeyStamp : public QObject {
public:
    // A filter on the application object sees an event before its receiver does, whichever object
    // that is. The destructor takes it off again, so the stamp lasts exactly as long as the scope
    // that holds it.
    KeyStamp(quint32 code, quint32 keysym, quint32 state)
        : code_(code), keysym_(keysym), state_(state) {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~KeyStamp() override { QCoreApplication::instance()->removeEventFilter(this); }
    bool eventFilter(QObject*, QEvent* e) override {
        const QEvent::Type t = e->type();
        if (t == QEvent::KeyPress || t == QEvent::KeyRelease || t == QEvent::ShortcutOverride)
            KeyEventFields::stamp(static_cast<QKeyEvent*>(e), code_, keysym_, state_);
        // False lets the event travel on to its receiver; the filter only fills in fields and
        // swallows nothing.
        return false;
    }

private:
    quint32 code_, keysym_, state_;
};

// Null when Qt runs on a platform other than X11. keycodeOf and keyFor then report code 0, which
// means "no key".
Display* xDisplay() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->display() : nullptr;
}

// XKeysymToKeycode also gives 0 for a symbol that no key produces. X key codes start at 8, so 0
// cannot be mistaken for a real key.
quint32 keycodeOf(quint32 keysym) {
    Display* d = xDisplay();
    return (d && keysym) ? quint32(XKeysymToKeycode(d, KeySym(keysym))) : 0;
}

// The key symbol of a Qt key, for keys the tests press by name.
quint32 keysymOf(int key) {
    // Letters map to the lower-case symbol, the one a key gives without Shift: Key_C (0x43)
    // becomes 'c' (0x63). This test must stand before the ASCII range below, which would return
    // the upper-case symbol.
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return quint32('a' + (key - Qt::Key_A));
    // In this range Qt key values, ASCII codes and X key symbols are the same numbers, so Key_1
    // (0x31) passes through unchanged.
    if (key >= Qt::Key_Space && key <= Qt::Key_AsciiTilde)
        return quint32(key);
    // Both sets number the function keys consecutively, so the offset carries over: Key_F5 is
    // XK_F1 + 4, which is XK_F5.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        return quint32(XK_F1 + (key - Qt::Key_F1));
    switch (key) {
        case Qt::Key_Escape: return XK_Escape;
        case Qt::Key_Tab: return XK_Tab;
        case Qt::Key_Backtab: return XK_ISO_Left_Tab;
        case Qt::Key_Backspace: return XK_BackSpace;
        case Qt::Key_Return: return XK_Return;
        case Qt::Key_Enter: return XK_KP_Enter;
        case Qt::Key_Insert: return XK_Insert;
        case Qt::Key_Delete: return XK_Delete;
        case Qt::Key_Pause: return XK_Pause;
        case Qt::Key_Print: return XK_Print;
        case Qt::Key_Home: return XK_Home;
        case Qt::Key_End: return XK_End;
        case Qt::Key_Left: return XK_Left;
        case Qt::Key_Up: return XK_Up;
        case Qt::Key_Right: return XK_Right;
        case Qt::Key_Down: return XK_Down;
        case Qt::Key_PageUp: return XK_Page_Up;
        case Qt::Key_PageDown: return XK_Page_Down;
        case Qt::Key_Shift: return XK_Shift_L;
        case Qt::Key_Control: return XK_Control_L;
        case Qt::Key_Alt: return XK_Alt_L;
        case Qt::Key_AltGr: return XK_ISO_Level3_Shift;
        case Qt::Key_Meta: return XK_Super_L;
        case Qt::Key_Super_L: return XK_Super_L;
        case Qt::Key_Super_R: return XK_Super_R;
        case Qt::Key_CapsLock: return XK_Caps_Lock;
        case Qt::Key_NumLock: return XK_Num_Lock;
        case Qt::Key_Menu: return XK_Menu;
        // Zero passes through keycodeOf as zero, so the key command refuses such a key unless the
        // request brings its own code.
        default: return 0;
    }
}

// Alt and Meta use Mod1 and Mod4, their customary places in an X modifier map. Ctrl+Shift gives
// ControlMask | ShiftMask, that is 4 | 1 = 5. Other Qt modifiers, such as the keypad flag, add
// nothing.
quint32 xState(Qt::KeyboardModifiers m) {
    quint32 s = 0;
    if (m & Qt::ShiftModifier) s |= ShiftMask;
    if (m & Qt::ControlModifier) s |= ControlMask;
    if (m & Qt::AltModifier) s |= Mod1Mask;
    if (m & Qt::MetaModifier) s |= Mod4Mask;
    return s;
}

// One key event through Qt's own delivery (shortcut override, shortcuts, the focus item).
void sendKey(QWindow* window, bool press, int key, Qt::KeyboardModifiers mods, const QString& text,
             quint32 code, quint32 keysym) {
    // The X state names the modifiers held before this event, as the server reports it.
    KeyStamp stamp(code, keysym, xState(mods));
    qt_handleKeyEvent(window, press ? QEvent::KeyPress : QEvent::KeyRelease, key, mods, text);
    // The stamp is still in scope here, so key events delivered while the queue drains carry the
    // same codes.
    QCoreApplication::processEvents();
}

struct Modifier {
    Qt::KeyboardModifier flag;
    Qt::Key key;
};
// The order matters: keys are pressed from first to last and released from last to first.
constexpr Modifier kModifiers[] = {{Qt::ControlModifier, Qt::Key_Control},
                                   {Qt::ShiftModifier, Qt::Key_Shift},
                                   {Qt::AltModifier, Qt::Key_Alt},
                                   {Qt::MetaModifier, Qt::Key_Meta}};

// A key with its modifiers: the modifier keys go down first and up last, each with its own
// code, as on a keyboard.
void keyWithModifiers(QWindow* window, const QString& action, int key, Qt::KeyboardModifiers mods,
                      const QString& text, quint32 code, quint32 keysym) {
    // Any action other than "press" and "release" leaves both flags true and so does the whole
    // stroke; callers use "click" for that.
    const bool press = action != QLatin1String("release");
    const bool release = action != QLatin1String("press");
    // Holds the modifiers already down. For Ctrl+Shift+K, Control is sent with none, Shift with
    // Control, and K with both.
    Qt::KeyboardModifiers held;
    if (press) {
        for (const Modifier& m : kModifiers) {
            if (!(mods & m.flag)) continue;
            const quint32 sym = keysymOf(m.key);
            sendKey(window, true, m.key, held, {}, keycodeOf(sym), sym);
            // Added only after the event is sent, because a modifier's own press must not yet show
            // it as held.
            held |= m.flag;
        }
        sendKey(window, true, key, mods, text, code, keysym);
    }
    if (release) {
        sendKey(window, false, key, mods, text, code, keysym);
        // Starts from the full set instead of what the press branch gathered, since a lone
        // "release" skips that branch and its modifiers were pressed by an earlier request.
        held = mods;
        // The index is signed so that the loop can end by going below zero.
        for (int i = int(std::size(kModifiers)) - 1; i >= 0; --i) {
            const Modifier& m = kModifiers[i];
            if (!(mods & m.flag)) continue;
            const quint32 sym = keysymOf(m.key);
            sendKey(window, false, m.key, held, {}, keycodeOf(sym), sym);
            // Cleared after sending: a modifier's own release still reports it as held, the mirror
            // image of the press.
            held &= ~m.flag;
        }
    }
}

// A character as typed on the server's keyboard: its key code and whether Shift gives it; no
// code for characters the keyboard has no key for.
struct TypedKey {
    quint32 code = 0;
    quint32 keysym = 0;
    bool shift = false;
};

// X key symbols for printable Latin-1 characters equal their character codes, so 'é' is looked up
// directly as 0xe9. Control characters such as a newline, and anything above 0xff, return with
// code 0, and the type command commits them as text instead.
TypedKey keyFor(QChar c) {
    TypedKey k;
    Display* d = xDisplay();
    if (!d || c.unicode() < 0x20 || c.unicode() > 0xff)
        return k;
    k.keysym = c.unicode();
    k.code = keycodeOf(k.keysym);
    // Shift is reported only when the plain level of the key does not give the character and the
    // shifted level does. With a US layout 'A' sits on the second level of the key that gives 'a',
    // so shift is true; '1' is found on the first level, so it stays false. Only the first layout
    // group is consulted.
    if (k.code)
        k.shift = XkbKeycodeToKeysym(d, KeyCode(k.code), 0, 0) != KeySym(k.keysym) &&
                  XkbKeycodeToKeysym(d, KeyCode(k.code), 0, 1) == KeySym(k.keysym);
    return k;
}

// Qt names Latin-1 keys by their upper-case code, so 'a' becomes 0x41, Key_A. A few characters
// leave the range when upper-cased: 'ÿ' (0xff) turns into U+0178 and yields 0.
int qtKeyFor(QChar c) {
    const QChar upper = c.toUpper();
    return upper.unicode() <= 0xff ? int(upper.unicode()) : 0;
}

// Turns a property value into something a client can compare. A null result means "no value", and
// a wait without an expected value keeps waiting on it.
QJsonValue toJson(const QVariant& v) {
    if (!v.isValid() || v.isNull())
        return QJsonValue();
    switch (v.metaType().id()) {
        case QMetaType::QColor:
            // The alpha comes first and is included even for opaque colours: opaque red reads
            // "#ffff0000", and a client must compare with that form.
            return v.value<QColor>().name(QColor::HexArgb);
        case QMetaType::QRectF:
        case QMetaType::QRect: {
            const QRectF r = v.toRectF();
            return QJsonObject{{"x", r.x()}, {"y", r.y()}, {"width", r.width()}, {"height", r.height()}};
        }
        case QMetaType::QPointF:
        case QMetaType::QPoint: {
            const QPointF p = v.toPointF();
            return QJsonObject{{"x", p.x()}, {"y", p.y()}};
        }
        case QMetaType::QSizeF:
        case QMetaType::QSize: {
            const QSizeF s = v.toSizeF();
            return QJsonObject{{"width", s.width()}, {"height", s.height()}};
        }
        default:
            break;
    }
    // An object reference is answered by the object's name, which is also how requests address
    // items. A null pointer gives JSON null, while an unnamed object gives an empty string.
    if (v.metaType().flags() & QMetaType::PointerToQObject) {
        QObject* o = v.value<QObject*>();
        return o ? QJsonValue(o->objectName()) : QJsonValue();
    }
    const QJsonValue j = QJsonValue::fromVariant(v);
    if (!j.isNull() && !j.isUndefined())
        return j;
    // Last resort for types that the JSON conversion leaves empty: their string form if they have
    // one, otherwise null.
    return v.canConvert<QString>() ? QJsonValue(v.toString()) : QJsonValue();
}

// Qt's fuzzy comparison is relative, so it fails near zero: 0 and 1e-15 would count as different.
// Adding 1 to both sides makes the tolerance about 1e-12 there, and the two compare equal.
// Everything that is not a pair of numbers must match exactly, type included.
bool sameValue(const QJsonValue& a, const QJsonValue& b) {
    if (a.isDouble() && b.isDouble())
        return qFuzzyCompare(1.0 + a.toDouble(), 1.0 + b.toDouble());
    return a == b;
}

// The item that stands for an object on the screen: the object itself, or a popup's own item.
QQuickItem* itemOf(QObject* o) {
    if (auto* item = qobject_cast<QQuickItem*>(o))
        return item;
    if (!o)
        return nullptr;
    // A popup is a plain QObject with a contentItem, and the parent of that item is the one drawn
    // on the screen. An object without such a property yields an invalid variant, hence a null
    // pointer here.
    auto* content = o->property("contentItem").value<QQuickItem*>();
    if (!content)
        return nullptr;
    return content->parentItem() ? content->parentItem() : content;
}

// Brings the item's place up to date as the next frame will show it: rows, columns and layouts
// place their children when they are polished, just before a frame, so an item asked for right
// after a change may still stand where it stood before (a click there would miss).
void settle(QQuickItem* item) {
    QList<QQuickItem*> chain;
    // The chain runs from the root down to the item, because polishing a parent can move or resize
    // its children, which then have to be polished after it.
    for (QQuickItem* p = item; p; p = p->parentItem())
        chain.prepend(p);
    for (QQuickItem* p : chain)
        p->ensurePolished();
}

bool visibleObject(QObject* o) {
    QQuickItem* item = itemOf(o);
    // QQuickItem::isVisible already takes hidden ancestors into account; the window has to be
    // checked separately.
    if (!item || !item->isVisible() || !item->window() || !item->window()->isVisible())
        return false;
    if (!qobject_cast<QQuickItem*>(o))
        return o->property("visible").toBool();
    return true;
}

// collect and collectBelow call each other: one tests a single object, the other visits whatever
// hangs below it.
void collect(QObject* from, const QString& name, QList<QObject*>& out, QSet<QObject*>& seen);

// Everything below `from`: its child items, its QObject children, and for a popup the items of
// its content, which hang under the window's overlay rather than under the popup.
void collectBelow(QObject* from, const QString& name, QList<QObject*>& out, QSet<QObject*>& seen) {
    if (auto* item = qobject_cast<QQuickItem*>(from))
        for (QQuickItem* child : item->childItems())
            collect(child, name, out, seen);
    for (QObject* child : from->children())
        collect(child, name, out, seen);
    if (!qobject_cast<QQuickItem*>(from))
        if (auto* content = from->property("contentItem").value<QQuickItem*>())
            collect(content, name, out, seen);
}

void collect(QObject* from, const QString& name, QList<QObject*>& out, QSet<QObject*>& seen) {
    // An item is often both the visual child and the QObject child of the same parent, so the walk
    // reaches it twice. The set keeps it from being counted twice and also stops the recursion if
    // the references form a loop.
    if (!from || seen.contains(from))
        return;
    seen.insert(from);
    if (from->objectName() == name)
        out.append(from);
    // A match does not end the descent, so an object of the same name nested inside it is found
    // too, after its ancestor.
    collectBelow(from, name, out, seen);
}

// Items by name; "outer/inner" names an item inside another. Visible ones first, in tree order.
QList<QObject*> findAll(QQuickWindow* window, const QString& path) {
    QList<QObject*> scope{window->contentItem()};
    // Each part of the path narrows the scope. For "toolbar/save" the first round gathers every
    // "toolbar" in the window, and the second gathers every "save" below any of those.
    for (const QString& part : path.split('/', Qt::SkipEmptyParts)) {
        QList<QObject*> found;
        QSet<QObject*> seen;
        for (QObject* s : scope) {
            // Marks the starting object as seen so that only things below it can match. The set is
            // shared by the whole round, so an object below two starting points is reported once.
            seen.insert(s);
            collectBelow(s, part, found, seen);
        }
        scope = found;
        if (scope.isEmpty())
            break;
    }
    // A path without any part, such as an empty name, would leave the window's content item in the
    // scope; it must count as no match.
    if (path.split('/', Qt::SkipEmptyParts).isEmpty())
        return {};
    // Splitting into two lists keeps tree order within each. It also means that if the first
    // result is hidden, every match is hidden, so callers need to test only that one.
    QList<QObject*> visible, hidden;
    for (QObject* o : scope)
        (visibleObject(o) ? visible : hidden).append(o);
    return visible + hidden;
}

QJsonObject describe(QObject* o, int count) {
    QQuickItem* item = itemOf(o);
    QJsonObject d{{"name", o->objectName()},
                  {"className", QString::fromLatin1(o->metaObject()->className())},
                  {"count", count},
                  {"visible", visibleObject(o)},
                  {"enabled", item ? item->isEnabled() && o->property("enabled").toBool() : false}};
    if (item) {
        // Scene coordinates, the same space in which unnamed click and move points are given, so a
        // client can compute a point from this rectangle. Transforms of the ancestors are
        // included.
        const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        d.insert("x", r.x());
        d.insert("y", r.y());
        d.insert("width", r.width());
        d.insert("height", r.height());
        d.insert("activeFocus", item->hasActiveFocus());
    }
    // An object without a text property gives an invalid variant, and the field is then left out,
    // which differs from an empty text. The checked field below works the same way.
    const QVariant text = o->property("text");
    if (text.isValid())
        d.insert("text", text.toString());
    const QVariant checked = o->property("checked");
    if (checked.isValid())
        d.insert("checked", checked.toBool());
    return d;
}

bool isEditor(QQuickItem* item) {
    // Recognises editors by what they offer, not by class, so single-line, multi-line and styled
    // text fields all qualify.
    return item->metaObject()->indexOfProperty("cursorPosition") >= 0;
}

// The text editor a focus request means: the item itself, or the first visible editor in it.
QQuickItem* editorIn(QQuickItem* item) {
    if (!item || isEditor(item))
        return item;
    // Depth first, and invisible branches are skipped, so a hidden editor is never chosen.
    for (QQuickItem* child : item->childItems()) {
        if (!child->isVisible())
            continue;
        if (QQuickItem* e = editorIn(child); e && isEditor(e))
            return e;
    }
    // Null tells the focus command to fall back on the item itself.
    return nullptr;
}

Qt::MouseButton buttonOf(const QString& name) {
    if (name == QLatin1String("right")) return Qt::RightButton;
    if (name == QLatin1String("middle")) return Qt::MiddleButton;
    if (name == QLatin1String("back")) return Qt::BackButton;
    if (name == QLatin1String("forward")) return Qt::ForwardButton;
    // An absent or unknown button name means a left click.
    return Qt::LeftButton;
}

QJsonObject failure(const QString& error) { return QJsonObject{{"ok", false}, {"error", error}}; }

}  // namespace

// One parked wait request: where to answer, what to look for and until when. An empty property
// means that the item only has to be visible.
struct TestControl::Wait {
    // Becomes null when the socket is deleted after a disconnect; answer then drops the reply.
    QPointer<QLocalSocket> socket;
    QJsonValue id;
    QString name, property;
    QJsonValue value;
    // True when the request gave no value: anything that is not null satisfies the wait.
    bool anyValue = false;
    QDeadlineTimer deadline;
    // What the latest poll found, kept only for the timeout message.
    QString last;
};

std::unique_ptr<TestControl> TestControl::startFromEnvironment(QQuickWindow* window) {
    const QString path = qEnvironmentVariable(kEnvironmentVariable);
    if (path.isEmpty())
        return nullptr;
    auto control = std::make_unique<TestControl>(window);
    QString error;
    if (!control->listen(path, &error)) {
        std::fprintf(stderr, "kelvo-remote: no test control socket: %s\n", qPrintable(error));
        return nullptr;
    }
    return control;
}

TestControl::TestControl(QQuickWindow* window, QObject* parent) : QObject(parent), window_(window) {
    // Connecting here is enough, because no connection can arrive before listen starts the server.
    connect(&server_, &QLocalServer::newConnection, this, &TestControl::accept);
}

TestControl::~TestControl() { server_.close(); }

bool TestControl::listen(const QString& path, QString* error) {
    const QFileInfo socketInfo(path);
    if (!socketInfo.isAbsolute()) {
        *error = QStringLiteral("the socket path is not absolute");
        return false;
    }
    // The folder is the test's own: this user's, closed to the group and to others. A socket
    // file already there is left alone: this process never removes what it did not make.
    struct stat folder {};
    const QByteArray dir = QFile::encodeName(socketInfo.absolutePath());
    // lstat does not follow a symbolic link, so a link in place of the folder is rejected even if
    // it points to a suitable directory.
    if (::lstat(dir.constData(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        *error = QStringLiteral("the socket's folder does not exist");
        return false;
    }
    // Any permission bit for group or others refuses the folder: 0700 passes, 0750 does not,
    // because its 050 part overlaps S_IRWXG.
    if (folder.st_uid != ::geteuid() || (folder.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        *error = QStringLiteral("the socket's folder is not this user's alone");
        return false;
    }
    // exists() follows links and is false for a dangling one, so the link itself has to be tested
    // too.
    if (socketInfo.exists() || socketInfo.isSymLink()) {
        *error = QStringLiteral("something already exists at the socket path");
        return false;
    }
    // Has to be set before listen, since the option takes effect when the socket is created.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(path)) {
        *error = server_.errorString();
        return false;
    }
    ::chmod(QFile::encodeName(path).constData(), 0600);
    // Made only once listening has succeeded, and not started here; the first wait that cannot be
    // answered at once starts it.
    waitTimer_ = new QTimer(this);
    waitTimer_->setInterval(50);
    connect(waitTimer_, &QTimer::timeout, this, &TestControl::checkWaits);
    return true;
}

void TestControl::accept() {
    // Takes every pending connection, as several may be queued by the time this slot runs.
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readLines(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void TestControl::readLines(QLocalSocket* socket) {
    // A request may spin the event loop (QTest does); lines that arrive meanwhile wait their turn.
    if (socket->property("kelvoBusy").toBool())
        return;
    // The flag sits on the socket, so another client is still served while this one is busy. Lines
    // that arrive in the meantime stay buffered, and the loop below picks them up.
    socket->setProperty("kelvoBusy", true);
    // An incomplete line stays in the buffer until the rest of it arrives and readyRead fires
    // again.
    while (socket->canReadLine()) {
        const QByteArray line = socket->readLine().trimmed();
        if (line.isEmpty())
            continue;
        QJsonParseError parseError{};
        const QJsonDocument doc = QJsonDocument::fromJson(line, &parseError);
        if (!doc.isObject()) {
            // This answer carries no id, because none could be read. The connection stays open and
            // the next line is handled as usual.
            answer(socket, failure(QStringLiteral("not a JSON object: ") + parseError.errorString()));
            continue;
        }
        handle(socket, doc.object());
    }
    socket->setProperty("kelvoBusy", false);
}

// Replies count as successful unless they already say otherwise, so only failure sets "ok" itself.
// A null or disconnected socket is ignored, which can happen to a wait whose client has gone.
void TestControl::answer(QLocalSocket* socket, QJsonObject reply) {
    if (!socket || socket->state() != QLocalSocket::ConnectedState)
        return;
    if (!reply.contains("ok"))
        reply.insert("ok", true);
    // Compact JSON contains no raw line break, so each reply is exactly one line.
    socket->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
    // Pushes the bytes out now instead of at the next turn of the event loop, which matters most
    // for the reply to quit.
    socket->flush();
}

void TestControl::handle(QLocalSocket* socket, const QJsonObject& request) {
    const QJsonValue id = request.value("id");
    const QString cmd = request.value("cmd").toString();
    // The id comes back unchanged so that a client can match replies, because a wait may be
    // answered after later requests. A request without an id gets a reply without one, as
    // inserting an undefined value leaves the key out.
    auto reply = [&](QJsonObject r) {
        r.insert("id", id);
        answer(socket, std::move(r));
    };
    // Commands that send input call this first, because keys only reach the focus item of an
    // active window. The wait runs the event loop for up to five seconds, so other events are
    // handled during it.
    auto activate = [this] {
        if (!window_->isActive()) {
            window_->requestActivate();
            // Without a window manager activation is immediate; a refusal shows in the answers.
            const bool active = QTest::qWaitForWindowActive(window_, 5000);
            Q_UNUSED(active);
        }
    };
    const QString name = request.value("name").toString();

    if (cmd == QLatin1String("hello")) {
        return reply({{"pid", qint64(QCoreApplication::applicationPid())},
                      {"width", window_->width()},
                      {"height", window_->height()},
                      {"exposed", window_->isExposed()},
                      {"active", window_->isActive()}});
    }
    if (cmd == QLatin1String("quit")) {
        reply({});
        // Quits from the event loop, not from here, so that this call and readLines can return
        // first.
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        return;
    }
    if (cmd == QLatin1String("find")) {
        // Not finding the item is a valid answer here, with found set to false; property, click
        // and focus treat it as a failure.
        const QList<QObject*> all = findAll(window_, name);
        if (all.isEmpty())
            return reply({{"found", false}});
        QJsonObject item = describe(all.first(), int(all.size()));
        item.insert("found", true);
        return reply(item);
    }
    if (cmd == QLatin1String("property")) {
        const QList<QObject*> all = findAll(window_, name);
        if (all.isEmpty())
            return reply(failure(QStringLiteral("no item named \"%1\"").arg(name)));
        const QString property = request.value("property").toString();
        QObject* o = all.first();
        // property() returns an invalid value both for a missing property and for an unset one, so
        // existence is checked first, among declared and dynamic properties alike.
        if (o->metaObject()->indexOfProperty(property.toLatin1().constData()) < 0 &&
            !o->dynamicPropertyNames().contains(property.toLatin1()))
            return reply(failure(QStringLiteral("\"%1\" (%2) has no property \"%3\"")
                                     .arg(name, QString::fromLatin1(o->metaObject()->className()),
                                          property)));
        return reply({{"value", toJson(o->property(property.toLatin1().constData()))}});
    }
    if (cmd == QLatin1String("click")) {
        QPointF point;
        if (!name.isEmpty()) {
            const QList<QObject*> all = findAll(window_, name);
            if (all.isEmpty())
                return reply(failure(QStringLiteral("no item named \"%1\"").arg(name)));
            QObject* o = all.first();
            if (!visibleObject(o))
                return reply(failure(QStringLiteral("\"%1\" is not visible").arg(name)));
            QQuickItem* item = itemOf(o);
            // Must come before the size is read and the point is mapped, since both can change
            // when the item is polished.
            settle(item);
            // Offsets count from the item's top left corner, and the default is its centre: (40,
            // 12) for an item of 80 by 24. The presence of "x" alone decides, so a "y" without it
            // is ignored.
            const QPointF offset = request.contains("x")
                                       ? QPointF(request.value("x").toDouble(), request.value("y").toDouble())
                                       : QPointF(item->width() / 2, item->height() / 2);
            point = item->mapToScene(offset);
        } else {
            point = QPointF(request.value("x").toDouble(), request.value("y").toDouble());
        }
        // An item can be visible and still lie outside the window, for example scrolled out of
        // view; this makes that an error instead of a click that hits nothing.
        if (!QRectF(0, 0, window_->width(), window_->height()).contains(point))
            return reply(failure(QStringLiteral("the point (%1, %2) lies outside the window")
                                     .arg(point.x()).arg(point.y())));
        const Qt::MouseButton button = buttonOf(request.value("button").toString());
        // The number is the raw Qt flag value: 67108864 (0x04000000) is Control.
        const auto mods = Qt::KeyboardModifiers(request.value("modifiers").toInt());
        const QPoint at = point.toPoint();
        activate();
        // The pointer arrives before the button goes down, so hover handlers run first, as with a
        // real mouse.
        QTest::mouseMove(window_, at);
        if (request.value("double").toBool())
            QTest::mouseDClick(window_, button, mods, at);
        else
            QTest::mouseClick(window_, button, mods, at);
        // Reports the point actually used, rounded to whole pixels: (40.5, 12.2) becomes (41, 12).
        return reply({{"x", at.x()}, {"y", at.y()}});
    }
    if (cmd == QLatin1String("move")) {
        activate();
        if (request.value("out").toBool()) {
            // Out of the window: a last move beyond its edge, then the leave the platform sends,
            // so hover handlers see the pointer go as they do when it crosses the frame.
            QTest::mouseMove(window_, QPoint(-1, -1));
            QEvent leave(QEvent::Leave);
            QCoreApplication::sendEvent(window_, &leave);
            return reply({{"out", true}});
        }
        // The target is found as for click: a named item with an optional offset, or a point in
        // the window.
        QPointF point;
        if (!name.isEmpty()) {
            const QList<QObject*> all = findAll(window_, name);
            if (all.isEmpty())
                return reply(failure(QStringLiteral("no item named \"%1\"").arg(name)));
            QObject* o = all.first();
            if (!visibleObject(o))
                return reply(failure(QStringLiteral("\"%1\" is not visible").arg(name)));
            QQuickItem* item = itemOf(o);
            settle(item);
            const QPointF offset = request.contains("x")
                                       ? QPointF(request.value("x").toDouble(), request.value("y").toDouble())
                                       : QPointF(item->width() / 2, item->height() / 2);
            point = item->mapToScene(offset);
        } else {
            point = QPointF(request.value("x").toDouble(), request.value("y").toDouble());
        }
        if (!QRectF(0, 0, window_->width(), window_->height()).contains(point))
            return reply(failure(QStringLiteral("the point (%1, %2) lies outside the window")
                                     .arg(point.x()).arg(point.y())));
        const QPoint at = point.toPoint();
        QTest::mouseMove(window_, at);
        return reply({{"x", at.x()}, {"y", at.y()}});
    }
    if (cmd == QLatin1String("savePath")) {
        const QString path = request.value("path").toString();
        // A relative path would depend on the working directory of this process, which the client
        // need not share.
        if (!QFileInfo(path).isAbsolute())
            return reply(failure(QStringLiteral("the save path is not absolute")));
        app::answerNextSaveDialog(path);
        return reply({});
    }
    if (cmd == QLatin1String("openPath")) {
        const QString path = request.value("path").toString();
        if (!QFileInfo(path).isAbsolute())
            return reply(failure(QStringLiteral("the open path is not absolute")));
        app::answerNextOpenDialog(path);
        return reply({});
    }
    if (cmd == QLatin1String("focus")) {
        const QList<QObject*> all = findAll(window_, name);
        if (all.isEmpty())
            return reply(failure(QStringLiteral("no item named \"%1\"").arg(name)));
        if (!visibleObject(all.first()))
            return reply(failure(QStringLiteral("\"%1\" is not visible").arg(name)));
        // A name often belongs to a wrapper around a text field; focusing the editor inside it is
        // what makes typing work.
        QQuickItem* target = editorIn(itemOf(all.first()));
        if (!target)
            target = itemOf(all.first());
        activate();
        target->forceActiveFocus(Qt::OtherFocusReason);
        // Lets handlers triggered by the focus change run, so the reply describes the settled
        // state.
        QCoreApplication::processEvents();
        // The class name shows which item really got the focus, the named one or an editor inside
        // it.
        return reply({{"activeFocus", target->hasActiveFocus()},
                      {"className", QString::fromLatin1(target->metaObject()->className())}});
    }
    if (cmd == QLatin1String("type")) {
        activate();
        const QString text = request.value("text").toString();
        for (const QChar c : text) {
            const TypedKey k = keyFor(c);
            if (!k.code) {
                // A character without a key on this keyboard arrives as an input method's
                // commit, as it would from a compose or a language switcher.
                if (QObject* focus = QGuiApplication::focusObject()) {
                    QInputMethodEvent commit;
                    commit.setCommitString(QString(c));
                    QCoreApplication::sendEvent(focus, &commit);
                }
                continue;
            }
            // Each character is a complete stroke. On a US layout 'A' becomes Shift down, A down,
            // A up, Shift up.
            keyWithModifiers(window_, QStringLiteral("click"), qtKeyFor(c),
                             k.shift ? Qt::ShiftModifier : Qt::NoModifier, QString(c), k.code, k.keysym);
        }
        return reply({});
    }
    if (cmd == QLatin1String("key")) {
        activate();
        const int key = request.value("key").toInt();
        const auto mods = Qt::KeyboardModifiers(request.value("modifiers").toInt());
        const quint32 keysym = keysymOf(key);
        // A code in the request wins over the keyboard lookup, which also allows keys that
        // keysymOf does not know.
        const quint32 code = request.contains("code") ? quint32(request.value("code").toInt())
                                                      : keycodeOf(keysym);
        if (!code)
            return reply(failure(QStringLiteral("no X key code for key 0x%1").arg(key, 0, 16)));
        QString text = request.value("text").toString();
        // Without an explicit text, a printable key produces its own character: Key_A gives "a",
        // and "A" with Shift. With Control, Alt or Meta the text stays empty, as the stroke is
        // then a command.
        if (!request.contains("text") && key >= Qt::Key_Space && key <= Qt::Key_AsciiTilde &&
            !(mods & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
            const QChar c(key);
            text = (mods & Qt::ShiftModifier) ? QString(c.toUpper()) : QString(c.toLower());
        } else if (!request.contains("text")) {
            // These keys carry a control character as their text; any other key without a given
            // text sends none.
            switch (key) {
                case Qt::Key_Escape: text = QStringLiteral("\x1b"); break;
                case Qt::Key_Return:
                case Qt::Key_Enter: text = QStringLiteral("\r"); break;
                case Qt::Key_Tab: text = QStringLiteral("\t"); break;
                case Qt::Key_Backspace: text = QStringLiteral("\b"); break;
                default: break;
            }
        }
        // "press" alone leaves the key and its modifiers down until a "release" request with the
        // same key and modifiers lifts them.
        const QString action = request.value("action").toString(QStringLiteral("click"));
        keyWithModifiers(window_, action, key, mods, text, code, keysym);
        return reply({{"code", qint64(code)}});
    }
    if (cmd == QLatin1String("grab")) {
        const QImage image = window_->grabWindow();
        if (image.isNull())
            return reply(failure(QStringLiteral("the window could not be grabbed")));
        QByteArray png;
        // The buffer writes straight into png, which therefore has to outlive it.
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        // Base64 lets the binary image travel inside a JSON line. Width and height are in image
        // pixels and can exceed the window size on a scaled display: 800 units at a ratio of 2
        // give 1600.
        return reply({{"png", QString::fromLatin1(png.toBase64())},
                      {"width", image.width()},
                      {"height", image.height()}});
    }
    if (cmd == QLatin1String("wait")) {
        auto w = std::make_unique<Wait>();
        w->socket = socket;
        w->id = id;
        w->name = name;
        w->property = request.value("property").toString();
        // Presence is tested, not content, so an explicit null in the request waits for the
        // property to become null.
        w->anyValue = !request.contains("value");
        w->value = request.value("value");
        // Ten seconds by default; a timeout of 0 allows a single check and then answers either
        // way.
        w->deadline = QDeadlineTimer(request.value("timeoutMs").toInt(10000));
        waits_.push_back(std::move(w));
        // The first check happens at once, so a condition that already holds is answered without
        // waiting for the timer.
        checkWaits();
        if (!waits_.empty() && !waitTimer_->isActive())
            waitTimer_->start();
        return;
    }
    reply(failure(QStringLiteral("unknown command \"%1\"").arg(cmd)));
}

// Searches the tree afresh for each wait on every pass, because items may be created, renamed or
// destroyed between two polls. Each wait ends with one answer, either the match or a timeout.
void TestControl::checkWaits() {
    for (auto it = waits_.begin(); it != waits_.end();) {
        Wait& w = **it;
        bool done = false;
        QJsonObject reply;
        const QList<QObject*> all = findAll(window_, w.name);
        if (w.property.isEmpty()) {
            // No property: the item exists and is visible.
            if (!all.isEmpty() && visibleObject(all.first())) {
                reply = describe(all.first(), int(all.size()));
                done = true;
            } else {
                w.last = all.isEmpty() ? QStringLiteral("no such item") : QStringLiteral("hidden");
            }
        } else if (!all.isEmpty()) {
            QObject* match = nullptr;
            QJsonValue seen;
            // Any object of that name can satisfy the wait, not just the first, and the visible
            // ones are tried first.
            for (QObject* o : all) {
                const QJsonValue v = toJson(o->property(w.property.toLatin1().constData()));
                // Keeps the first value that is not null, so that a timeout message shows
                // something useful.
                if (seen.isUndefined() || seen.isNull())
                    seen = v;
                if (w.anyValue ? !(v.isNull() || v.isUndefined()) : sameValue(v, w.value)) {
                    match = o;
                    seen = v;
                    break;
                }
            }
            if (match) {
                // Describes the object that matched, which need not be the first in the list.
                reply = describe(match, int(all.size()));
                reply.insert("value", seen);
                done = true;
            } else {
                // A JSON document can hold only an object or an array, so the value is wrapped:
                // false shows up as [false] in the message.
                w.last = QString::fromUtf8(QJsonDocument(QJsonArray{seen}).toJson(QJsonDocument::Compact));
            }
        } else {
            w.last = QStringLiteral("no such item");
        }
        // Tested after the condition, so a wait that comes true on its last poll still succeeds. A
        // timeout reads like: timed out waiting for "save" enabled = [true]: last [false].
        if (!done && w.deadline.hasExpired()) {
            reply = failure(QStringLiteral("timed out waiting for \"%1\"%2: last %3")
                                .arg(w.name,
                                     w.property.isEmpty() ? QString()
                                                          : QStringLiteral(" %1 = %2").arg(
                                                                w.property,
                                                                QString::fromUtf8(
                                                                    QJsonDocument(QJsonArray{w.value})
                                                                        .toJson(QJsonDocument::Compact))),
                                     w.last));
            done = true;
        }
        if (done) {
            reply.insert("id", w.id);
            // The answer goes out before the erase, which destroys the wait that w refers to.
            answer(w.socket, reply);
            it = waits_.erase(it);
        } else {
            ++it;
        }
    }
    // No polling while nothing is waiting. The pointer is null until listen has succeeded.
    if (waits_.empty() && waitTimer_)
        waitTimer_->stop();
}

}  // namespace kelvo::native
