#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <optional>

#include "native/platform/appearance.h"
#include "toolkit/lifetime.h"

namespace kelvo::platform::x11 {

// High contrast as the desktop publishes it on the session bus through the settings portal
// (org.freedesktop.portal.Settings): the shared appearance key "contrast" of
// "org.freedesktop.appearance" (1: higher contrast) where the portal has it, else GNOME's
// accessibility key "high-contrast" of "org.gnome.desktop.a11y.interface", else off. Both are
// read once at start and followed through the portal's SettingChanged signal. Every call is
// asynchronous, with a short limit, so a missing or slow portal never holds the main thread.
class PortalAppearance final : public Appearance {
    Q_OBJECT
public:
    static constexpr int kCallTimeoutMs = 2000;

    explicit PortalAppearance(QDBusConnection bus = QDBusConnection::sessionBus(),
                              QObject* parent = nullptr);
    ~PortalAppearance() override;

    bool highContrast() const override;
    // Whether both first readings have answered (or failed).
    bool settled() const { return pendingReads_ == 0; }

private slots:
    void onSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void read(const QString& group, const QString& key);
    void apply(const QString& group, const QString& key, const QVariant& value);

    LifetimeGuard lifetime_;
    QDBusConnection bus_;
    std::optional<bool> contrast_;      // the shared appearance key; none: not published
    std::optional<bool> a11yContrast_;  // GNOME's accessibility key
    int pendingReads_ = 0;
};

}  // namespace kelvo::platform::x11
