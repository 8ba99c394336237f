#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QList>
#include <QRect>
#include <QString>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kelvo::test {

// A plain X client: one window over the given root area that records the key and button events
// it receives, as any application on the shared screen would see them.
class XTestWindow {
public:
    struct Event {
        int type = 0;  // KeyPress, KeyRelease, ButtonPress, ButtonRelease
        unsigned button = 0;
        unsigned keysym = 0;  // with the event's modifiers applied
        QString text;         // what the key types, for Latin-1 keysyms
        QPoint root;
        unsigned state = 0;  // the modifier and button mask before the event
    };

    explicit XTestWindow(const QRect& area, const QByteArray& display = {}) {
        dpy_ = XOpenDisplay(display.isEmpty() ? nullptr : display.constData());
        if (!dpy_)
            return;
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask;
        window_ = XCreateWindow(
            dpy_, DefaultRootWindow(dpy_), area.x(), area.y(), static_cast<unsigned>(area.width()),
            static_cast<unsigned>(area.height()), 0, CopyFromParent, InputOutput, CopyFromParent,
            CWOverrideRedirect | CWEventMask, &attrs);
        XMapRaised(dpy_, window_);
        XSync(dpy_, False);
        XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
        XSync(dpy_, False);
    }
    ~XTestWindow() {
        if (!dpy_)
            return;
        XDestroyWindow(dpy_, window_);
        XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }
    unsigned long window() const { return window_; }

    // Waits until `count` events arrived (or the time is up) and hands over all received.
    QList<Event> take(int count, int timeoutMs = 3000) {
        QDeadlineTimer deadline(timeoutMs);
        while (events_.size() < count && !deadline.hasExpired()) {
            QCoreApplication::processEvents();
            XSync(dpy_, False);
            while (XPending(dpy_)) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                record(ev);
            }
        }
        QList<Event> out = events_;
        events_.clear();
        return out;
    }

private:
    void record(XEvent& ev) {
        if (ev.type == MappingNotify) {
            XRefreshKeyboardMapping(&ev.xmapping);
            return;
        }
        Event e;
        e.type = ev.type;
        if (ev.type == KeyPress || ev.type == KeyRelease) {
            char buf[16] = {};
            KeySym sym = NoSymbol;
            const int n = XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
            e.keysym = static_cast<unsigned>(sym);
            e.text = QString::fromLatin1(buf, n);
            e.root = QPoint(ev.xkey.x_root, ev.xkey.y_root);
            e.state = ev.xkey.state;
        } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
            e.button = ev.xbutton.button;
            e.root = QPoint(ev.xbutton.x_root, ev.xbutton.y_root);
            e.state = ev.xbutton.state;
        } else {
            return;
        }
        events_.append(e);
    }

    Display* dpy_ = nullptr;
    Window window_ = 0;
    QList<Event> events_;
};

// The character a keysym stands for: Latin-1 keysyms are their own code points, the others
// carry the code point below 0x01000000.
inline char32_t keysymCharacter(unsigned keysym) {
    if (keysym >= 0x01000000u)
        return keysym - 0x01000000u;
    return keysym;
}

}  // namespace kelvo::test
