#include "native/media_bridge/audio_capture.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <QFileInfo>

#include "native/media_bridge/audio_processing.h"
#include "native/media_bridge/gst_runtime.h"

namespace kelvo::native {

namespace {

struct AudioTap {
    std::shared_ptr<VideoFrameSource> frames;
    std::shared_ptr<std::atomic<bool>> enabled;
};

GstFlowReturn onAudio(GstAppSink* sink, gpointer data) {
    auto* tap = static_cast<AudioTap*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    // The capture hooks see the microphone's audio before a mute replaces it.
    sample =
        processAudioSample(AudioManager::sharedInstance().capturePostProcessingAdapter(), sample);
    if (tap->enabled->load()) {
        tap->frames->deliver(VideoFrame::fromAudioSample(sample));
    } else {
        // Muted: the same timing, zeroed samples.
        GstBuffer* in = gst_sample_get_buffer(sample);
        const gsize size = gst_buffer_get_size(in);
        GstBuffer* quiet = gst_buffer_new_allocate(nullptr, size, nullptr);
        gst_buffer_memset(quiet, 0, 0, size);
        gst_buffer_copy_into(quiet, in, GST_BUFFER_COPY_METADATA, 0, static_cast<gsize>(-1));
        GstSample* silent = gst_sample_new(quiet, gst_sample_get_caps(sample), nullptr, nullptr);
        gst_buffer_unref(quiet);
        tap->frames->deliver(VideoFrame::fromAudioSample(silent));
        gst_sample_unref(silent);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

}  // namespace

AudioCapture::~AudioCapture() {
    stop();
}

bool AudioCapture::soundServerAvailable() {
    if (!qEnvironmentVariableIsEmpty("PULSE_SERVER"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/pulse/native"));
}

bool AudioCapture::start(std::shared_ptr<VideoFrameSource> frames,
                         std::shared_ptr<std::atomic<bool>> enabled, QString* error,
                         const QString& deviceId) {
    ensureGstreamer();
    stop();
    sound_server_ = soundServerAvailable();
    if (!sound_server_) {
        *error = QStringLiteral("No sound server: there is no microphone");
        return false;
    }
    const QString description =
        QStringLiteral("pulsesrc name=mic") +
        QStringLiteral(
            " ! audioconvert ! audioresample "
            "! audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved "
            "! appsink name=sink sync=false max-buffers=4 drop=true");
    GstElement* pipeline = parsePipeline(description, error);
    if (!pipeline)
        return false;
    if (!deviceId.isEmpty()) {
        // Set as a property, never spliced into the description, so no id can change the
        // pipeline.
        GstElement* mic = gst_bin_get_by_name(GST_BIN(pipeline), "mic");
        g_object_set(mic, "device", deviceId.toUtf8().constData(), nullptr);
        gst_object_unref(mic);
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onAudio;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks,
                               new AudioTap{std::move(frames), std::move(enabled)},
                               [](gpointer p) { delete static_cast<AudioTap*>(p); });
    gst_object_unref(sink);
    QString why;
    if (!startPipeline(pipeline, &why)) {
        *error = QStringLiteral("The microphone could not be opened");
        return false;
    }
    pipeline_ = pipeline;
    return true;
}

void AudioCapture::stop() {
    if (!pipeline_)
        return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    AudioManager::sharedInstance().capturePostProcessingAdapter().release();
}

}  // namespace kelvo::native
