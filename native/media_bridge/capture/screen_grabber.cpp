#include "native/media_bridge/capture/screen_grabber.h"

#include <gst/gst.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>

// Xlib last: its macros would rename Qt's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

namespace kelvo::native {

struct ScreenGrabber::XState {
    Display* display = nullptr;
    Window root = 0;
    XShmSegmentInfo shm{};
    XImage* image = nullptr;
    bool attached = false;
    Damage damage = 0;
    XserverRegion parts = 0;
    int damageEvent = 0;
    int fixesEvent = 0;
    QRect region;
    QPoint pointer{-1, -1};

    ~XState() {
        if (!display)
            return;
        if (parts)
            XFixesDestroyRegion(display, parts);
        if (damage)
            XDamageDestroy(display, damage);
        if (attached)
            XShmDetach(display, &shm);
        if (image) {
            image->data = nullptr;  // the segment is not Xlib's to free
            XDestroyImage(image);
        }
        if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1))
            shmdt(shm.shmaddr);
        XCloseDisplay(display);
    }

    // Takes the damage that came in since the last call: whether any of it touches the region.
    bool takeDamage() {
        bool arrived = false;
        bool shape = false;
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == damageEvent + XDamageNotify)
                arrived = true;
            else if (event.type == fixesEvent + XFixesCursorNotify)
                shape = true;
        }
        if (!arrived)
            return shape && pointerInside();
        XDamageSubtract(display, damage, 0, parts);
        int count = 0;
        XRectangle bounds;
        XRectangle* rects = XFixesFetchRegionAndBounds(display, parts, &count, &bounds);
        bool touched = false;
        for (int i = 0; i < count && !touched; ++i)
            touched =
                region.intersects(QRect(rects[i].x, rects[i].y, rects[i].width, rects[i].height));
        if (rects)
            XFree(rects);
        return touched || (shape && pointerInside());
    }

    bool pointerInside() const { return region.adjusted(-64, -64, 64, 64).contains(pointer); }

    // Whether the pointer moved while over (or into, or out of) the region.
    bool pointerMoved() {
        Window r = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        if (!XQueryPointer(display, root, &r, &child, &x, &y, &wx, &wy, &mask))
            return false;
        const QPoint now(x, y);
        if (now == pointer)
            return false;
        // The pointer's picture reaches up to its size beyond its hot spot: a margin keeps the
        // last picture from showing it stuck at the region's edge.
        const bool matters = pointerInside() || region.adjusted(-64, -64, 64, 64).contains(now);
        pointer = now;
        return matters;
    }
};

ScreenGrabber::ScreenGrabber() = default;

ScreenGrabber::~ScreenGrabber() {
    stop();
}

quint64 ScreenGrabber::now() const {
    return clock_ ? gst_clock_get_time(clock_) - base_ : 0;
}

bool ScreenGrabber::start(const QByteArray& displayName, const QRect& region, int fps,
                          bool watchPointer, Deliver deliver, QString* error) {
    stop();
    auto x = std::make_unique<XState>();
    x->display = XOpenDisplay(displayName.isEmpty() ? nullptr : displayName.constData());
    if (!x->display) {
        *error = QStringLiteral("The display could not be opened");
        return false;
    }
    Display* d = x->display;
    x->root = DefaultRootWindow(d);
    int major = 0, minor = 0, damageError = 0, fixesError = 0;
    Bool pixmaps = False;
    if (!XShmQueryVersion(d, &major, &minor, &pixmaps)) {
        *error = QStringLiteral("The display has no shared-memory images (XShm)");
        return false;
    }
    if (!XDamageQueryExtension(d, &x->damageEvent, &damageError) ||
        !XFixesQueryExtension(d, &x->fixesEvent, &fixesError)) {
        *error = QStringLiteral("The display reports no changes (X Damage or XFixes missing)");
        return false;
    }
    const QRect screen(0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d)));
    if (!screen.contains(region)) {
        *error = QStringLiteral("The region is not on the screen");
        return false;
    }
    x->region = region;
    x->image = XShmCreateImage(d, DefaultVisual(d, DefaultScreen(d)),
                               static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))), ZPixmap,
                               nullptr, &x->shm, static_cast<unsigned>(region.width()),
                               static_cast<unsigned>(region.height()));
    if (!x->image || x->image->bits_per_pixel != 32) {
        *error = QStringLiteral("The display's pixels are not 32-bit");
        return false;
    }
    x->shm.shmid =
        shmget(IPC_PRIVATE, static_cast<size_t>(x->image->bytes_per_line) * x->image->height,
               IPC_CREAT | 0600);
    if (x->shm.shmid < 0) {
        *error = QStringLiteral("No shared memory for the picture");
        return false;
    }
    x->shm.shmaddr = x->image->data = static_cast<char*>(shmat(x->shm.shmid, nullptr, 0));
    // Marked for removal at once: it goes when both ends detach, even after a crash.
    shmctl(x->shm.shmid, IPC_RMID, nullptr);
    if (x->shm.shmaddr == reinterpret_cast<char*>(-1)) {
        x->shm.shmaddr = nullptr;
        *error = QStringLiteral("No shared memory for the picture");
        return false;
    }
    x->shm.readOnly = False;
    x->attached = XShmAttach(d, &x->shm);
    x->damage = XDamageCreate(d, x->root, XDamageReportNonEmpty);
    x->parts = XFixesCreateRegion(d, nullptr, 0);
    if (watchPointer)
        XFixesSelectCursorInput(d, x->root, XFixesDisplayCursorNotifyMask);
    XSync(d, False);
    if (!x->attached) {
        *error = QStringLiteral("The display could not share the picture's memory");
        return false;
    }

    x_ = std::move(x);
    deliver_ = std::move(deliver);
    watch_pointer_ = watchPointer;
    interval_ = GST_SECOND / static_cast<quint64>(std::max(1, fps));
    clock_ = gst_system_clock_obtain();
    base_ = gst_clock_get_time(clock_);
    poll_ = gst_poll_new(TRUE);
    requested_.store(true);
    running_.store(true);
    thread_ = std::thread([this] { run(); });
    return true;
}

