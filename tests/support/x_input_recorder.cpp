#include "tests/support/x_input_recorder.h"

#include <QSocketNotifier>

#include "tests/support/x_solid_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kelvo::test {

namespace {

Display* dpy(void* p) {
    return static_cast<Display*>(p);
}

}  // namespace

XInputRecorder::XInputRecorder(const QByteArray& displayName, const QRect& area,
                               const QColor& colour)
    : area_(area), colour_(colour) {
    // Other X clients of the test (painters) may use Xlib from other threads.
    display_ = openXDisplay(displayName);
    if (!display_)
        return;
    Display* d = dpy(display_);
    // A capture draws the pointer into the picture; over this window it shows nothing.
    blankCursor_ = createBlankCursor(display_);
    // A key held down while a slow session delivers its release would otherwise repeat, and
    // the text typed would depend on the machine's load.
    XAutoRepeatOff(d);
    window_ = openSolidWindow(display_, area, colour, blankCursor_,
                              KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                                  VisibilityChangeMask | FocusChangeMask);
    notifier_ = std::make_unique<QSocketNotifier>(ConnectionNumber(d), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [this] { drain(); });
}

XInputRecorder::~XInputRecorder() {
    notifier_.reset();
    if (!display_)
        return;
    Display* d = dpy(display_);
    XDestroyWindow(d, window_);
    XFreeCursor(d, blankCursor_);
    XCloseDisplay(d);
}

void XInputRecorder::takeFocus() {
    if (!display_)
        return;
    keepFocus_ = true;
    Display* d = dpy(display_);
    XRaiseWindow(d, window_);
    XSetInputFocus(d, window_, RevertToParent, CurrentTime);
    XSync(d, False);
    drain();
}

void XInputRecorder::drain() {
    if (!display_)
        return;
    Display* d = dpy(display_);
    // Xlib may already hold events it read with an earlier reply: the socket says nothing
    // about those, so the queue is emptied whenever anyone asks.
    while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        switch (ev.type) {
            case MappingNotify:
                XRefreshKeyboardMapping(&ev.xmapping);
                break;
            case VisibilityNotify:
                if (ev.xvisibility.state != VisibilityUnobscured)
                    XRaiseWindow(d, window_);
                break;
            case FocusOut:
                // Grabs come and go (NotifyGrab/NotifyUngrab); only a real move of the focus
                // elsewhere is taken back.
                if (keepFocus_ && ev.xfocus.mode == NotifyNormal &&
                    ev.xfocus.detail != NotifyInferior)
                    XSetInputFocus(d, window_, RevertToParent, CurrentTime);
                break;
            case ButtonPress:
                presses_.append({ev.xbutton.button, QPoint(ev.xbutton.x_root, ev.xbutton.y_root)});
                break;
            case KeyPress: {
                char buffer[16] = {};
                KeySym sym = NoSymbol;
                const int n = XLookupString(&ev.xkey, buffer, sizeof buffer, &sym, nullptr);
                keys_.append(
                    {ev.xkey.keycode, static_cast<unsigned>(sym), QString::fromLatin1(buffer, n)});
                break;
            }
            default:
                break;
        }
    }
    XFlush(d);
}

QList<XInputRecorder::Press> XInputRecorder::presses() {
    drain();
    return presses_;
}

QList<XInputRecorder::Key> XInputRecorder::keys() {
    drain();
    return keys_;
}

QString XInputRecorder::typed() {
    drain();
    QString text;
    for (const Key& k : keys_)
        text += k.text;
    return text;
}

void XInputRecorder::clear() {
    drain();
    presses_.clear();
    keys_.clear();
}

unsigned XInputRecorder::keycodeOf(QChar character) const {
    if (!display_)
        return 0;
    const QByteArray name(1, character.toLower().toLatin1());
    const KeySym sym = XStringToKeysym(name.constData());
    return sym == NoSymbol ? 0 : XKeysymToKeycode(dpy(display_), sym);
}

}  // namespace kelvo::test
