#pragma once

#include <QMenu>
#include <QSystemTrayIcon>
#include <memory>

#include "native/platform/shell.h"

namespace kelvo::platform::x11 {

// The status item as a tray icon with a context menu, laid out right to left for Arabic.
class TrayStatusItem final : public StatusItem {
public:
    TrayStatusItem();
    ~TrayStatusItem() override;
    void show(const StatusMenu& menu, std::function<void()> stop, std::function<void()> open,
              std::function<void()> quit) override;
    void hide() override;
    bool visible() const override { return tray_ != nullptr; }
    void setToolTip(const QString& text) override;
    bool hostAvailable() const override;

    // The menu as shown, for tests.
    QMenu* menu() const { return menu_.get(); }

private:
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<QMenu> menu_;
};

}  // namespace kelvo::platform::x11
