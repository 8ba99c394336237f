#pragma once

#include <QString>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/core/state/workspace_context.h"
#include "toolkit/json.h"

namespace kelvo::app {

// This device's registration with the server, the device operations of the devices page and
// this device's two wake settings.
class DeviceRegistration {
public:
    struct WakeAnswer {
        bool confirmed = false;
        QString relay;  // the relaying device's name; empty when the answer names none
    };

    DeviceRegistration(WorkspaceContext& context, std::function<QString()> localHostName,
                       std::function<std::optional<QString>()> localMacAddress)
        : ctx_(context),
          localHostName_(std::move(localHostName)),
          localMacAddress_(std::move(localMacAddress)) {}

    const std::optional<QString>& deviceId() const { return deviceId_; }
    // Signed out, switching, or another workspace: no device id until the next registration.
    void forgetDevice() { deviceId_.reset(); }
    std::optional<bool> wakeEnabled() const { return wakeEnabled_; }
    std::optional<bool> wakeRelay() const { return wakeRelay_; }
    bool wakeRelayEnabled() const;
    // What the presence connection read for its "auth" message.
    void takeWakeSettings(std::optional<bool> enabled, std::optional<bool> relay) {
        wakeEnabled_ = enabled;
        wakeRelay_ = relay;
    }
    std::optional<QString> localMacAddress() const { return localMacAddress_(); }
    QString defaultDeviceName() const;
    QString wakeKey() const;

    QCoro::Task<> enroll();
    QCoro::Task<> updateDevice(QString id, Json body);
    QCoro::Task<WakeAnswer> wakeDevice(QString id);
    QCoro::Task<bool> setWakeEnabled(bool on);
    QCoro::Task<> setWakeRelayEnabled(bool on);

private:
    WorkspaceContext& ctx_;
    std::function<QString()> localHostName_;
    std::function<std::optional<QString>()> localMacAddress_;
    std::optional<QString> deviceId_;
    std::optional<bool> wakeEnabled_;
    std::optional<bool> wakeRelay_;
};

}  // namespace kelvo::app
