#pragma once

#include <QString>
#include <functional>

class QWindow;

namespace kelvo::platform {

// The menu of the status item, built afresh from these fields on each refresh.
struct StatusMenu {
    bool active = false;
    bool rtl = false;
    QString status;
    QString stopLabel;
    QString openLabel;
    QString quitLabel;
};

// The status item in the system tray and its menu.
class StatusItem {
public:
    virtual ~StatusItem() = default;
    // Shows the item (creating it when hidden) with this menu; the actions run the callbacks.
    virtual void show(const StatusMenu& menu, std::function<void()> stop,
                      std::function<void()> open, std::function<void()> quit) = 0;
    virtual void hide() = 0;
    virtual bool visible() const = 0;
    virtual void setToolTip(const QString& text) = 0;
    // A tray host (the desktop's notification area) is running and can show the item. Without
    // one, a window hidden behind the item could never be reached again.
    virtual bool hostAvailable() const = 0;
};

// User notifications. `done` tells, later and on the main thread, whether a notification
// service took it; refused or absent, the caller falls back on its own.
class Notifications {
public:
    virtual ~Notifications() = default;
    virtual void notify(const QString& title, const QString& body,
                        std::function<void(bool posted)> done) = 0;
    // Asks for the user's attention without a notification (an urgency hint on the window).
    virtual void requestAttention(QWindow* window) = 0;
};

// The emergency key, held system-wide while registered.
class HotKey {
public:
    virtual ~HotKey() = default;
    // Registers the key; false when the system refuses (another program holds it). `pressed`
    // runs on the main thread, after the event that delivered the press has been handled.
    virtual bool registerKey(std::function<void()> pressed) = 0;
    virtual void unregisterKey() = 0;
    virtual bool registered() const = 0;
    // How the key is named to the user.
    virtual QString keyText() const = 0;
};

// Keeps the screen from blanking or locking for idleness while it is being shared.
class IdleInhibitor {
public:
    virtual ~IdleInhibitor() = default;
    virtual void inhibit(const QString& reason) = 0;
    virtual void release() = 0;
    virtual bool inhibited() const = 0;
};

}  // namespace kelvo::platform
