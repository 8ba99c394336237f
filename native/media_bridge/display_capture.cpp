#include "native/media_bridge/display_capture.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include "native/media_bridge/gst_runtime.h"

namespace kelvo::native {

namespace {

struct CaptureTap {
    std::shared_ptr<VideoFrameSource> frames;
    std::shared_ptr<std::atomic<bool>> enabled;
};

GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
    auto* tap = static_cast<CaptureTap*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    // A disabled track delivers nothing: its consumers keep their last picture.
    if (tap->enabled->load()) {
        const VideoFrame frame = VideoFrame::fromSample(sample);
        if (frame.isValid())
            tap->frames->deliver(frame);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

}  // namespace

DisplayCapture::~DisplayCapture() {
    stop();
}

bool DisplayCapture::start(const QByteArray& displayName, const QRect& region, int fps,
                           bool showCursor, std::shared_ptr<VideoFrameSource> frames,
                           std::shared_ptr<std::atomic<bool>> enabled, QString* error,
                           qulonglong window) {
    ensureGstreamer();
    stop();
    if (region.isEmpty()) {
        *error = QStringLiteral("The display region is empty");
        return false;
    }
    fps = std::max(1, fps);
    // The caps keep the width and height even, as I420 and the encoder need.
    const int width = region.width() & ~1;
    const int height = region.height() & ~1;
    // Display and region go into the description itself: ximagesrc opens its display at the
    // first caps query, which linking already makes, and keeps that connection.
    QString source = QStringLiteral(
                         "ximagesrc name=src use-damage=false show-pointer=%1 "
                         "display-name=\"%2\" ")
                         .arg(showCursor ? QStringLiteral("true") : QStringLiteral("false"),
                              QString::fromLocal8Bit(displayName).remove(QLatin1Char('"')));
    if (window != 0)
        source +=
            QStringLiteral("xid=%1 endx=%2 endy=%3 ").arg(window).arg(width - 1).arg(height - 1);
    else
        source += QStringLiteral("startx=%1 starty=%2 endx=%3 endy=%4 ")
                      .arg(region.x())
                      .arg(region.y())
                      .arg(region.x() + width - 1)
                      .arg(region.y() + height - 1);
    const QString description =
        source + QStringLiteral(
                     "! video/x-raw,framerate=%1/1 "
                     "! queue max-size-buffers=1 max-size-time=0 max-size-bytes=0 leaky=downstream "
                     "! videoconvert n-threads=4 ! video/x-raw,format=I420,width=%2,height=%3 "
                     "! appsink name=sink sync=false max-buffers=1 drop=true emit-signals=false")
                     .arg(fps)
                     .arg(width)
                     .arg(height);
    GError* parseError = nullptr;
    GstElement* pipeline = gst_parse_launch(description.toUtf8().constData(), &parseError);
    if (!pipeline || parseError) {
        *error = QStringLiteral("The capture pipeline could not be made: ") +
                 QString::fromUtf8(parseError ? parseError->message : "unknown");
        if (parseError)
            g_error_free(parseError);
        if (pipeline)
            gst_object_unref(pipeline);
        return false;
    }

    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    auto* tap = new CaptureTap{std::move(frames), std::move(enabled)};
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, tap,
                               [](gpointer p) { delete static_cast<CaptureTap*>(p); });
    gst_object_unref(sink);

    // ximagesrc opens the display and checks the region when it starts, so a missing display
    // fails here, synchronously, and no track is answered as live.
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        QString why = QStringLiteral("The display could not be captured");
        GstBus* bus = gst_element_get_bus(pipeline);
        if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
            GError* e = nullptr;
            gst_message_parse_error(m, &e, nullptr);
            if (e) {
                why += QStringLiteral(": ") + QString::fromUtf8(e->message);
                g_error_free(e);
            }
            gst_message_unref(m);
        }
        gst_object_unref(bus);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        *error = why;
        return false;
    }
    pipeline_ = pipeline;
    region_ = QRect(region.topLeft(), QSize(width, height));
    return true;
}

void DisplayCapture::stop() {
    if (!pipeline_)
        return;
    // Going to NULL joins the streaming threads, so no frame is delivered after stop().
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
}

}  // namespace kelvo::native
