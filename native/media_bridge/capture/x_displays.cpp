/*
 * Answers questions about an X server with short-lived connections: which monitors and top-level
 * windows it has, and which pixels a region or a window shows. Each query opens a Connection,
 * copies the answers into Qt values and lets the connection close on return, so callers get plain
 * data. mainMonitorArea() chains listMonitors() and mainMonitor(), while fitThumbnail() works on
 * an image alone and needs no server.
 */
#include "native/media_bridge/capture/x_displays.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>

namespace kelvo::native {

namespace {

// Xlib is used here on the desktop-sources queue while ximagesrc uses it on its streaming
// threads and the app on the main thread: Xlib must be told before its first call, so this
// runs when the library is loaded.
const bool kXlibThreads = XInitThreads() != 0;

// Owns one Xlib connection for the length of a scope. An empty name goes to Xlib as null, which
// makes it use $DISPLAY. Keep it a local and don't copy it, because each copy would close the same
// display.
struct Connection {
    explicit Connection(const QByteArray& name)
        : display(XOpenDisplay(name.isEmpty() ? nullptr : name.constData())) {}
    ~Connection() {
        if (display)
            XCloseDisplay(display);
    }
    // Null when the display could not be opened; callers test it before their first request.
    Display* display;
};

// Prefers the UTF-8 title and falls back to the older WM_NAME. The length 1024 counts 32-bit
// units, so at most 4096 bytes of a title are read.
QString windowName(Display* d, Window w) {
    const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    QString name;
    // Success only says that the request went through: a property that is absent or has another
    // type also gives Success, with a count of 0.
    if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data && count > 0)
        name = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(count));
    // Xlib can hand back memory even for a zero-length property, so the free depends on the
    // pointer and not on the count.
    if (data)
        XFree(data);
    if (name.isEmpty()) {
        char* legacy = nullptr;
        if (XFetchName(d, w, &legacy) && legacy) {
            name = QString::fromLocal8Bit(legacy);
            XFree(legacy);
        }
    }
    return name;
}

}  // namespace

QByteArray defaultDisplayName() {
    Q_UNUSED(kXlibThreads);
    return qgetenv("DISPLAY");
}

// Nullopt means the display could not be opened, while an empty list means it answered without
// monitors.
std::optional<std::vector<XMonitor>> listMonitors(const QByteArray& displayName) {
    Connection c(displayName);
    if (!c.display)
        return std::nullopt;
    int count = 0;
    // True asks for active monitors only. A null answer skips the loop below and ends as an empty
    // list.
    XRRMonitorInfo* info = XRRGetMonitors(c.display, DefaultRootWindow(c.display), True, &count);
    std::vector<XMonitor> monitors;
    for (int i = 0; info && i < count; ++i) {
        XMonitor m;
        m.id = QString::number(info[i].noutput > 0 ? static_cast<qulonglong>(info[i].outputs[0])
                                                   : static_cast<qulonglong>(info[i].name));
        char* name = XGetAtomName(c.display, info[i].name);
        m.name = name ? QString::fromLatin1(name) : m.id;
        if (name)
            XFree(name);
        // These are root window coordinates, the same ones grabRegion() reads in, so a monitor's
        // geometry can be passed on as a region.
        m.geometry = QRect(info[i].x, info[i].y, info[i].width, info[i].height);
        m.primary = info[i].primary;
        monitors.push_back(m);
    }
    if (info)
        XRRFreeMonitors(info);
    return monitors;
}

