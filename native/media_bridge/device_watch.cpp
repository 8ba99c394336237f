/*
 * Turns GStreamer's messages about added, removed and changed devices into one plain callback.
 * start() puts a handler on the monitor's bus, which reaches the callback through the shared
 * State, and the destructor takes both down again.
 */
#include "native/media_bridge/device_watch.h"

#include <gst/gst.h>

#include "native/media_bridge/gst_runtime.h"

namespace kelvo::native {

DeviceWatch::~DeviceWatch() {
    if (!monitor_)
        return;
    // Stopping the monitor and clearing the handler come before state_ is released, because the
    // handler holds only a raw pointer to it.
    gst_device_monitor_stop(monitor_);
    GstBus* bus = gst_device_monitor_get_bus(monitor_);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(monitor_);
}

bool DeviceWatch::start(std::function<void()> changed) {
    if (monitor_)
        return true;
    ensureGstreamer();
    state_ = std::make_shared<State>();
    state_->changed = std::move(changed);
    monitor_ = gst_device_monitor_new();
    // A device passes when it matches any one of the filters; null caps put no limit on its
    // formats.
    gst_device_monitor_add_filter(monitor_, "Video/Source", nullptr);
    gst_device_monitor_add_filter(monitor_, "Audio/Source", nullptr);
    gst_device_monitor_add_filter(monitor_, "Audio/Sink", nullptr);
    GstBus* bus = gst_device_monitor_get_bus(monitor_);
    // A sync handler runs on the provider's thread and needs no main loop; the callback only
    // posts.
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer data) -> GstBusSyncReply {
            auto* state = static_cast<State*>(data);
            switch (GST_MESSAGE_TYPE(message)) {
                case GST_MESSAGE_DEVICE_ADDED:
                case GST_MESSAGE_DEVICE_REMOVED:
                case GST_MESSAGE_DEVICE_CHANGED:
                    if (state->armed.load())
                        state->changed();
                    break;
                default:
                    break;
            }
            return GST_BUS_DROP;
        },
        state_.get(), nullptr);
    gst_object_unref(bus);
    const bool started = gst_device_monitor_start(monitor_);
    // Until this store the handler ignores device messages, including those posted while the
    // monitor starts; a failed start leaves it that way.
    state_->armed.store(started);
    return started;
}

}  // namespace kelvo::native
