#include "native/media_bridge/tracks/audio_playout.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <QDebug>
#include <algorithm>
#include <cmath>
#include <mutex>

#include "native/media_bridge/capture/audio_capture.h"
#include "native/media_bridge/gst_runtime.h"

namespace kelvo::native {

// Shared with the sink on the decoder's streaming thread, which may still be running a frame
// when the playout stops: the source is taken away under the lock, never freed under a push.
struct AudioPlayout::Feed {
    std::mutex mutex;
    GstElement* appsrc = nullptr;
};

namespace {

constexpr int kRate = 48000;
// At most 100 ms wait in appsrc and 60 ms in the queue; older audio is dropped, not delayed.
constexpr guint64 kMaxAppsrcBytes = kRate * 2 / 10;
constexpr guint64 kMaxQueueNs = 60 * GST_MSECOND;

void pushFrame(AudioPlayout::Feed& feed, const VideoFrame& frame) {
    if (frame.format != VideoFrame::Format::Audio || !frame.sample)
        return;
    GstBuffer* in = gst_sample_get_buffer(frame.sample.get());
    if (!in)
        return;
    // The decoder's timestamps belong to another pipeline's clock: the playout stamps each
    // buffer with its own running time as it arrives (do-timestamp).
    GstBuffer* out = gst_buffer_copy_region(in, GST_BUFFER_COPY_MEMORY, 0, static_cast<gsize>(-1));
    if (!out)
        return;
    std::lock_guard lock(feed.mutex);
    if (!feed.appsrc) {
        gst_buffer_unref(out);
        return;
    }
    gst_app_src_push_buffer(GST_APP_SRC(feed.appsrc), out);  // takes the buffer
}

}  // namespace

std::shared_ptr<AudioPlayout> AudioPlayout::start(std::shared_ptr<VideoFrameSource> frames,
                                                  const QString& deviceId, double volume,
                                                  QString* error) {
    auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return std::shared_ptr<AudioPlayout>();
    };
    if (!frames)
        return fail(QStringLiteral("no frames"));
    if (!AudioCapture::soundServerAvailable())
        return fail(QStringLiteral("no sound server"));
    ensureGstreamer();
    const QString description =
        QStringLiteral(
            "appsrc name=src is-live=true format=time do-timestamp=true block=false "
            "caps=\"audio/x-raw,format=S16LE,rate=%1,channels=1,layout=interleaved\" "
            "! queue max-size-buffers=0 max-size-bytes=0 max-size-time=%2 leaky=downstream "
            "! volume name=volume ! audioconvert ! audioresample "
            "! pulsesink name=out sync=false buffer-time=40000 latency-time=10000")
            .arg(kRate)
            .arg(kMaxQueueNs);
    GError* parseError = nullptr;
    GstElement* pipeline = gst_parse_launch(description.toUtf8().constData(), &parseError);
    if (!pipeline || parseError) {
        const QString why = QString::fromUtf8(parseError ? parseError->message : "no pipeline");
        if (parseError)
            g_error_free(parseError);
        if (pipeline)
            gst_object_unref(pipeline);
        return fail(why);
    }
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    g_object_set(src, "max-bytes", kMaxAppsrcBytes, nullptr);
    // Drops the oldest buffers when full, so a stalled server never blocks the decoder.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(src), "leaky-type"))
        gst_util_set_object_arg(G_OBJECT(src), "leaky-type", "downstream");
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    if (!deviceId.isEmpty()) {
        // A property, never part of the description, so no id can change the pipeline.
        g_object_set(out, "device", deviceId.toUtf8().constData(), nullptr);
    }
    gst_object_unref(out);

    std::shared_ptr<AudioPlayout> playout(new AudioPlayout);
    playout->device_ = deviceId;
    playout->volume_element_ = gst_bin_get_by_name(GST_BIN(pipeline), "volume");
    playout->setVolume(volume);
    // Bus messages are not watched; dropping them keeps the bus from piling them up for the
    // length of a call. Errors go to the log.
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* m, gpointer) -> GstBusSyncReply {
            if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
                GError* e = nullptr;
                gst_message_parse_error(m, &e, nullptr);
                qWarning("audio playout: %s", e ? e->message : "unknown error");
                if (e)
                    g_error_free(e);
            }
            return GST_BUS_DROP;
        },
        nullptr, nullptr);
    gst_object_unref(bus);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(src);
        gst_object_unref(pipeline);
        gst_object_unref(playout->volume_element_);
        playout->volume_element_ = nullptr;
        return fail(QStringLiteral("The sound server refused the playout"));
    }
    playout->pipeline_ = pipeline;
    playout->feed_ = std::make_shared<Feed>();
    playout->feed_->appsrc = src;  // the feed keeps the reference taken above
    playout->frames_ = std::move(frames);
    playout->sink_id_ = playout->frames_->addSink(
        [feed = playout->feed_](const VideoFrame& f) { pushFrame(*feed, f); });
    return playout;
}

AudioPlayout::~AudioPlayout() {
    stop();
}

void AudioPlayout::setVolume(double volume) {
    if (!std::isfinite(volume))
        return;
    volume_ = std::clamp(volume, 0.0, kMaxVolume);
    // The volume element reads its property under its own lock, so this is safe while running.
    if (volume_element_)
        g_object_set(volume_element_, "volume", volume_, nullptr);
}

void AudioPlayout::setMuted(bool muted) {
    muted_ = muted;
    if (volume_element_)
        g_object_set(volume_element_, "mute", muted_ ? TRUE : FALSE, nullptr);
}

void AudioPlayout::stop() {
    if (frames_) {
        frames_->removeSink(sink_id_);
        frames_.reset();
    }
    if (feed_) {
        std::lock_guard lock(feed_->mutex);
        if (feed_->appsrc)
            gst_object_unref(feed_->appsrc);
        feed_->appsrc = nullptr;
    }
    if (pipeline_) {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
        pipeline_ = nullptr;
    }
    if (volume_element_) {
        gst_object_unref(volume_element_);
        volume_element_ = nullptr;
    }
}

}  // namespace kelvo::native