std::vector<XTopLevelWindow> listTopLevelWindows(const QByteArray& displayName) {
    std::vector<XTopLevelWindow> out;
    Connection c(displayName);
    if (!c.display)
        return out;
    const Window root = DefaultRootWindow(c.display);
    const Atom clientList = XInternAtom(c.display, "_NET_CLIENT_LIST", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Window> windows;
    // Reads up to 4096 window ids. When the property is missing the format is 0, which leads to
    // the fallback; a list that is present but empty counts as an answer.
    if (XGetWindowProperty(c.display, root, clientList, 0, 4096, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) == Success &&
        data && format == 32) {
        // Xlib delivers format 32 items as C longs, 8 bytes each on 64-bit Linux, so reading them
        // as 32-bit integers would give wrong ids.
        const auto* ids = reinterpret_cast<const unsigned long*>(data);
        windows.assign(ids, ids + count);
    } else {
        // Without a window manager, the mapped children of the root are the top-level windows.
        Window r = 0, parent = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(c.display, root, &r, &parent, &children, &n) && children) {
            for (unsigned int i = 0; i < n; ++i) {
                XWindowAttributes a;
                // Override-redirect windows, such as menus and tooltips, bypass window managers
                // and are left out.
                if (XGetWindowAttributes(c.display, children[i], &a) && a.map_state == IsViewable &&
                    !a.override_redirect)
                    windows.push_back(children[i]);
            }
            XFree(children);
        }
    }
    if (data)
        XFree(data);
    for (Window w : windows) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(c.display, w, &a))
            continue;
        int x = 0, y = 0;
        Window child = 0;
        // The attributes give a position relative to the parent, which can be a window manager's
        // frame, so the window's own corner is translated to root coordinates.
        XTranslateCoordinates(c.display, w, root, 0, 0, &x, &y, &child);
        out.push_back({QString::number(static_cast<qulonglong>(w)), windowName(c.display, w),
                       QRect(x, y, a.width, a.height)});
    }
    return out;
}

QImage grabRegion(const QByteArray& displayName, const QRect& region, qulonglong window) {
    Connection c(displayName);
    if (!c.display || region.isEmpty())
        return {};
    // With a window given, only the region's size counts: the picture starts at that window's top
    // left corner.
    const Drawable source = window ? static_cast<Drawable>(window) : DefaultRootWindow(c.display);
    const int x = window ? 0 : region.x();
    const int y = window ? 0 : region.y();
    // A failed request (window gone) must not end the process through the default handler.
    auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XImage* image = XGetImage(c.display, source, x, y, static_cast<unsigned>(region.width()),
                              static_cast<unsigned>(region.height()), AllPlanes, ZPixmap);
    // Waits for the server to work through all that was sent, so that an error still meets the
    // quiet handler and not the restored one.
    XSync(c.display, False);
    XSetErrorHandler(previous);
    if (!image)
        return {};
    QImage out;
    if (image->bits_per_pixel == 32) {
        // This QImage only borrows the XImage's memory, so the copy must be made before
        // XDestroyImage() frees it. Other pixel sizes leave the result null.
        out = QImage(reinterpret_cast<const uchar*>(image->data), image->width, image->height,
                     image->bytes_per_line, QImage::Format_RGB32)
                  .copy();
    }
    XDestroyImage(image);
    return out;
}

QImage fitThumbnail(const QImage& image, const QSize& box) {
    if (image.isNull())
        return {};
    if (image.size() == box)
        return image.convertToFormat(QImage::Format_RGB32);
    const double fx = static_cast<double>(box.width()) / image.width();
    const double fy = static_cast<double>(box.height()) / image.height();
    // The larger factor makes both sides reach the box. For 1280 x 960 into 320 x 180 the factors
    // are 0.25 and 0.1875, so the picture becomes 320 x 240. Rounding up keeps a side from ending
    // a pixel short.
    const double scale = std::max(fx, fy);
    const QSize scaled(static_cast<int>(std::ceil(image.width() * scale)),
                       static_cast<int>(std::ceil(image.height() * scale)));
    const QImage big = image.scaled(scaled, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Only the side with the smaller factor overflows. In the 320 x 240 example that is the
    // height, and 30 rows are cut off at the top and 30 at the bottom.
    const int ox = fx < fy ? (scaled.width() - box.width()) / 2 : 0;
    const int oy = fx > fy ? (scaled.height() - box.height()) / 2 : 0;
    return big.copy(ox, oy, box.width(), box.height()).convertToFormat(QImage::Format_RGB32);
}

std::optional<XMonitor> mainMonitor(const std::vector<XMonitor>& monitors) {
    for (const XMonitor& m : monitors)
        if (m.primary)
            return m;
    if (!monitors.empty())
        return monitors.front();
    return std::nullopt;
}

QRect mainMonitorArea(const QByteArray& displayName) {
    const auto monitors = listMonitors(displayName);
    const auto main = monitors ? mainMonitor(*monitors) : std::nullopt;
    return main ? main->geometry : QRect();
}

}  // namespace kelvo::native
