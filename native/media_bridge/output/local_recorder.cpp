/*
 * Records one track's frames into a fragmented MP4 through a GStreamer pipeline. The sink added in
 * the constructor feeds frames to Shared on the track's thread, and the first usable one builds
 * the pipeline. End-of-stream and error messages travel from the bus through the relay to
 * onBusMessage(). stop() sends the end of stream and keeps its result pending until that message,
 * an error or the timeout reaches finish(). Shared's mutex guards the pipeline, its flags and the
 * frame count, which both sides use.
 */
#include "native/media_bridge/output/local_recorder.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <QFile>
#include <mutex>

#include "native/media_bridge/gst_runtime.h"

namespace kelvo::native {

namespace {

const QString kNotPlayable = QStringLiteral("This computer did not produce playable video frames.");
const QString kNotFinalised = QStringLiteral("This computer could not finalize the recording.");

// How long finishing the file may take before the stop fails (the encoder may be behind).
constexpr qint64 kFinishTimeoutMs = 15000;

}  // namespace

// Shared with the track's streaming thread and the pipeline's bus.
struct LocalRecorder::Shared {
    std::mutex mutex;
    GstElement* pipeline = nullptr;
    GstElement* appsrc = nullptr;
    bool failed = false;   // the first frame could not start a file, or the pipeline failed
    bool stopped = false;  // no frame is taken any more
    quint64 frames = 0;    // frames handed to the encoder
    RelayPtr relay;
    LocalRecorder* owner = nullptr;
    QString path;

    // On the track's thread: the first frame builds the pipeline with its size.
    void push(const VideoFrame& frame) {
        // Held through start() as well, so teardown() can't run while a pipeline is half built.
        std::lock_guard lock(mutex);
        if (stopped || failed)
            return;
        if (!pipeline && !start(frame))
            return;
        // A caps change (another size) is handled by videoscale; the file's size stays.
        if (gst_app_src_push_sample(GST_APP_SRC(appsrc), frame.sample.get()) == GST_FLOW_OK)
            ++frames;
    }

    bool start(const VideoFrame& frame) {
        // Clearing the lowest bit rounds down to even, as I420 halves the colour planes: 641x361
        // becomes 640x360. A side of 1 becomes 0 and is refused, while 8193 becomes 8192 and still
        // passes.
        const int width = frame.width & ~1;
        const int height = frame.height & ~1;
        if (width < 2 || height < 2 || width > 8192 || height > 8192) {
            failed = true;
            return false;
        }
        ensureGstreamer();
        // The square pixel aspect ratio makes videoscale add borders instead of changing the pixel
        // shape: in a 1280x720 file, a later 720x1280 frame is drawn about 405 wide with bars at
        // its sides.
        const QString description =
            QStringLiteral(
                "appsrc name=src is-live=true format=time do-timestamp=true max-buffers=2 "
                "leaky-type=downstream ! queue ! videoconvert n-threads=2 "
                "! videoscale add-borders=true ! video/x-raw,format=I420,width=%1,height=%2,"
                "pixel-aspect-ratio=1/1 ! x264enc threads=4 speed-preset=veryfast "
                "tune=zerolatency bitrate=4096 key-int-max=60 ! h264parse "
                "! mp4mux fragment-duration=1000 ! filesink name=file")
                .arg(width)
                .arg(height);
        QString why;
        GstElement* p = parsePipeline(description, &why);
        if (!p) {
            failed = true;
            return false;
        }
        GstElement* file = gst_bin_get_by_name(GST_BIN(p), "file");
        // The location has to be set before the state change, because filesink opens its file on
        // the way to PLAYING.
        g_object_set(file, "location", path.toLocal8Bit().constData(), nullptr);
        gst_object_unref(file);
        // gst_bin_get_by_name returns a new reference; this one is kept until teardown() releases
        // it.
        appsrc = gst_bin_get_by_name(GST_BIN(p), "src");
        if (gst_element_set_state(p, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            gst_object_unref(appsrc);
            appsrc = nullptr;
            // An element must be in the NULL state before its last reference goes.
            gst_element_set_state(p, GST_STATE_NULL);
            gst_object_unref(p);
            failed = true;
            return false;
        }
        // Set only once the start has succeeded, so a non-null pipeline implies a usable appsrc.
        // watchBus() reads it, so it comes first.
        pipeline = p;
        watchBus();
        return true;
    }

    void watchBus();
};

namespace {

struct BusTap {
    RelayPtr relay;
    LocalRecorder* owner;
};

}  // namespace

void LocalRecorder::Shared::watchBus() {
    GstBus* bus = gst_element_get_bus(pipeline);
    // The bus owns the tap from here on; the destroy callback passed below deletes it.
    auto* tap = new BusTap{relay, owner};
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* m, gpointer d) -> GstBusSyncReply {
            // A sync handler runs on whichever thread posted the message, often a streaming
            // thread, so it only hands the news to the relay and never calls the recorder
            // directly.
            auto* t = static_cast<BusTap*>(d);
            if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
                t->relay->post([o = t->owner] { o->onBusMessage(true, {}); });
            } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
                GError* e = nullptr;
                gst_message_parse_error(m, &e, nullptr);
                const QString text = QString::fromUtf8(e ? e->message : "unknown");
                if (e)
                    g_error_free(e);
                t->relay->post([o = t->owner, text] { o->onBusMessage(false, text); });
            }
            return GST_BUS_DROP;
        },
        tap, [](gpointer p) { delete static_cast<BusTap*>(p); });
    gst_object_unref(bus);
}

