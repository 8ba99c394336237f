/*
 * Wraps GStreamer samples as shared frames, converts them to BGRx or QImage, fans them out to
 * sinks and manages what a track owns. A producer wraps a sample and calls deliver(), which passes
 * the same frame to each sink on the producer's thread. Pixel access goes through mapFrame(),
 * whose result keeps both the mapping and the sample alive. MediaTrack stops its capture or
 * playout before letting go of it, and keeps volume and enabled state apart from any playout.
 */
#include "native/media_bridge/tracks/video_track.h"

#include "native/media_bridge/capture/yuv_convert.h"

#include <gst/gst.h>
#include <gst/video/video.h>

#include <QTransform>
#include <algorithm>
#include <cmath>
#include <vector>

namespace kelvo::native {

VideoFrame VideoFrame::fromSample(GstSample* sample) {
    VideoFrame f;
    if (!sample)
        return f;
    GstCaps* caps = gst_sample_get_caps(sample);
    GstVideoInfo info;
    if (!caps || !gst_video_info_from_caps(&info, caps))
        return f;
    // An unsupported format leaves the frame without a sample, which is what makes it invalid.
    // BGRA passes as BGRx since the colour bytes lie in the same order.
    const GstVideoFormat fmt = GST_VIDEO_INFO_FORMAT(&info);
    if (fmt == GST_VIDEO_FORMAT_I420)
        f.format = Format::I420;
    else if (fmt == GST_VIDEO_FORMAT_BGRx || fmt == GST_VIDEO_FORMAT_BGRA)
        f.format = Format::BGRx;
    else
        return f;
    f.width = GST_VIDEO_INFO_WIDTH(&info);
    f.height = GST_VIDEO_INFO_HEIGHT(&info);
    f.sample = std::shared_ptr<GstSample>(gst_sample_ref(sample),
                                          [](GstSample* s) { gst_sample_unref(s); });
    return f;
}

VideoFrame VideoFrame::fromAudioSample(GstSample* sample) {
    VideoFrame f;
    if (!sample || !gst_sample_get_buffer(sample))
        return f;
    // Width and height stay 0, which isValid() accepts for audio only.
    f.format = Format::Audio;
    f.sample = std::shared_ptr<GstSample>(gst_sample_ref(sample),
                                          [](GstSample* s) { gst_sample_unref(s); });
    return f;
}

QImage VideoFrame::toImage() const {
    if (!isValid() || format == Format::Audio)
        return {};
    QImage image(width, height, QImage::Format_RGB32);
    if (image.isNull() || !toBgrx(image.bits(), static_cast<int>(image.bytesPerLine())))
        return {};
    // A quarter turn swaps the sides: 1920 x 1080 at 90 degrees comes out as 1080 x 1920. Any
    // other value leaves the picture unturned.
    if (rotation == 90 || rotation == 180 || rotation == 270)
        return image.transformed(QTransform().rotate(rotation));
    return image;
}

namespace {

// A frame mapped for reading, unmapped when the last holder lets go.
struct MappedFrame {
    std::shared_ptr<GstSample> sample;
    GstVideoFrame frame{};
    bool mapped = false;
    // The body runs before the members are destroyed, so the buffer is unmapped while the sample
    // is still held. A failed mapping is not unmapped.
    ~MappedFrame() {
        if (mapped)
            gst_video_frame_unmap(&frame);
    }
};

std::shared_ptr<MappedFrame> mapFrame(const std::shared_ptr<GstSample>& sample) {
    GstCaps* caps = gst_sample_get_caps(sample.get());
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    GstVideoInfo info;
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps))
        return nullptr;
    auto m = std::make_shared<MappedFrame>();
    m->sample = sample;
    m->mapped = gst_video_frame_map(&m->frame, &info, buffer, GST_MAP_READ);
    return m->mapped ? m : nullptr;
}

}  // namespace

VideoFrame::I420View VideoFrame::mapI420() const {
    I420View view;
    if (!isValid() || format != Format::I420)
        return view;
    const auto m = mapFrame(sample);
    if (!m)
        return view;
    for (int i = 0; i < 3; ++i) {
        view.plane[i] = static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&m->frame, i));
        view.stride[i] = GST_VIDEO_FRAME_PLANE_STRIDE(&m->frame, i);
    }
    // The sizes come from the caps the buffer was mapped with, so no row is read past its end.
    view.width = GST_VIDEO_FRAME_WIDTH(&m->frame);
    view.height = GST_VIDEO_FRAME_HEIGHT(&m->frame);
    const GstVideoColorimetry& c = GST_VIDEO_INFO_COLORIMETRY(&m->frame.info);
    view.bt709 = c.matrix == GST_VIDEO_COLOR_MATRIX_BT709;
    view.fullRange = c.range == GST_VIDEO_COLOR_RANGE_0_255;
    // The plane pointers belong to this mapping, so a view's copies must carry `keep` along with
    // them.
    view.keep = m;
    return view;
}

