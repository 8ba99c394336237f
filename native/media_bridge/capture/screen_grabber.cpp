#include "native/media_bridge/capture/screen_grabber.h"

#include <gst/gst.h>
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
    requested_.store(true);
    running_.store(true);
    thread_ = std::thread([this] { run(); });
    return true;
}

void ScreenGrabber::stop() {
    if (thread_.joinable()) {
        running_.store(false);
        {
            std::lock_guard lock(wait_mutex_);
            if (wait_)
                gst_clock_id_unschedule(wait_);
        }
        thread_.join();
    }
    x_.reset();
    deliver_ = nullptr;
    if (clock_) {
        gst_object_unref(clock_);
        clock_ = nullptr;
    }
}

void ScreenGrabber::run() {
    XState& x = *x_;
    GstClockTime next = gst_clock_get_time(clock_);
    GstClockTime lastGrab = 0;
    bool grabbedOnce = false;
    while (running_.load()) {
        GstClockID id = gst_clock_new_single_shot_id(clock_, next);
        {
            std::lock_guard lock(wait_mutex_);
            if (!running_.load()) {
                gst_clock_id_unref(id);
                break;
            }
            wait_ = id;
        }
        gst_clock_id_wait(id, nullptr);
        {
            std::lock_guard lock(wait_mutex_);
            wait_ = nullptr;
        }
        gst_clock_id_unref(id);
        if (!running_.load())
            break;
        const GstClockTime now = gst_clock_get_time(clock_);
        // A late interval is not made up for: the next one is a whole interval away.
        next = std::max(next + interval_, now + interval_ / 2);
        counters_->ticks.fetch_add(1);

        const bool damaged = x.takeDamage();
        const bool pointer = watch_pointer_ && x.pointerMoved();
        const bool requested = requested_.exchange(false) | (wants_ && wants_());
        // Half an interval early, so the keep-alives stay within the second.
        const bool keepAlive = !grabbedOnce || now + interval_ / 2 - lastGrab >= kKeepAliveNs;
        if (!damaged && !pointer && !requested && !keepAlive)
            continue;
        if (!XShmGetImage(x.display, x.root, x.image, x.region.x(), x.region.y(), AllPlanes))
            continue;
        grabbedOnce = true;
        lastGrab = now;
        counters_->grabs.fetch_add(1);
        if (!damaged && !pointer && !requested)
            counters_->keepAlives.fetch_add(1);
        GrabbedPicture picture;
        picture.bgrx = reinterpret_cast<const uint8_t*>(x.image->data);
        picture.stride = x.image->bytes_per_line;
        picture.width = x.region.width();
        picture.height = x.region.height();
        picture.pts = now - base_;
        deliver_(picture);
    }
}

}  // namespace kelvo::native