void ScreenGrabber::stop() {
    if (thread_.joinable()) {
        running_.store(false);
        // Wakes the thread's wait at once, and keeps any later wait from sleeping.
        gst_poll_set_flushing(poll_, TRUE);
        thread_.join();
    }
    x_.reset();
    deliver_ = nullptr;
    if (poll_) {
        gst_poll_free(poll_);
        poll_ = nullptr;
    }
    if (clock_) {
        gst_object_unref(clock_);
        clock_ = nullptr;
    }
}

void ScreenGrabber::run() {
    // Named, so a profile or /proc tells the grabbing (and converting) apart from the encoder.
    pthread_setname_np(pthread_self(), "screen-grab");
    XState& x = *x_;
    const GstClockTime interval = interval_;
    const GstClockTime keepAliveNs = kKeepAliveNs;
    GstPollFD fd;
    gst_poll_fd_init(&fd);
    fd.fd = ConnectionNumber(x.display);
    gst_poll_add_fd(poll_, &fd);
    gst_poll_fd_ctl_read(poll_, &fd, TRUE);
    GstClockTime lastGrab = 0;
    GstClockTime nextTick = gst_clock_get_time(clock_);
    bool grabbedOnce = false;
    bool changed = false;
    bool requested = false;
    while (running_.load()) {
        GstClockTime now = gst_clock_get_time(clock_);
        // Wake for the X connection (damage arrives there) or at the next interval, when the
        // pointer, new consumers and the keep-alive are looked at. A change seen sooner than
        // an interval after the last grab waits for that interval: the rate stays capped.
        GstClockTime until = nextTick;
        if (changed && grabbedOnce)
            until = std::min(until, lastGrab + interval);
        // Xlib may already hold events it read with an earlier reply; only then is the wait
        // skipped.
        if (until > now && XPending(x.display) == 0)
            gst_poll_wait(poll_, until - now);
        if (!running_.load())
            break;
        now = gst_clock_get_time(clock_);
        changed = x.takeDamage() || changed;
        const bool tick = now >= nextTick;
        if (tick) {
            nextTick = std::max(nextTick + interval, now + interval / 2);
            counters_->ticks.fetch_add(1);
            if (watch_pointer_ && x.pointerMoved())
                changed = true;
        }
        if (tick && (requested_.exchange(false) | (wants_ && wants_())))
            requested = true;
        if (grabbedOnce && now < lastGrab + interval - interval / 8)
            continue;  // too soon after the last grab; the change waits for its interval
        // Half an interval early, so the keep-alives stay within the second.
        const bool keepAlive =
            !grabbedOnce || (tick && now + interval / 2 - lastGrab >= keepAliveNs);
        if (!changed && !requested && !keepAlive)
            continue;
        if (!XShmGetImage(x.display, x.root, x.image, x.region.x(), x.region.y(), AllPlanes))
            continue;
        counters_->grabs.fetch_add(1);
        if (!changed && !requested)
            counters_->keepAlives.fetch_add(1);
        grabbedOnce = true;
        changed = false;
        requested = false;
        lastGrab = now;
        GrabbedPicture picture;
        picture.bgrx = reinterpret_cast<const uint8_t*>(x.image->data);
        picture.stride = x.image->bytes_per_line;
        picture.width = x.region.width();
        picture.height = x.region.height();
        picture.pts = now - base_;
        deliver_(picture);
    }
    gst_poll_remove_fd(poll_, &fd);
}

}  // namespace kelvo::native
