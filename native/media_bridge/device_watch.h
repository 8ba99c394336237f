#pragma once

#include <atomic>
#include <functional>
#include <memory>

typedef struct _GstDeviceMonitor GstDeviceMonitor;

namespace kelvo::native {

// Watches the machine's cameras, microphones and sound outputs (the GStreamer device monitor)
// and calls `changed` on the monitor's thread whenever one comes, goes or changes. The devices
// present when the watch starts are not reported.
class DeviceWatch {
public:
    DeviceWatch() = default;
    ~DeviceWatch();
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    bool start(std::function<void()> changed);

private:
    struct State {
        std::function<void()> changed;
        std::atomic<bool> armed{false};
    };
    GstDeviceMonitor* monitor_ = nullptr;
    std::shared_ptr<State> state_;
};

}  // namespace kelvo::native
