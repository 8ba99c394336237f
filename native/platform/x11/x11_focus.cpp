#include "native/platform/x11/x11_focus.h"

#include <QFile>
#include <cmath>

#include "native/platform/x11/atspi_focus.h"
#include "native/platform/x11/x11_connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kelvo::platform::x11 {

X11Focus::X11Focus(std::shared_ptr<X11Connection> connection, std::function<QPoint()> mainOrigin,
                   Clock& clock)
    : connection_(std::move(connection)),
      mainOrigin_(std::move(mainOrigin)),
      atspi_(std::make_unique<AtspiFocus>(clock)) {}

X11Focus::~X11Focus() = default;

bool X11Focus::sameWindow(const QRectF& tree, const QRectF& server) {
    // Each side may draw the window's edge elsewhere (a border, the shadow margin of a window
    // that decorates itself), by up to kFrameSlack on every side.
    const QPointF shift = tree.center() - server.center();
    return std::abs(shift.x()) <= kFrameSlack && std::abs(shift.y()) <= kFrameSlack &&
           std::abs(tree.width() - server.width()) <= 2 * kFrameSlack &&
           std::abs(tree.height() - server.height()) <= 2 * kFrameSlack;
}

std::optional<X11Focus::Window> X11Focus::focusedWindow() {
    Display* dpy = connection_->display();
    ::Window window = None;
    const Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", True);
    if (active != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, connection_->root(), active, 0, 1, False, XA_WINDOW, &type,
                               &format, &count, &after, &data) == Success &&
            data && count == 1 && format == 32)
            window = *reinterpret_cast<::Window*>(data);
        if (data)
            XFree(data);
    }
    if (window == None) {
        int revert = 0;
        XGetInputFocus(dpy, &window, &revert);
    }
    if (window == None || window == PointerRoot || window == connection_->root())
        return std::nullopt;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(dpy, window, &attrs) || connection_->syncFailed())
        return std::nullopt;
    int x = 0, y = 0;
    ::Window child = None;
    if (!XTranslateCoordinates(dpy, window, connection_->root(), 0, 0, &x, &y, &child) ||
        connection_->syncFailed())
        return std::nullopt;
    const QPoint origin = mainOrigin_ ? mainOrigin_() : QPoint();
    return Window{window, QRectF(x - origin.x(), y - origin.y(), attrs.width, attrs.height)};
}

std::optional<QRectF> X11Focus::focusedWindowFrame() {
    const auto w = focusedWindow();
    if (!w)
        return std::nullopt;
    return w->frame;
}

qint64 X11Focus::pidOf(unsigned long window) {
    Display* dpy = connection_->display();
    const Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", True);
    if (pidAtom == None)
        return 0;
    // The focus may sit on a child of the top-level window that carries the property.
    ::Window w = window;
    for (int depth = 0; depth < 8 && w != None && w != connection_->root(); ++depth) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        qint64 pid = 0;
        if (XGetWindowProperty(dpy, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                               &after, &data) == Success &&
            data && count == 1 && format == 32)
            pid = qint64(*reinterpret_cast<unsigned long*>(data));
        if (data)
            XFree(data);
        if (connection_->syncFailed())
            return 0;
        if (pid > 0)
            return pid;
        ::Window root = None, parent = None;
        ::Window* kids = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(dpy, w, &root, &parent, &kids, &n))
            return 0;
        if (kids)
            XFree(kids);
        w = parent;
    }
    return 0;
}

std::optional<FocusedElement> X11Focus::focusedElement() {
    const auto w = focusedWindow();
    if (!w)
        return std::nullopt;
    const qint64 pid = pidOf(w->id);
    if (pid <= 0)
        return std::nullopt;
    FocusedElement e;
    e.pid = pid;
    e.window = QStringLiteral("x11:%1").arg(w->id);
    e.windowFrame = w->frame;
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (comm.open(QIODevice::ReadOnly))
        e.app = QString::fromUtf8(comm.readAll()).trimmed();
    // Without an answer in time nothing is known of the focus, and nothing is reported: the
    // window cannot stand for an element whose kind nobody knows.
    const auto element = atspi_->focused(pid);
    if (!element)
        return std::nullopt;
    const QPoint origin = mainOrigin_ ? mainOrigin_() : QPoint();
    e.element = element->key;
    e.kind = element->kind;
    e.terminal = element->terminal;
    // The element belongs to the focused window only when the tree's window is that window:
    // an application with several windows may have its active one elsewhere.
    e.elementWindow = e.window;
    if (element->windowFrame) {
        const QRectF tree = element->windowFrame->translated(-origin.x(), -origin.y());
        if (!sameWindow(tree, e.windowFrame))
            e.elementWindow = element->window;
    }
    if (element->frame)
        e.elementFrame = element->frame->translated(-origin.x(), -origin.y());
    return e;
}

}  // namespace kelvo::platform::x11