LocalRecorder::LocalRecorder(TrackPtr track, QString path, Clock& clock, QObject* parent)
    : QObject(parent),
      track_(std::move(track)),
      path_(std::move(path)),
      clock_(clock),
      relay_(std::make_shared<MainThreadRelay>(this)),
      shared_(std::make_shared<Shared>()) {
    // Shared must be filled in before addSink(), since a frame may arrive on the track's thread at
    // once.
    shared_->relay = relay_;
    shared_->owner = this;
    shared_->path = path_;
    // The sink captures Shared and not the recorder, so a push still in flight stays valid after
    // the recorder is gone.
    std::shared_ptr<Shared> shared = shared_;
    if (track_ && track_->frames())
        sink_id_ = track_->frames()->addSink([shared](const VideoFrame& f) { shared->push(f); });
}

LocalRecorder::~LocalRecorder() {
    // Detached first because posted closures carry a raw owner pointer.
    relay_->detach();
    if (track_ && track_->frames())
        track_->frames()->removeSink(sink_id_);
    teardown();
    if (pending_)
        pending_->error(QStringLiteral("RECORDING_FAILED"), kNotFinalised);
}

// May run more than once: the pointers are nulled after release, so a second call finds nothing to
// free.
void LocalRecorder::teardown() {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    if (shared_->appsrc)
        gst_object_unref(shared_->appsrc);
    shared_->appsrc = nullptr;
    if (shared_->pipeline) {
        gst_element_set_state(shared_->pipeline, GST_STATE_NULL);
        gst_object_unref(shared_->pipeline);
        shared_->pipeline = nullptr;
    }
}

void LocalRecorder::stop(const MethodResult& result) {
    if (stopped_) {
        result.error(QStringLiteral("RECORDING_STOPPED"),
                     QStringLiteral("This recording has already stopped."));
        return;
    }
    stopped_ = true;
    if (track_ && track_->frames())
        track_->frames()->removeSink(sink_id_);
    track_.reset();
    bool written = false;
    bool partial = false;
    {
        // A push in flight either completes before this lock is taken or finds stopped set, so no
        // sample follows the end of stream.
        std::lock_guard lock(shared_->mutex);
        shared_->stopped = true;
        // If the pipeline fails after 40 accepted frames, only partial is true and the file is
        // kept. If it never started, or took no frame, both are false and the file is removed.
        written = shared_->pipeline && !shared_->failed && shared_->frames > 0;
        partial = shared_->pipeline && shared_->failed && shared_->frames > 0;
        if (written)
            gst_app_src_end_of_stream(GST_APP_SRC(shared_->appsrc));
    }
    if (partial) {
        // The encoder failed part-way: the finished fragments stay playable on disk, and the
        // stop says the file is incomplete instead of throwing the recording away.
        teardown();
        result.error(QStringLiteral("RECORDING_FAILED"), kNotFinalised);
        return;
    }
    if (!written) {
        teardown();
        // Comes after teardown(), when filesink has closed the file.
        QFile::remove(path_);
        result.error(QStringLiteral("RECORDING_FAILED"), kNotPlayable);
        return;
    }
    // The answer waits for the muxer to finish the file, but never for ever.
    pending_ = result;
    finish_timeout_ = clock_.singleShot(
        kFinishTimeoutMs, [this] { finish(false, QStringLiteral("finishing timed out")); });
}

void LocalRecorder::onBusMessage(bool eos, const QString& error) {
    if (eos) {
        finish(true, {});
        return;
    }
    qWarning("media bridge: the recording failed: %s", qPrintable(error));
    {
        std::lock_guard lock(shared_->mutex);
        // Makes push() refuse further frames, and lets a later stop() tell a partial file from a
        // complete one.
        shared_->failed = true;
    }
    // What the fragments hold so far stays on disk; the stop reports the failure.
    if (pending_)
        finish(false, error);
}

// End of stream, error and timeout all end here. The first one empties pending_, and later ones
// return at once.
void LocalRecorder::finish(bool ok, const QString& failure) {
    if (!pending_)
        return;
    finish_timeout_.cancel();
    // The pipeline is shut down before the answer, so the file is closed when the caller hears of
    // it.
    teardown();
    // Copied out and cleared before answering, so isFinished() is already true if the answer leads
    // to a look at the recorder.
    MethodResult result = *pending_;
    pending_.reset();
    if (ok) {
        result.success();
    } else {
        qWarning("media bridge: the recording was not finalised: %s", qPrintable(failure));
        result.error(QStringLiteral("RECORDING_FAILED"), kNotFinalised);
    }
}

}  // namespace kelvo::native
