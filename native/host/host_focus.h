#pragma once

#include <QRectF>
#include <QVariantMap>
#include <optional>

#include "native/host/host_context.h"
#include "native/platform/focus.h"

namespace kelvo::native {

// The focus guard: what has the keyboard focus on the approved display, whether the viewer may
// type or paste there, and whether the session is one the viewer may act in at all. It only
// reads the focus, never changes it.
class HostFocus {
public:
    explicit HostFocus(HostContext& context);

    // The focus report ("target", "kind", and "app" and "bounds" when known), or none when no
    // acceptable focus exists on the display.
    std::optional<QVariantMap> report(quint32 display);
    // The process a clipboard shortcut for `target` may go to: the focus is still the element
    // `target` names and it is neither a secret, nor of unknown kind, nor a terminal (where the
    // shortcut would reach the program running in it: Ctrl+C interrupts it).
    std::optional<qint64> shortcutTarget(const QString& target, quint32 display);
    // Input trust, screen capture, the display active and awake, the login session active (not
    // switched away from) and its screen not locked.
    bool approvedSession(quint32 display) const;
    // The centre of the focused window lies on the approved display.
    bool foregroundOnApprovedDisplay() const;
    // A clipboard request may touch the clipboard: one for the viewer needs control armed on an
    // approved session. Only an explicit "host": false (the app's own use) goes unguarded.
    bool permitsClipboardRequest(const QVariantMap& args) const;
    // Forgets the last focus, so the next report gives a new target id.
    void forget() { previous_.reset(); }

    // `rect` clipped to `display`, as fractions of the display; none when they do not meet.
    static std::optional<QVariantMap> normalizedBounds(const QRectF& rect, const QRectF& display);
    static QString kindName(platform::FocusKind kind);

private:
    struct Snapshot {
        QString id;
        quint32 display = 0;
        qint64 pid = 0;
        QString window;
        QString element;
    };
    struct Lookup {
        Snapshot snapshot;
        platform::FocusKind kind = platform::FocusKind::Unknown;
        bool terminal = false;
        QString app;
        std::optional<QVariantMap> bounds;
    };
    std::optional<Lookup> lookup(quint32 display);

    HostContext& context_;
    std::optional<Snapshot> previous_;
};

}  // namespace kelvo::native
