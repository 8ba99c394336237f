#pragma once

#include <QString>
#include <atomic>
#include <memory>

#include "native/media_bridge/capture/media_devices.h"
#include "native/media_bridge/tracks/video_processing.h"

typedef struct _GstElement GstElement;

namespace kelvo::native {

// The one camera capturer of the bridge: a camera source at a chosen format and rate, converted
// to I420 and handed to the track's processing adapter on the streaming thread. It can be
// restarted with another camera (the switch) and keeps its adapter and enabled flag.
class CameraCapture {
public:
    CameraCapture(VideoProcessingPtr processing, std::shared_ptr<std::atomic<bool>> enabled);
    ~CameraCapture();
    CameraCapture(const CameraCapture&) = delete;
    CameraCapture& operator=(const CameraCapture&) = delete;

    // `source` is the camera's GStreamer source description (MediaDevices::cameraSource).
    // Stops a running capture first. False with the reason in `error` when it cannot run.
    bool start(const CameraDevice& camera, const QString& source, QString* error);
    // Going to NULL joins the streaming thread: no frame is delivered after stop().
    void stop();
    bool isRunning() const { return pipeline_ != nullptr; }
    // The camera the running capture reads (its "input"); empty when stopped.
    const std::optional<CameraDevice>& input() const { return input_; }

private:
    VideoProcessingPtr processing_;
    std::shared_ptr<std::atomic<bool>> enabled_;
    GstElement* pipeline_ = nullptr;
    std::optional<CameraDevice> input_;
};

}  // namespace kelvo::native
