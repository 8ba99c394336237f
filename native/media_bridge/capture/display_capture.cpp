#include "native/media_bridge/capture/display_capture.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include "native/media_bridge/capture/cursor_overlay.h"
#include "native/media_bridge/capture/yuv_convert.h"
#include "native/media_bridge/gst_runtime.h"

namespace kelvo::native {

namespace {

// Everything the streaming thread touches; owned by the appsink's callbacks, so it goes when
// the pipeline does, after the last frame.
struct CaptureTap {
    std::weak_ptr<VideoProcessingAdapter> processing;
    std::shared_ptr<std::atomic<bool>> enabled;
    I420FramePool pool;
    std::unique_ptr<CursorOverlay> cursor;
    QPoint origin;  // the picture's top-left in root coordinates

    VideoFrame convert(GstSample* sample);
};

VideoFrame CaptureTap::convert(GstSample* sample) {
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* in = gst_sample_get_buffer(sample);
    GstVideoInfo info;
    if (!caps || !in || !gst_video_info_from_caps(&info, caps))
        return {};
    const GstVideoFormat format = GST_VIDEO_INFO_FORMAT(&info);
    if (format != GST_VIDEO_FORMAT_BGRx && format != GST_VIDEO_FORMAT_BGRA)
        return {};
    // I420 and the encoder need even sizes: an odd last column or row is left out.
    const int width = GST_VIDEO_INFO_WIDTH(&info) & ~1;
    const int height = GST_VIDEO_INFO_HEIGHT(&info) & ~1;
    GstBuffer* out = pool.acquire(width, height);
    if (!out)
        return {};
    GstVideoInfo outInfo;
    GstVideoFrame src, dst;
    if (!gst_video_info_from_caps(&outInfo, pool.caps()) ||
        !gst_video_frame_map(&src, &info, in, GST_MAP_READ)) {
        gst_buffer_unref(out);
        return {};
    }
    if (!gst_video_frame_map(&dst, &outInfo, out, GST_MAP_WRITE)) {
        gst_video_frame_unmap(&src);
        gst_buffer_unref(out);
        return {};
    }
    const auto* bgrx = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&src, 0));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&src, 0);
    const I420Planes planes{static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&dst, 0)),
                            static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&dst, 1)),
                            static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&dst, 2)),
                            GST_VIDEO_FRAME_PLANE_STRIDE(&dst, 0),
                            GST_VIDEO_FRAME_PLANE_STRIDE(&dst, 1),
                            GST_VIDEO_FRAME_PLANE_STRIDE(&dst, 2)};
    const bool converted = convertBgrxToI420(bgrx, stride, width, height, planes);
    if (converted && cursor)
        cursor->drawInto(bgrx, stride, width, height, origin, planes);
    gst_video_frame_unmap(&dst);
    gst_video_frame_unmap(&src);
    if (!converted) {
        gst_buffer_unref(out);
        return {};
    }
    GST_BUFFER_PTS(out) = GST_BUFFER_PTS(in);
    GST_BUFFER_DURATION(out) = GST_BUFFER_DURATION(in);
    GstSample* converted_sample = gst_sample_new(out, pool.caps(), nullptr, nullptr);
    gst_buffer_unref(out);
    VideoFrame frame = VideoFrame::fromSample(converted_sample);
    gst_sample_unref(converted_sample);
    return frame;
}

GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
    auto* tap = static_cast<CaptureTap*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    // A disabled track converts and delivers nothing: its consumers keep their last picture.
    // A track that is gone has no adapter left to deliver to.
    if (tap->enabled->load()) {
        if (const auto processing = tap->processing.lock()) {
            const VideoFrame frame = tap->convert(sample);
            if (frame.isValid())
                processing->capture(frame);
        }
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

}  // namespace

DisplayCapture::~DisplayCapture() {
    stop();
}

bool DisplayCapture::start(const QByteArray& displayName, const QRect& region, int fps,
                           bool showCursor, std::weak_ptr<VideoProcessingAdapter> processing,
                           std::shared_ptr<std::atomic<bool>> enabled, QString* error,
                           qulonglong window) {
    ensureGstreamer();
    stop();
    if (region.isEmpty()) {
        *error = QStringLiteral("The display region is empty");
        return false;
    }
    fps = std::max(1, fps);
    // The region keeps the width and height even, as I420 and the encoder need.
    const int width = region.width() & ~1;
    const int height = region.height() & ~1;
    // Display and region go into the description itself: ximagesrc opens its display at the
    // first caps query, which linking already makes, and keeps that connection. Its own pointer
    // drawing gives black frames on the servers here, so the pointer is drawn after conversion.
    QString source = QStringLiteral(
                         "ximagesrc name=src use-damage=false show-pointer=false "
                         "display-name=\"%1\" ")
                         .arg(QString::fromLocal8Bit(displayName).remove(QLatin1Char('"')));
    if (window != 0)
        source +=
            QStringLiteral("xid=%1 endx=%2 endy=%3 ").arg(window).arg(width - 1).arg(height - 1);
    else
        source += QStringLiteral("startx=%1 starty=%2 endx=%3 endy=%4 ")
                      .arg(region.x())
                      .arg(region.y())
                      .arg(region.x() + width - 1)
                      .arg(region.y() + height - 1);
    // No queue: capture and conversion together take a few milliseconds of the frame interval,
    // and a hand-over to another thread would only add its wake-up to every frame.
    const QString description =
        source + QStringLiteral(
                     "! video/x-raw,format=(string){BGRx,BGRA},framerate=%1/1 "
                     "! appsink name=sink sync=false max-buffers=1 drop=true emit-signals=false "
                     "enable-last-sample=false")
                     .arg(fps);
    QString why;
    GstElement* pipeline = parsePipeline(description, &why);
    if (!pipeline) {
        *error = QStringLiteral("The capture pipeline could not be made: ") + why;
        return false;
    }

    auto tap = std::make_unique<CaptureTap>();
    tap->processing = std::move(processing);
    tap->enabled = std::move(enabled);
    tap->pool.setFrameRate(fps);
    tap->origin = region.topLeft();
    if (showCursor) {
        tap->cursor = std::make_unique<CursorOverlay>();
        // Without XFixes the picture goes out without the pointer rather than not at all.
        if (!tap->cursor->open(displayName)) {
            qWarning("media bridge: the pointer cannot be read on this display; captured without");
            tap->cursor.reset();
        }
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, tap.release(),
                               [](gpointer p) { delete static_cast<CaptureTap*>(p); });
    gst_object_unref(sink);

    // ximagesrc opens the display and checks the region when it starts, so a missing display
    // fails here, synchronously, and no track is answered as live.
    if (!startPipeline(pipeline, &why)) {
        *error = QStringLiteral("The display could not be captured") +
                 (why.isEmpty() ? QString() : QStringLiteral(": ") + why);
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
