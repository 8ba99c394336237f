#include "native/media_bridge/capture/camera_capture.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include "native/media_bridge/gst_runtime.h"

namespace kelvo::native {

namespace {

struct CameraTap {
    VideoProcessingPtr processing;
    std::shared_ptr<std::atomic<bool>> enabled;
};

GstFlowReturn onCameraSample(GstAppSink* sink, gpointer data) {
    auto* tap = static_cast<CameraTap*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    // A disabled track delivers nothing: its consumers keep their last picture.
    if (tap->enabled->load()) {
        const VideoFrame frame = VideoFrame::fromSample(sample);
        if (frame.isValid())
            tap->processing->capture(frame);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

}  // namespace

CameraCapture::CameraCapture(VideoProcessingPtr processing,
                             std::shared_ptr<std::atomic<bool>> enabled)
    : processing_(std::move(processing)), enabled_(std::move(enabled)) {}

CameraCapture::~CameraCapture() {
    stop();
}

bool CameraCapture::start(const CameraDevice& camera, const QString& source, QString* error) {
    ensureGstreamer();
    stop();
    if (source.isEmpty()) {
        *error = QStringLiteral("The camera cannot be opened in this format");
        return false;
    }
    const QString description =
        source + QStringLiteral(
                     " ! queue max-size-buffers=1 max-size-time=0 max-size-bytes=0 "
                     "leaky=downstream ! videoconvert ! video/x-raw,format=I420 "
                     "! appsink name=sink sync=false max-buffers=1 drop=true emit-signals=false");
    GstElement* pipeline = parsePipeline(description, error);
    if (!pipeline)
        return false;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onCameraSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new CameraTap{processing_, enabled_},
                               [](gpointer p) { delete static_cast<CameraTap*>(p); });
    gst_object_unref(sink);
    QString why;
    if (!startPipeline(pipeline, &why)) {
        *error = why.isEmpty() ? QStringLiteral("The camera could not be started") : why;
        return false;
    }
    pipeline_ = pipeline;
    input_ = camera;
    return true;
}

void CameraCapture::stop() {
    input_.reset();
    if (!pipeline_)
        return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
}

}  // namespace kelvo::native
