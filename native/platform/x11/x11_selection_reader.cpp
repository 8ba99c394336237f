/*
 * Fetches clipboard items by having the selection's owner write them into a property of a small
 * unmapped window, then reading and deleting that property. Both public calls go through convert,
 * which uses waitFor for the owner's answer and again for each increment of a large item. The
 * deadline is one absolute time for the whole transfer, so an owner sending many pieces gets no
 * extra time per piece. The window and the rotating property index are shared by all requests, so
 * transfers must run one after another.
 */
#include "native/platform/x11/x11_selection_reader.h"

#include <poll.h>
#include <algorithm>

#include "native/platform/x11/x11_connection.h"
#include "toolkit/clock.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kelvo::platform::x11 {

namespace {

// Replies to requests that timed out may still arrive; each request writes to the next of these
// properties, so a late reply lands where nobody is waiting any more and is dropped.
constexpr int kPropertyPool = 16;
// The longest single sleep in waitFor: with 120 ms left and nothing arriving, it sleeps about 50,
// 50 and 20 ms, looking at the queue after each.
constexpr int kPollSliceMs = 50;

struct Match {
    int type;
    Window window;
    Atom property;
};

// Selects by event type and window only, not by property, so that late replies are also taken off
// the queue; waitFor then compares the property and drops them.
Bool matches(Display*, XEvent* e, XPointer arg) {
    const auto* m = reinterpret_cast<const Match*>(arg);
    if (e->type != m->type)
        return False;
    if (e->type == SelectionNotify)
        return e->xselection.requestor == m->window ? True : False;
    if (e->type == PropertyNotify)
        return e->xproperty.window == m->window ? True : False;
    return False;
}

}  // namespace

// The clock is kept by reference and must outlive the reader. It has to advance while poll sleeps,
// or the deadlines would not be reached.
X11SelectionReader::X11SelectionReader(std::shared_ptr<X11Connection> connection, Clock& clock)
    : connection_(std::move(connection)), clock_(clock) {
    Display* dpy = connection_->display();
    XSetWindowAttributes attrs{};
    // Increments are noticed through PropertyNotify, which the server sends only to clients that
    // selected this mask; SelectionNotify needs no mask.
    attrs.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(dpy, connection_->root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                            CopyFromParent, CWEventMask, &attrs);
    clipboard_ = XInternAtom(dpy, "CLIPBOARD", False);
    incr_ = XInternAtom(dpy, "INCR", False);
    for (int i = 0; i < kPropertyPool; ++i)
        properties_.append(XInternAtom(
            dpy, QByteArray("KELVO_SELECTION_" + QByteArray::number(i)).constData(), False));
    connection_->syncFailed();
}

X11SelectionReader::~X11SelectionReader() {
    if (window_) {
        XDestroyWindow(connection_->display(), window_);
        connection_->syncFailed();
    }
}

// Leaves the accepted event in `out` and returns true; false means a refusal or a passed deadline.
// The queue is searched before the time is checked, so an answer that has already arrived counts
// even at the deadline.
bool X11SelectionReader::waitFor(int type, unsigned long property, qint64 deadlineMs, void* out) {
    Display* dpy = connection_->display();
    XEvent* event = static_cast<XEvent*>(out);
    Match match{type, window_, property};
    for (;;) {
        while (XCheckIfEvent(dpy, event, matches, reinterpret_cast<XPointer>(&match))) {
            const Atom got =
                type == SelectionNotify ? event->xselection.property : event->xproperty.atom;
            if (type == SelectionNotify) {
                if (event->xselection.selection != clipboard_)
                    continue;
                // A refusal names no property.
                if (got == None)
                    return false;
            }
            // A late reply to an earlier request names another property.
            if (got != property)
                continue;
            // Our own deletion of the property raises a notice too; only a new value means there
            // is something to read.
            if (type == PropertyNotify && event->xproperty.state != PropertyNewValue)
                continue;
            return true;
        }
        const qint64 left = deadlineMs - clock_.uptimeMs();
        if (left <= 0)
            return false;
        // The result of poll is not needed: after data, a timeout or an interruption alike, the
        // loop looks at the queue and the clock again.
        pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
        ::poll(&fd, 1, int(std::min<qint64>(left, kPollSliceMs)));
        XEventsQueued(dpy, QueuedAfterReading);
    }
}

