/*
 * Finds the focused element of a process through blocking calls on the accessibility bus.
 * focused() opens or reuses a private connection, turns the process id into a unique bus name,
 * picks the application's active top-level window and searches its tree breadth first for a
 * focused node. The connection is kept between calls and reopened once it has dropped. Failing to
 * reach the bus, the application or a node in the walk ends the search with no result, whereas a
 * missing role or frame only leaves that detail out of the element.
 */
#include "native/platform/x11/atspi_focus.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QList>
#include <QUuid>

#include "toolkit/clock.h"

namespace {

struct AtspiRef {
    QString service;
    QDBusObjectPath path;
};

// Writing and reading must keep the same field order, service then path, because D-Bus structures
// are matched by position and not by name.
QDBusArgument& operator<<(QDBusArgument& a, const AtspiRef& r) {
    a.beginStructure();
    a << r.service << r.path;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, AtspiRef& r) {
    a.beginStructure();
    a >> r.service >> r.path;
    a.endStructure();
    return a;
}

}  // namespace

// Qt requires this macro outside any namespace, which is why AtspiRef is declared before the kelvo
// namespace opens.
Q_DECLARE_METATYPE(AtspiRef)

namespace kelvo::platform::x11 {

namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr int kStateActive = 1;
constexpr int kStateEditable = 7;
constexpr int kStateFocused = 12;
constexpr int kStateReadOnly = 43;

// The set must be 64 bits wide: kStateReadOnly is 43, beyond the reach of a single 32-bit word.
bool has(quint64 states, int state) {
    return (states >> state) & 1u;
}

}  // namespace

// Qt looks connections up by name across the whole process, so a unique name keeps one instance
// from sharing or closing the connection of another.
AtspiFocus::AtspiFocus(Clock& clock)
    : clock_(clock),
      connectionName_(QStringLiteral("kelvo-atspi-") +
                      QUuid::createUuid().toString(QUuid::WithoutBraces)) {
    qDBusRegisterMetaType<AtspiRef>();
    qDBusRegisterMetaType<QList<AtspiRef>>();
}

AtspiFocus::~AtspiFocus() {
    if (connected_)
        QDBusConnection::disconnectFromBus(connectionName_);
}

FocusKind AtspiFocus::kindOf(const std::optional<QString>& roleName,
                             const std::optional<quint64>& states) {
    if (!roleName || roleName->isEmpty())
        return FocusKind::Unknown;
    const QString role = roleName->toLower();
    // Decided before the states are looked at, so a password field is Protected even when its
    // states could not be read.
    if (role == QLatin1String("password text"))
        return FocusKind::Protected;
    if (role == QLatin1String("text") || role == QLatin1String("entry") ||
        role == QLatin1String("paragraph")) {
        if (!states)
            return FocusKind::Unknown;
        // Bit 7 alone gives Editable; bits 7 and 43 together give Other, as does a text role with
        // neither.
        return has(*states, kStateEditable) && !has(*states, kStateReadOnly) ? FocusKind::Editable
                                                                             : FocusKind::Other;
    }
    return FocusKind::Other;
}

bool AtspiFocus::isTerminal(const std::optional<QString>& roleName) {
    return roleName && roleName->compare(QLatin1String("terminal"), Qt::CaseInsensitive) == 0;
}

