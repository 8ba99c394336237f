#pragma once

#include <QList>
#include <QPointer>
#include <QSet>
#include <QWindow>
#include <functional>
#include <optional>

#include "toolkit/method_channel.h"

namespace kelvo {
class Clock;
}
namespace kelvo::platform {
struct Platform;
}

namespace kelvo::native {

inline constexpr const char* kClosedCode = "CLOSED";
inline constexpr const char* kClosedMessage = "Host closed";

// What the host allows and holds on the viewer's behalf.
struct HostControl {
    // Injected input is accepted only while true; false at creation and after every release
    // except the one of "releaseInput".
    bool armed = false;
    QSet<quint16> pressed;  // virtual key codes held down by injected input
    quint64 flags = 0;      // modifier mask of the held modifier keys
    quint32 display = 0;    // the approved display
    QSet<int> buttons;      // held mouse buttons: 0 left, 1 right, 2 other
    // The pasteboard revision staged by a host clipboard write for the next paste shortcut.
    std::optional<qint64> stagedClipboardRevision;
};

// Calls that are answered after the handler returned. When the bridge goes first they are
// answered "CLOSED", so no caller waits for an answer that cannot come.
class PendingAnswers {
public:
    void add(const MethodResult& result) {
        pending_.removeIf([](const MethodResult& r) { return r.answered(); });
        pending_.append(result);
    }
    void closeAll() {
        for (const MethodResult& r : std::as_const(pending_))
            if (!r.answered())
                r.error(QString::fromLatin1(kClosedCode), QString::fromLatin1(kClosedMessage));
        pending_.clear();
    }

private:
    QList<MethodResult> pending_;
};

// The state every part of the bridge shares; each part keeps only its own fields besides.
struct HostContext {
    platform::Platform& platform;
    Clock& clock;
    QPointer<QWindow> window;
    HostControl control;
    PendingAnswers pending;
    // Run at the start of every release: forgets what the focus guard remembers.
    std::function<void()> onRelease;
};

}  // namespace kelvo::native
