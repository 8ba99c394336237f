#pragma once

#include <QDBusConnection>
#include <QString>
#include <optional>

#include "native/platform/focus.h"

namespace kelvo {
class Clock;
}

namespace kelvo::platform::x11 {

// The focused element of one application, read from the accessibility bus (AT-SPI over D-Bus).
// Every request carries a short D-Bus time limit and the whole walk a budget on the clock, so a
// hung application costs at most that budget; an application that does not answer in time gives
// nothing rather than a stall.
class AtspiFocus {
public:
    static constexpr int kCallTimeoutMs = 80;
    static constexpr qint64 kBudgetMs = 400;
    static constexpr int kMaxNodes = 400;

    explicit AtspiFocus(Clock& clock);
    ~AtspiFocus();

    // The focused element inside the active top-level window of the application with this
    // process id: its key, its frame and its kind, or none.
    struct Element {
        QString key;
        std::optional<QRectF> frame;
        FocusKind kind = FocusKind::Unknown;
        bool terminal = false;
        // The application's active top-level window that holds the element: its key and, when
        // the tree gives it, its frame (root window coordinates).
        QString window;
        std::optional<QRectF> windowFrame;
    };
    std::optional<Element> focused(qint64 pid);

    // The kind for an accessibility role name and state set; none for the state set means the
    // states could not be read. Public so the mapping can be tested on its own.
    static FocusKind kindOf(const std::optional<QString>& roleName,
                            const std::optional<quint64>& states);
    static bool isTerminal(const std::optional<QString>& roleName);

private:
    bool connect();
    std::optional<QString> busNameOf(qint64 pid);

    Clock& clock_;
    QString connectionName_;
    bool connected_ = false;
};

}  // namespace kelvo::platform::x11