bool VideoFrame::toBgrx(uchar* bgrx, int stride) const {
    if (!isValid() || format == Format::Audio || !bgrx)
        return false;
    if (format == Format::I420) {
        const I420View v = mapI420();
        // The target is laid out by this frame's own width and height, which are public fields. A
        // mismatch with the mapped size is refused, as the rows would not line up with the memory.
        if (v.isNull() || v.width != width || v.height != height)
            return false;
        return convertI420ToBgrx(v.plane[0], v.stride[0], v.plane[1], v.stride[1], v.plane[2],
                                 v.stride[2], bgrx, stride, width, height, v.bt709, v.fullRange);
    }
    const auto m = mapFrame(sample);
    if (!m || GST_VIDEO_FRAME_WIDTH(&m->frame) != width ||
        GST_VIDEO_FRAME_HEIGHT(&m->frame) != height)
        return false;
    const auto* src = static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&m->frame, 0));
    const int srcStride = GST_VIDEO_FRAME_PLANE_STRIDE(&m->frame, 0);
    // Copied row by row because the two strides may differ: a width of 1920 copies 7680 bytes and
    // skips any padding after them.
    for (int y = 0; y < height; ++y)
        memcpy(bgrx + static_cast<qsizetype>(y) * stride,
               src + static_cast<qsizetype>(y) * srcStride, static_cast<size_t>(width) * 4);
    return true;
}

int VideoFrameSource::addSink(Sink sink) {
    std::lock_guard lock(mutex_);
    // Ids count up and are not reused after a removal, so removing a sink a second time cannot hit
    // a newer one.
    const int id = next_id_++;
    sinks_[id] = std::make_shared<Sink>(std::move(sink));
    sinks_added_.fetch_add(1);
    return id;
}

void VideoFrameSource::removeSink(int id) {
    std::lock_guard lock(mutex_);
    sinks_.erase(id);
}

void VideoFrameSource::deliver(const VideoFrame& frame) {
    frames_.fetch_add(1);
    last_width_.store(frame.width);
    last_height_.store(frame.height);
    // Sinks run outside the lock, so one may remove itself (or another) while it is called.
    std::vector<std::shared_ptr<Sink>> current;
    {
        // The copied pointers keep each function alive while it runs. A sink removed after this
        // point can therefore still get this one frame.
        std::lock_guard lock(mutex_);
        current.reserve(sinks_.size());
        for (auto& [id, s] : sinks_)
            current.push_back(s);
    }
    for (auto& s : current)
        (*s)(frame);
}

MediaTrack::MediaTrack(QString id, QString kind, bool remote)
    : id_(std::move(id)),
      kind_(std::move(kind)),
      remote_(remote),
      enabled_(std::make_shared<std::atomic<bool>>(true)) {
    frames_ = std::make_shared<VideoFrameSource>();
}

MediaTrack::~MediaTrack() {
    stopCapture();
    stopPlayout();
}

void MediaTrack::setCapture(std::shared_ptr<TrackCapture> capture) {
    // Another holder may keep the old capture alive, so it is stopped explicitly and not just
    // released.
    stopCapture();
    capture_ = std::move(capture);
}

void MediaTrack::stopCapture() {
    if (capture_) {
        capture_->stop();
        capture_.reset();
    }
}

void MediaTrack::setEnabled(bool on) {
    enabled_->store(on);
    if (playout_)
        playout_->setMuted(!on);
}

void MediaTrack::setPlayout(std::shared_ptr<TrackPlayout> playout) {
    stopPlayout();
    playout_ = std::move(playout);
    // Only the muted state is brought over here. The stored volume is not, so a playout has to be
    // made with it, as AudioPlayout::start allows.
    if (playout_ && !enabled())
        playout_->setMuted(true);
}

void MediaTrack::stopPlayout() {
    if (playout_) {
        playout_->stop();
        playout_.reset();
    }
}

void MediaTrack::setVolume(double volume) {
    // NaN would pass through std::clamp unchanged, since its comparisons are all false. Infinities
    // are ignored too, while a finite 12.5 becomes 10.
    if (!std::isfinite(volume))
        return;
    volume_ = std::clamp(volume, 0.0, 10.0);
    if (playout_)
        playout_->setVolume(volume_);
}

QVariantMap MediaTrack::toMap() const {
    return {{QStringLiteral("id"), id_},      {QStringLiteral("label"), id_},
            {QStringLiteral("kind"), kind_},  {QStringLiteral("enabled"), enabled()},
            {QStringLiteral("remote"), true}, {QStringLiteral("readyState"), ready_state_}};
}

}  // namespace kelvo::native
