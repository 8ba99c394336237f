/*
 * Finds the element that holds the keyboard focus and decides whether it may be reported to the
 * viewer or receive a clipboard shortcut. Both report() and shortcutTarget() go through lookup(),
 * which names the focus with a random id and keeps that id for as long as the same element stays
 * focused on the same display. A shortcut must quote the id of an earlier report, so it is refused
 * once the focus has changed. The other checks read permissions, displays and the session state
 * and remember nothing.
 */
#include "native/host/host_focus.h"

#include <QCoreApplication>

#include "native/platform/platform.h"
#include "toolkit/host_channel_keys.h"
#include "toolkit/secure_random.h"

namespace kelvo::native {

namespace {

// Compares identity only; a changed frame, kind or application name does not make another focus.
bool sameFocus(const platform::FocusedElement& a, const platform::FocusedElement& b) {
    return a.pid == b.pid && a.window == b.window && a.element == b.element;
}

}  // namespace

HostFocus::HostFocus(HostContext& context) : context_(context) {}

QString HostFocus::kindName(platform::FocusKind kind) {
    switch (kind) {
        case platform::FocusKind::Editable:
            return QStringLiteral("editable");
        case platform::FocusKind::Protected:
            return QStringLiteral("protected");
        case platform::FocusKind::Other:
            return QStringLiteral("other");
        case platform::FocusKind::Unknown:
            break;
    }
    return QStringLiteral("unknown");
}

// Does not look at `armed`, so callers that need control to be enabled check it themselves.
bool HostFocus::approvedSession(quint32 display) const {
    platform::Platform& p = context_.platform;
    if (!p.permissions->accessibilityTrusted() || !p.permissions->screenCaptureAllowed())
        return false;
    const auto d = p.displays->display(display);
    if (!d || !d->active || d->asleep)
        return false;
    return p.screenLock->sessionActive() && !p.screenLock->locked();
}

bool HostFocus::foregroundOnApprovedDisplay() const {
    platform::Platform& p = context_.platform;
    if (!p.permissions->accessibilityTrusted())
        return false;
    const auto frame = p.focus->focusedWindowFrame();
    // The negated comparisons refuse a size that is not a number as well as zero and negative
    // ones.
    if (!frame || !(frame->width() > 0) || !(frame->height() > 0))
        return false;
    const auto d = p.displays->display(context_.control.display);
    if (!d || !d->active)
        return false;
    // The centre decides for a window across two displays. On a display from 0 to 1440, a window
    // at 1200 that is 400 wide has its centre at 1400 and counts; at 1300 the centre is 1500 and
    // it does not.
    return d->bounds.contains(frame->center());
}

bool HostFocus::permitsClipboardRequest(const QVariantMap& args) const {
    // Only an explicit false is the application's own use; a missing or mistyped key is
    // guarded like the viewer's.
    const QVariant host = args.value(QString::fromLatin1(kClipboardHostKey));
    if (host.typeId() == QMetaType::Bool && !host.toBool())
        return true;
    return context_.control.armed && approvedSession(context_.control.display);
}

// Example: on a display at (1440, 0) of 1000 by 800, a rect at (1340, 80) of 300 by 160 is clipped
// to 200 by 160 at (1440, 80) and gives x 0, y 0.1, width 0.2 and height 0.2.
std::optional<QVariantMap> HostFocus::normalizedBounds(const QRectF& rect, const QRectF& display) {
    const QRectF i = rect.intersected(display);
    // Rects that only touch at an edge count as not meeting, and a display without size would mean
    // a division by zero.
    if (i.isEmpty() || display.width() <= 0 || display.height() <= 0)
        return std::nullopt;
    return QVariantMap{{QStringLiteral("x"), (i.left() - display.left()) / display.width()},
                       {QStringLiteral("y"), (i.top() - display.top()) / display.height()},
                       {QStringLiteral("width"), i.width() / display.width()},
                       {QStringLiteral("height"), i.height() / display.height()}};
}

// Each refusal below leaves `previous_` empty. After a failed lookup, the next success gives a new
// id even for the same element, and ids handed out before are void.
std::optional<HostFocus::Lookup> HostFocus::lookup(quint32 display) {
    // Only a successful lookup puts a snapshot back.
    const std::optional<Snapshot> previous = std::exchange(previous_, std::nullopt);
    if (!approvedSession(display))
        return std::nullopt;
    const auto d = context_.platform.displays->display(display);
    if (!d)
        return std::nullopt;
    const QRectF bounds = d->bounds;
    platform::Focus& focus = *context_.platform.focus;

    const auto e = focus.focusedElement();
    // The application's own windows are never a target.
    if (!e || e->pid <= 0 || e->pid == QCoreApplication::applicationPid())
        return std::nullopt;
    // Identity rests on these two texts; if empty ones passed, different elements could compare
    // equal.
    if (e->element.isEmpty() || e->window.isEmpty())
        return std::nullopt;
    if (!(e->windowFrame.width() > 0) || !(e->windowFrame.height() > 0) ||
        !bounds.contains(e->windowFrame.center()))
        return std::nullopt;
    if (e->elementWindow != e->window)
        return std::nullopt;
    // With a known frame the element's centre must be on the display. Without one the element may
    // be anywhere in its window, so the whole window must be.
    if (e->elementFrame) {
        if (!bounds.contains(e->elementFrame->center()))
            return std::nullopt;
    } else if (!bounds.contains(e->windowFrame)) {
        return std::nullopt;
    }
    // Nothing may have moved while the element was classified.
    const auto again = focus.focusedElement();
    if (!again || !sameFocus(*e, *again))
        return std::nullopt;

    Lookup l;
    l.snapshot.display = display;
    l.snapshot.pid = e->pid;
    l.snapshot.window = e->window;
    l.snapshot.element = e->element;
    // All four values must match for the id to survive. A report followed by a shortcut on the
    // same element sees one id; a focus change in between yields a new one and the shortcut fails.
    l.snapshot.id = previous && previous->display == display && previous->pid == e->pid &&
                            previous->window == e->window && previous->element == e->element
                        ? previous->id
                        : randomUuid(true);
    l.kind = e->kind;
    l.terminal = e->terminal;
    l.app = e->app;
    if (e->elementFrame)
        l.bounds = normalizedBounds(*e->elementFrame, bounds);
    previous_ = l.snapshot;
    return l;
}

// Also replaces or clears the remembered focus, so even a report can void an earlier id. A
// terminal is reported under its plain kind; only shortcutTarget() holds it back.
std::optional<QVariantMap> HostFocus::report(quint32 display) {
    const auto l = lookup(display);
    if (!l)
        return std::nullopt;
    QVariantMap r{{QStringLiteral("target"), l->snapshot.id},
                  {QStringLiteral("kind"), kindName(l->kind)}};
    if (!l->app.isEmpty())
        r.insert(QStringLiteral("app"), l->app);
    if (l->bounds)
        r.insert(QStringLiteral("bounds"), *l->bounds);
    return r;
}

// A successful lookup keeps the id, so several shortcuts may quote the same target. A refusal for
// kind or terminal leaves the id valid too, since the snapshot is already stored.
std::optional<qint64> HostFocus::shortcutTarget(const QString& target, quint32 display) {
    const auto l = lookup(display);
    if (!l || l->snapshot.id != target)
        return std::nullopt;
    if (l->kind != platform::FocusKind::Editable && l->kind != platform::FocusKind::Other)
        return std::nullopt;
    if (l->terminal)
        return std::nullopt;
    return l->snapshot.pid;
}

}  // namespace kelvo::native
