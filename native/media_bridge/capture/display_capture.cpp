#include "native/media_bridge/capture/display_capture.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include "native/media_bridge/capture/cursor_overlay.h"
#include "native/media_bridge/capture/screen_grabber.h"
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
    VideoFrame convert(const uint8_t* bgrx, int stride, int width, int height, quint64 pts,
                       quint64 duration);
    // Converts and delivers one picture, unless the track is disabled or gone.
    void deliver(const uint8_t* bgrx, int stride, int width, int height, quint64 pts,
                 quint64 duration) {
        if (!enabled->load())
            return;
        if (const auto p = processing.lock()) {
            const VideoFrame frame = convert(bgrx, stride, width, height, pts, duration);
            if (frame.isValid())
                p->capture(frame);
        }
    }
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
    GstVideoFrame src;
    if (!gst_video_frame_map(&src, &info, in, GST_MAP_READ))
        return {};
    VideoFrame frame =
        convert(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&src, 0)),
                GST_VIDEO_FRAME_PLANE_STRIDE(&src, 0), GST_VIDEO_INFO_WIDTH(&info),
                GST_VIDEO_INFO_HEIGHT(&info), GST_BUFFER_PTS(in), GST_BUFFER_DURATION(in));
    gst_video_frame_unmap(&src);
    return frame;
}

VideoFrame CaptureTap::convert(const uint8_t* bgrx, int stride, int fullWidth, int fullHeight,
                               quint64 pts, quint64 duration) {
    // I420 and the encoder need even sizes: an odd last column or row is left out.
    const int width = fullWidth & ~1;
    const int height = fullHeight & ~1;
    GstBuffer* out = pool.acquire(width, height);
    if (!out)
        return {};
    GstVideoInfo outInfo;
    GstVideoFrame dst;
    if (!gst_video_info_from_caps(&outInfo, pool.caps()) ||
        !gst_video_frame_map(&dst, &outInfo, out, GST_MAP_WRITE)) {
        gst_buffer_unref(out);
        return {};
    }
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
    if (!converted) {
        gst_buffer_unref(out);
        return {};
    }
    GST_BUFFER_PTS(out) = pts;
    GST_BUFFER_DURATION(out) = duration;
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
    if (window == 0)
        return startScreen(displayName, QRect(region.topLeft(), QSize(width, height)), fps,
                           showCursor, std::move(processing), std::move(enabled), error);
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

bool DisplayCapture::startScreen(const QByteArray& displayName, const QRect& region, int fps,
                                 bool showCursor, std::weak_ptr<VideoProcessingAdapter> processing,
                                 std::shared_ptr<std::atomic<bool>> enabled, QString* error) {
    auto tap = std::make_shared<CaptureTap>();
    tap->processing = processing;
    tap->enabled = std::move(enabled);
    tap->pool.setFrameRate(fps);
    tap->origin = region.topLeft();
    if (showCursor) {
        tap->cursor = std::make_unique<CursorOverlay>();
        if (!tap->cursor->open(displayName)) {
            qWarning("media bridge: the pointer cannot be read on this display; captured without");
            tap->cursor.reset();
        }
    }
    auto grabber = std::make_unique<ScreenGrabber>();
    // A consumer that comes while the screen is still gets its first picture at the next
    // interval, not at the next change or keep-alive.
    std::weak_ptr<VideoFrameSource> source;
    if (const auto p = processing.lock())
        source = p->videoSource();
    grabber->setWantsPicture([source, seen = quint64(0)]() mutable {
        const auto s = source.lock();
        if (!s)
            return false;
        const quint64 added = s->sinksAdded();
        const bool news = added != seen;
        seen = added;
        return news;
    });
    const quint64 duration = GST_SECOND / static_cast<quint64>(fps);
    QString why;
    const bool started = grabber->start(
        displayName, region, fps, tap->cursor != nullptr,
        [tap, duration](const GrabbedPicture& p) {
            tap->deliver(p.bgrx, p.stride, p.width, p.height, p.pts, duration);
        },
        &why);
    if (!started) {
        *error = QStringLiteral("The display could not be captured: ") + why;
        return false;
    }
    grabber_ = std::move(grabber);
    region_ = region;
    return true;
}

quint64 DisplayCapture::runningTime() const {
    if (grabber_)
        return grabber_->now();
    if (!pipeline_)
        return 0;
    GstClock* clock = gst_element_get_clock(pipeline_);
    if (!clock)
        return 0;
    const GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(pipeline_);
    gst_object_unref(clock);
    return now;
}

void DisplayCapture::stop() {
    if (grabber_) {
        // Joins the grabber's thread: no frame is delivered after stop().
        grabber_->stop();
        grabber_.reset();
    }
    if (!pipeline_)
        return;
    // Going to NULL joins the streaming threads, so no frame is delivered after stop().
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
}

}  // namespace kelvo::native