bool AtspiFocus::connect() {
    if (connected_ && QDBusConnection(connectionName_).isConnected())
        return true;
    // A dropped connection still occupies its name, so it is removed before the same name is
    // opened again.
    if (connected_)
        QDBusConnection::disconnectFromBus(connectionName_);
    connected_ = false;
    // The accessibility bus is its own bus; the session bus tells where it is (and starts it).
    QDBusMessage m = QDBusMessage::createMethodCall(
        QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
        QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
    const QDBusReply<QString> address =
        QDBusConnection::sessionBus().call(m, QDBus::Block, kCallTimeoutMs * 4);
    if (!address.isValid() || address.value().isEmpty())
        return false;
    QDBusConnection c = QDBusConnection::connectToBus(address.value(), connectionName_);
    // Set even if opening failed: the flag says the name has been used and needs disconnecting,
    // while isConnected() tells whether the link works.
    connected_ = true;
    return c.isConnected();
}

std::optional<QString> AtspiFocus::busNameOf(qint64 pid) {
    QDBusConnection bus(connectionName_);
    const QDBusReply<QStringList> names = bus.call(
        QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListNames")),
        QDBus::Block, kCallTimeoutMs);
    if (!names.isValid())
        return std::nullopt;
    for (const QString& name : names.value()) {
        // Well-known names are only aliases of unique ones, which start with a colon, so asking
        // about them would repeat work. This object's own connection is left out too.
        if (!name.startsWith(QLatin1Char(':')) || name == bus.baseService())
            continue;
        QDBusMessage m = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID"));
        m << name;
        const QDBusReply<uint> p = bus.call(m, QDBus::Block, kCallTimeoutMs);
        // A client may leave the bus between the listing and this question; its error reply just
        // moves the search on. The first connection of the process that matches is used.
        if (p.isValid() && qint64(p.value()) == pid)
            return name;
    }
    return std::nullopt;
}

std::optional<AtspiFocus::Element> AtspiFocus::focused(qint64 pid) {
    // Taken before connecting, so time spent on the connection and the name lookup is charged
    // against the walk.
    const qint64 deadline = clock_.uptimeMs() + kBudgetMs;
    if (pid <= 0 || !connect())
        return std::nullopt;
    const auto service = busNameOf(pid);
    if (!service)
        return std::nullopt;
    QDBusConnection bus(connectionName_);

    const auto call = [&](const QString& path, const char* iface, const char* method,
                          const QVariantList& args = {}) -> std::optional<QDBusMessage> {
        if (clock_.uptimeMs() > deadline)
            return std::nullopt;
        QDBusMessage m = QDBusMessage::createMethodCall(*service, path, QString::fromLatin1(iface),
                                                        QString::fromLatin1(method));
        m.setArguments(args);
        QDBusMessage r = bus.call(m, QDBus::Block, kCallTimeoutMs);
        // Replies without arguments are refused here, which lets the helpers below call first()
        // without checking.
        if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty())
            return std::nullopt;
        return r;
    };
    const auto children = [&](const QString& path) -> std::optional<QList<AtspiRef>> {
        const auto r = call(path, kAccessible, "GetChildren");
        if (!r)
            return std::nullopt;
        QList<AtspiRef> list;
        r->arguments().first().value<QDBusArgument>() >> list;
        return list;
    };
    const auto states = [&](const QString& path) -> std::optional<quint64> {
        const auto r = call(path, kAccessible, "GetState");
        if (!r)
            return std::nullopt;
        QList<uint> words;
        r->arguments().first().value<QDBusArgument>() >> words;
        if (words.isEmpty())
            return std::nullopt;
        // The low word comes first, and value(1) yields 0 if only one word was sent. State 43 is
        // therefore bit 11 of the second word.
        return quint64(words.value(0)) | (quint64(words.value(1)) << 32);
    };

    const auto extents = [&](const QString& path) -> std::optional<QRectF> {
        const auto r = call(path, kComponent, "GetExtents", {QVariant::fromValue(0u)});
        if (!r)
            return std::nullopt;
        int x = 0, y = 0, w = 0, h = 0;
        const QDBusArgument arg = r->arguments().first().value<QDBusArgument>();
        arg.beginStructure();
        arg >> x >> y >> w >> h;
        arg.endStructure();
        // An empty rectangle counts as no frame; the element is still reported without one.
        if (w <= 0 || h <= 0)
            return std::nullopt;
        return QRectF(x, y, w, h);
    };

    const auto tops = children(QString::fromLatin1(kRootPath));
    if (!tops)
        return std::nullopt;
    // Only the element inside the application's active window counts.
    QString active;
    // A window whose states cannot be read is passed over here, and the first active one wins.
    for (const AtspiRef& top : *tops) {
        const auto s = states(top.path.path());
        if (s && has(*s, kStateActive)) {
            active = top.path.path();
            break;
        }
    }
    if (active.isEmpty())
        return std::nullopt;

    QList<QString> queue{active};
    int visited = 0;
    // Taking from the front and appending children gives breadth-first order. Visited paths are
    // not remembered, so the node limit is also what ends the walk if a tree refers back to
    // itself.
    while (!queue.isEmpty() && visited < kMaxNodes) {
        const QString path = queue.takeFirst();
        ++visited;
        const auto s = states(path);
        // Unlike in the window search, one unreadable node gives up the whole walk, so no answer
        // comes from a partly read tree.
        if (!s)
            return std::nullopt;
        // The window itself may carry the focused state, but only something inside it qualifies.
        if (path != active && has(*s, kStateFocused)) {
            Element e;
            // Object paths can repeat between applications, so the bus name is put in front to
            // tell the keys apart.
            e.key = *service + path;
            std::optional<QString> role;
            // Without a role the element is still returned, with kind Unknown and terminal false.
            if (const auto r = call(path, kAccessible, "GetRoleName"))
                role = r->arguments().first().toString();
            e.kind = kindOf(role, s);
            e.terminal = isTerminal(role);
            e.frame = extents(path);
            e.window = *service + active;
            e.windowFrame = extents(active);
            // An answer that came too late is no answer.
            if (clock_.uptimeMs() > deadline)
                return std::nullopt;
            return e;
        }
        const auto kids = children(path);
        if (!kids)
            return std::nullopt;
        // Children living on another connection are skipped, because call() addresses every path
        // to this one service and would ask the wrong process.
        for (const AtspiRef& k : *kids)
            if (k.service == *service)
                queue.append(k.path.path());
    }
    return std::nullopt;
}

}  // namespace kelvo::platform::x11
