#pragma once

#include <QVariantMap>
#include <functional>
#include <optional>

#include "native/host/host_context.h"
#include "toolkit/lifetime.h"

namespace kelvo::native {

inline constexpr const char* kPermissionReason =
    "Enable Accessibility and Screen Recording for Kelvo Remote in macOS System Settings. Only "
    "the device owner can grant these permissions.";

// Permissions, capabilities, displays, the screen lock and full screen. None of these answers
// an error of its own: a refused request answers false or nothing.
class HostDisplays {
public:
    // `release` is the bridge's full release, run before every display change.
    HostDisplays(HostContext& context, std::function<void()> release);

    QVariantMap permissions() const;
    void requestHostPermissions(const MethodResult& result);
    bool openHostPermissionSettings(const QVariantMap& args);
    QVariantMap sessionCapabilities() const;

    QString primaryDisplay() const;
    std::optional<QString> displayIdentity(const QVariantMap& args) const;
    bool selectDisplay(const QVariantMap& args);

    void lockScreen(const MethodResult& result);
    void fullscreen(const QVariantMap& args);

    // "sourceId": one or more ASCII digits, optionally after a plus sign, fitting in 32 bits.
    static std::optional<quint32> parseDisplayId(const QVariant& value);
    // The identity text: the display's UUID, ":" and its bounds, "(x, y, width, height)".
    static QString identityText(const QString& uuid, const QRectF& bounds);

private:
    void activateWindow();

    HostContext& context_;
    std::function<void()> release_;
    LifetimeGuard lifetime_;
};

}  // namespace kelvo::native
