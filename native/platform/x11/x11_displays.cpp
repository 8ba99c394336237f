/*
 * Reads the monitor layout from RandR afresh for every query, so nothing is cached and two calls
 * in a row may see different layouts. A reading collects the outputs in root window coordinates,
 * picks the main one, then shifts the active ones so that the main display starts at the origin.
 * Identities come from hashing the connector name with the monitor's EDID. Without a connection or
 * RandR the list is empty and the main id is 0.
 */
#include "native/platform/x11/x11_displays.h"

#include <QCryptographicHash>
#include <QUuid>
#include <algorithm>

#include "native/platform/x11/x11_connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

namespace kelvo::platform::x11 {

// One reading, whose parts agree with one another. With no active output mainId stays 0 and
// mainOrigin (0, 0).
struct X11Displays::Snapshot {
    QList<DisplayInfo> all;
    quint32 mainId = 0;
    QPoint mainOrigin;
};

namespace {

// Empty when the atom is unknown, the request fails or the property is not made of bytes. The
// length 256 counts 32-bit units, so at most 1024 bytes are read.
QByteArray outputEdid(Display* display, RROutput output) {
    const Atom edidAtom = XInternAtom(display, "EDID", True);
    if (edidAtom == None)
        return {};
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    QByteArray edid;
    if (XRRGetOutputProperty(display, output, edidAtom, 0, 256, False, False, AnyPropertyType,
                             &type, &format, &count, &after, &data) == Success &&
        data && format == 8 && count > 0)
        edid = QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(count));
    if (data)
        XFree(data);
    return edid;
}

}  // namespace

X11Displays::X11Displays(std::shared_ptr<X11Connection> connection)
    : connection_(std::move(connection)) {}

QString X11Displays::stableUuid(const QByteArray& outputName, const QByteArray& edid) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The length 14 takes in the closing zero. The zero byte added after the name marks where it
    // ends: without it "A" with "BC" and "AB" with "C" would hash alike. Changing any of these
    // inputs changes the identities of all displays.
    hash.addData(QByteArrayView("kelvo-display\0", 14));
    hash.addData(outputName);
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(edid);
    QByteArray b = hash.result().left(16);
    // Shaped as a name-based UUID of the custom kind, so it reads as one everywhere.
    b[6] = static_cast<char>((b[6] & 0x0f) | 0x80);
    // The top two bits become 10, the RFC 4122 variant: 0xff turns into 0xbf.
    b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
    return QUuid::fromRfc4122(b).toString(QUuid::WithoutBraces).toUpper();
}

X11Displays::Snapshot X11Displays::read() {
    Snapshot snap;
    if (!connection_ || !connection_->hasRandr())
        return snap;
    Display* dpy = connection_->display();
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, connection_->root());
    if (!res)
        return snap;
    const RROutput primary = XRRGetOutputPrimary(dpy, connection_->root());
    struct Raw {
        DisplayInfo info;
        QPoint origin;
    };
    QList<Raw> raws;
    for (int i = 0; i < res->noutput; ++i) {
        XRROutputInfo* out = XRRGetOutputInfo(dpy, res, res->outputs[i]);
        if (!out)
            continue;
        Raw raw;
        raw.info.id = static_cast<quint32>(res->outputs[i]);
        const QByteArray name(out->name, out->nameLen);
        // An output is part of the desktop when a CRTC drives it. Some drivers report such an
        // output as disconnected (the dummy one does), so the connection state is not asked.
        if (out->crtc != None) {
            if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, out->crtc)) {
                // A CRTC without a mode or a size leaves the output inactive; it is still listed,
                // with its id and uuid but empty bounds.
                if (crtc->mode != None && crtc->width > 0 && crtc->height > 0) {
                    raw.info.active = true;
                    raw.origin = QPoint(crtc->x, crtc->y);
                    raw.info.bounds = QRectF(crtc->x, crtc->y, crtc->width, crtc->height);
                }
                XRRFreeCrtcInfo(crtc);
            }
        }
        raw.info.uuid = stableUuid(name, outputEdid(dpy, res->outputs[i]));
        XRRFreeOutputInfo(out);
        raws.append(raw);
    }
    XRRFreeScreenResources(res);

    const Raw* main = nullptr;
    for (const Raw& r : raws)
        if (r.info.active && r.info.id == primary)
            main = &r;
    // Without an active primary output, y is compared before x: an output at (1920, 0) wins over
    // one at (0, 200).
    if (!main) {
        const auto key = [](const Raw& x) { return std::pair(x.origin.y(), x.origin.x()); };
        for (const Raw& r : raws)
            if (r.info.active && (!main || key(r) < key(*main)))
                main = &r;
    }
    const QPoint shift = main ? main->origin : QPoint();
    snap.mainId = main ? main->info.id : 0;
    snap.mainOrigin = shift;
    // Power saving and the screen saver act on the whole X screen: every output sleeps together.
    const bool asleep = screenAsleep();
    for (Raw r : raws) {
        r.info.asleep = r.info.active && asleep;
        // With the main display at (1920, 0), an output at (0, 0) moves to (-1920, 0).
        if (r.info.active)
            r.info.bounds.translate(-shift);
        snap.all.append(r.info);
    }
    return snap;
}

bool X11Displays::screenAsleep() {
    Display* dpy = connection_->display();
    int event = 0, error = 0;
    // The monitors powered down, where the server manages their power.
    if (DPMSQueryExtension(dpy, &event, &error) && DPMSCapable(dpy)) {
        CARD16 level = DPMSModeOn;
        BOOL enabled = False;
        if (DPMSInfo(dpy, &level, &enabled) && enabled && level != DPMSModeOn)
            return true;
    }
    // The screen saver running (blanked or drawing) hides the desktop just the same.
    if (XScreenSaverQueryExtension(dpy, &event, &error)) {
        if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
            const bool on = XScreenSaverQueryInfo(dpy, connection_->root(), info) &&
                            info->state == ScreenSaverOn;
            XFree(info);
            if (on)
                return true;
        }
    }
    // The answer is dropped on purpose: the call clears errors counted so far, so that a later
    // check does not take them for its own.
    connection_->syncFailed();
    return false;
}

quint32 X11Displays::mainDisplayId() {
    return read().mainId;
}

std::optional<DisplayInfo> X11Displays::display(quint32 id) {
    // The loop's reference to the member keeps the whole temporary snapshot alive until the loop
    // ends.
    for (const DisplayInfo& d : read().all)
        if (d.id == id)
            return d;
    return std::nullopt;
}

QList<DisplayInfo> X11Displays::displays() {
    return read().all;
}

QPoint X11Displays::mainOrigin() {
    return read().mainOrigin;
}

}  // namespace kelvo::platform::x11