std::optional<X11SelectionReader::Reply> X11SelectionReader::convert(unsigned long target,
                                                                     qint64 deadlineMs) {
    if (!window_)
        return std::nullopt;
    Display* dpy = connection_->display();
    const Atom property = properties_[nextProperty_];
    nextProperty_ = (nextProperty_ + 1) % properties_.size();
    // Clears what a late reply may have left here when this property was last used, 16 requests
    // ago, so it cannot be read as the new answer.
    XDeleteProperty(dpy, window_, property);
    XConvertSelection(dpy, clipboard_, target, property, window_, CurrentTime);
    XFlush(dpy);
    XEvent event;
    if (!waitFor(SelectionNotify, property, deadlineMs, &event))
        return std::nullopt;

    const auto fetch = [&](Reply& into) -> bool {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // The length is in 32-bit units, so one call can take nearly 2 GiB. Passing True deletes
        // the property once read, which is the owner's signal to write the next increment.
        if (XGetWindowProperty(dpy, window_, property, 0, 0x1fffffff, True, AnyPropertyType, &type,
                               &format, &count, &after, &data) != Success) {
            if (data)
                XFree(data);
            return false;
        }
        // Xlib hands back format 32 items as C longs, whatever their size: where a long is 8
        // bytes, three atoms make 24 bytes, and targets divides by the same size to get three
        // again.
        const qsizetype unit = format == 32 ? qsizetype(sizeof(long)) : format / 8;
        into.type = type;
        if (data && count > 0)
            into.data = QByteArray(reinterpret_cast<const char*>(data), qsizetype(count) * unit);
        else
            into.data.clear();
        if (data)
            XFree(data);
        return true;
    };
    // Notices of the property's earlier values (the owner writing the reply) are spent: the
    // increments below are announced by new ones.
    Match spent{PropertyNotify, window_, property};
    // This must come before the fetch: its deletion lets the owner send the first increment, whose
    // notice would be thrown away if the queue were emptied afterwards.
    while (XCheckIfEvent(dpy, &event, matches, reinterpret_cast<XPointer>(&spent))) {
    }
    Reply first;
    if (!fetch(first))
        return std::nullopt;
    if (first.type != incr_)
        return first;
    // A large item comes in increments: each one is announced by a new value of the property,
    // which reading deletes; an empty one ends the transfer.
    Reply whole;
    for (;;) {
        if (!waitFor(PropertyNotify, property, deadlineMs, &event))
            return std::nullopt;
        Reply chunk;
        if (!fetch(chunk))
            return std::nullopt;
        if (chunk.type == None)
            continue;  // already read: the notice was for a value we took with an earlier one
        if (chunk.data.isEmpty()) {
            whole.type = chunk.type;
            return whole;
        }
        // Checked before appending, so the collected data never grows past the limit; a total of
        // exactly kMaxBytes still passes.
        if (whole.data.size() + chunk.data.size() > kMaxBytes)
            return std::nullopt;
        whole.data += chunk.data;
    }
}

std::optional<QList<QByteArray>> X11SelectionReader::targets(qint64 deadlineMs) {
    Display* dpy = connection_->display();
    const auto reply = convert(XInternAtom(dpy, "TARGETS", False), deadlineMs);
    // The bytes are read as Atom values below, so a reply of another type is turned down.
    if (!reply || reply->type != XA_ATOM)
        return std::nullopt;
    QList<QByteArray> names;
    const auto* atoms = reinterpret_cast<const Atom*>(reply->data.constData());
    const qsizetype n = reply->data.size() / qsizetype(sizeof(Atom));
    for (qsizetype i = 0; i < n; ++i) {
        if (atoms[i] == None)
            continue;
        if (char* name = XGetAtomName(dpy, atoms[i])) {
            names.append(QByteArray(name));
            XFree(name);
        }
    }
    // A failure reported by the connection discards the whole list, not just the name concerned.
    if (connection_->syncFailed())
        return std::nullopt;
    return names;
}

std::optional<QByteArray> X11SelectionReader::read(const QByteArray& target, qint64 deadlineMs) {
    const auto reply =
        convert(XInternAtom(connection_->display(), target.constData(), False), deadlineMs);
    // A reply that came in one piece has not been measured yet, as convert only adds up
    // increments. An empty item passes and is returned as an empty array, distinct from no answer.
    if (!reply || reply->data.size() > kMaxBytes)
        return std::nullopt;
    return reply->data;
}

}  // namespace kelvo::platform::x11
