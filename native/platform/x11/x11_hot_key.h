#pragma once

#include <QSocketNotifier>
#include <memory>

#include "native/platform/shell.h"
#include "toolkit/lifetime.h"

namespace kelvo::platform::x11 {

class X11Connection;

// Ctrl+Alt+Shift+X grabbed on the root window, on a connection of its own whose events are
// read as they arrive. Caps Lock and Num Lock do not change the key: each combination of them
// is grabbed too. A grab that another client already holds fails with BadAccess: the key is
// then not registered and nothing of it stays grabbed.
class X11HotKey final : public HotKey {
public:
    explicit X11HotKey(std::shared_ptr<X11Connection> connection);
    ~X11HotKey() override;
    bool registerKey(std::function<void()> pressed) override;
    void unregisterKey() override;
    bool registered() const override { return registered_; }
    QString keyText() const override { return QStringLiteral("Ctrl+Alt+Shift+X"); }

private:
    void readEvents();
    void ungrabAll();

    std::shared_ptr<X11Connection> connection_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> pressed_;
    bool registered_ = false;
    int keycode_ = 0;
    LifetimeGuard lifetime_;
};

}  // namespace kelvo::platform::x11
