#include "native/media_bridge/tracks/video_track.h"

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
    f.format = Format::Audio;
    f.sample = std::shared_ptr<GstSample>(gst_sample_ref(sample),
                                          [](GstSample* s) { gst_sample_unref(s); });
    return f;
}

namespace {

inline uchar clamp255(int v) {
    return static_cast<uchar>(std::clamp(v, 0, 255));
}

}  // namespace

QImage VideoFrame::toImage() const {
    if (!isValid() || format == Format::Audio)
        return {};
    GstCaps* caps = gst_sample_get_caps(sample.get());
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    GstVideoInfo info;
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps))
        return {};
    GstVideoFrame vf;
    if (!gst_video_frame_map(&vf, &info, buffer, GST_MAP_READ))
        return {};
    // The sizes come from the caps the buffer was mapped with, so no row is read past its end.
    const int w = GST_VIDEO_FRAME_WIDTH(&vf);
    const int h = GST_VIDEO_FRAME_HEIGHT(&vf);
    QImage image(w, h, QImage::Format_RGB32);
    if (format == Format::BGRx) {
        const auto* src = static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&vf, 0));
        const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&vf, 0);
        for (int y = 0; y < h; ++y)
            memcpy(image.scanLine(y), src + static_cast<qsizetype>(y) * stride,
                   static_cast<size_t>(w) * 4);
    } else {
        const auto* py = static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&vf, 0));
        const auto* pu = static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&vf, 1));
        const auto* pv = static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&vf, 2));
        const int sy = GST_VIDEO_FRAME_PLANE_STRIDE(&vf, 0);
        const int su = GST_VIDEO_FRAME_PLANE_STRIDE(&vf, 1);
        const int sv = GST_VIDEO_FRAME_PLANE_STRIDE(&vf, 2);
        // BT.601 limited range, the range videoconvert produces by default.
        for (int y = 0; y < h; ++y) {
            auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
            const uchar* ry = py + static_cast<qsizetype>(y) * sy;
            const uchar* ru = pu + static_cast<qsizetype>(y / 2) * su;
            const uchar* rv = pv + static_cast<qsizetype>(y / 2) * sv;
            for (int x = 0; x < w; ++x) {
                const int c = 298 * (ry[x] - 16);
                const int d = ru[x / 2] - 128;
                const int e = rv[x / 2] - 128;
                out[x] = qRgb(clamp255((c + 409 * e + 128) >> 8),
                              clamp255((c - 100 * d - 208 * e + 128) >> 8),
                              clamp255((c + 516 * d + 128) >> 8));
            }
        }
    }
    gst_video_frame_unmap(&vf);
    if (rotation == 90 || rotation == 180 || rotation == 270)
        return image.transformed(QTransform().rotate(rotation));
    return image;
}

int VideoFrameSource::addSink(Sink sink) {
    std::lock_guard lock(mutex_);
    const int id = next_id_++;
    sinks_[id] = std::make_shared<Sink>(std::move(sink));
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
    stopCapture();
    capture_ = std::move(capture);
}

void MediaTrack::stopCapture() {
    if (capture_) {
        capture_->stop();
        capture_.reset();
    }
}

void MediaTrack::setPlayout(std::shared_ptr<TrackPlayout> playout) {
    stopPlayout();
    playout_ = std::move(playout);
}

void MediaTrack::stopPlayout() {
    if (playout_) {
        playout_->stop();
        playout_.reset();
    }
}

void MediaTrack::setVolume(double volume) {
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
