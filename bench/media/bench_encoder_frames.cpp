// Encoded frame sizes and encoder CPU at 1920 x 1080, 30 fps, 4 Mbit/s, over a run with one
// keyframe request in the middle (as a new receiver or a loss report makes): the raw x264 set-up
// (zerolatency, ultrafast, 4 threads, a keyframe every 60 frames) against the product's screen
// settings (`x264ScreenOptions`: intra refresh, a 100 ms VBV buffer, sliced threads). Content:
// a moving test pattern, so every frame has work. Besides the sizes: how many frames after the
// request the first frame a decoder can start from came, and its size. Printed, never asserted.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "bench/media/bench_screen.h"
#include "bench/webrtc/thread_cpu.h"
#include "native/media_bridge/gst_runtime.h"
#include "native/media_bridge/tracks/encoder_settings.h"

namespace {

// Where a decoder can start in one encoded frame: an IDR picture, or the recovery point that
// opens an intra-refresh sweep (the encoder does not flag those as key units).
enum class Start { None, Idr, RecoveryPoint };

Start startOfNal(const quint8* nal, size_t n) {
    if (n < 2)
        return Start::None;
    const int type = nal[0] & 0x1f;
    if (type == 5)
        return Start::Idr;
    // A supplemental NAL whose first message is of type 6 (recovery point); x264 writes each
    // message in its own NAL.
    if (type == 6 && nal[1] == 6)
        return Start::RecoveryPoint;
    return Start::None;
}

// The frame's NAL units, in either H.264 form: start codes (byte stream) or 4-byte lengths (the
// form x264enc gives a sink that takes both).
Start startOf(const quint8* p, size_t n) {
    Start found = Start::None;
    const auto note = [&found](Start s) {
        if (s == Start::Idr || found == Start::None)
            found = s;
    };
    const bool byteStream =
        n >= 4 && p[0] == 0 && p[1] == 0 && (p[2] == 1 || (p[2] == 0 && p[3] == 1));
    if (byteStream) {
        for (size_t i = 0; i + 4 < n; ++i)
            if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
                note(startOfNal(p + i + 3, n - i - 3));
                i += 2;
            }
        return found;
    }
    for (size_t i = 0; i + 4 <= n;) {
        const size_t length =
            size_t(p[i]) << 24 | size_t(p[i + 1]) << 16 | size_t(p[i + 2]) << 8 | p[i + 3];
        i += 4;
        if (length > n - i)
            break;
        note(startOfNal(p + i, length));
        i += length;
    }
    return found;
}

// The key unit request comes between two periodic starts of either set-up (every 60 frames in
// the raw one, a sweep every 30 in ours), so what answers it is the request's own doing.
size_t requestAt(int frames) {
    return size_t(frames / 2 / 60 * 60 + 10);
}
constexpr size_t kAnswerWindow = 40;

struct Run {
    std::mutex mutex;
    std::vector<size_t> sizes;
    std::vector<bool> keys;
    std::vector<Start> starts;
    size_t requestedAt = 0;
    double cpu = 0;
};

GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
    auto* run = static_cast<Run*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    Start start = Start::None;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        start = startOf(map.data, map.size);
        gst_buffer_unmap(buffer, &map);
    }
    std::lock_guard lock(run->mutex);
    run->sizes.push_back(gst_buffer_get_size(buffer));
    run->keys.push_back(!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT));
    run->starts.push_back(start);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

size_t at(std::vector<size_t> v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

bool measure(const QString& encoder, int frames, Run& run) {
    const QString description =
        QStringLiteral(
            "videotestsrc is-live=true pattern=smpte horizontal-speed=6 num-buffers=%1 "
            "! video/x-raw,format=I420,width=1920,height=1080,framerate=30/1 "
            "! x264enc name=enc %2 ! video/x-h264,profile=constrained-baseline "
            "! appsink name=sink sync=false emit-signals=false")
            .arg(frames)
            .arg(encoder);
    QString why;
    GstElement* pipeline = kelvo::native::parsePipeline(description, &why);
    if (!pipeline) {
        std::printf("pipeline failed: %s\n", qPrintable(why));
        return false;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &run, nullptr);
    const double cpu0 = bench::processCpuSeconds();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    bool requested = false;
    for (;;) {
        GstMessage* m = gst_bus_timed_pop_filtered(
            bus, 50 * GST_MSECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (m) {
            gst_message_unref(m);
            break;
        }
        std::lock_guard lock(run.mutex);
        if (!requested && run.sizes.size() >= requestAt(frames)) {
            // What the payloader sends up when a receiver asks for a picture it can start from.
            GstPad* pad = gst_element_get_static_pad(sink, "sink");
            gst_pad_push_event(
                pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
            gst_object_unref(pad);
            run.requestedAt = run.sizes.size();
            requested = true;
        }
    }
    run.cpu = bench::processCpuSeconds() - cpu0;
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return true;
}

void print(const char* what, Run& run, double seconds) {
    std::lock_guard lock(run.mutex);
    // The first frame is the stream's start (an IDR in both); it is left out.
    std::vector<size_t> sizes(run.sizes.begin() + std::min<size_t>(1, run.sizes.size()),
                              run.sizes.end());
    const size_t median = at(sizes, 0.5);
    const size_t largest = sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end());
    int idr = 0;
    for (size_t i = 1; i < run.keys.size(); ++i)
        idr += run.keys[i] ? 1 : 0;
    int recoveryPoints = 0;
    for (size_t i = 1; i < run.starts.size(); ++i)
        recoveryPoints += run.starts[i] == Start::RecoveryPoint ? 1 : 0;
    // The request's answer: the first frame a decoder can start from (an IDR, or the recovery
    // point opening a sweep) from the request on; its distance in frames (what a new receiver
    // waits for a picture) and its size.
    long answerAfter = -1;
    size_t answerSize = 0;
    for (size_t i = run.requestedAt; i < run.sizes.size() && i < run.requestedAt + kAnswerWindow;
         ++i)
        if (run.starts[i] != Start::None) {
            answerAfter = long(i - run.requestedAt);
            answerSize = run.sizes[i];
            break;
        }
    std::printf(
        "%-34s frames %4zu  median %6zu  p99 %6zu  max %6zu B  max/median %5.2f  keyframes %2d"
        "  recovery points %2d",
        what, sizes.size(), median, at(sizes, 0.99), largest,
        median ? double(largest) / double(median) : 0.0, idr, recoveryPoints);
    if (answerAfter >= 0)
        std::printf("  request answered after %ld frames: %6zu B (%4.2fx median)", answerAfter,
                    answerSize, median ? double(answerSize) / double(median) : 0.0);
    else
        std::printf("  request not answered within %zu frames", kAnswerWindow);
    std::printf("  cpu %4.2f cores\n", run.cpu / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    kelvo::native::ensureGstreamer();
    const int seconds = bench::benchSeconds(10);
    const int frames = seconds * 30;
    const QString raw = QStringLiteral(
        "tune=zerolatency speed-preset=ultrafast threads=4 bitrate=4000 key-int-max=60");
    const QString ours = kelvo::native::x264ScreenOptions(4000);
    std::printf("x264 at 1920x1080, 30 fps, 4000 kbit/s, %d s, a keyframe request at frame %zu\n",
                seconds, requestAt(frames));
    std::printf("raw: %s\nours: %s\n", qPrintable(raw), qPrintable(ours));
    // Two rounds each, alternating, so a burst of load on the machine hits both.
    for (int round = 0; round < 2; ++round) {
        Run a, b;
        if (measure(raw, frames, a))
            print("raw x264 (keyframe every 60)", a, seconds);
        if (measure(ours, frames, b))
            print("ours (intra refresh, VBV 100 ms)", b, seconds);
        std::lock_guard la(a.mutex), lb(b.mutex);
        if (a.cpu > 0)
            std::printf("  ratio ours/raw: cpu %.2f\n", b.cpu / a.cpu);
    }
    // What the encoder's CPU depends on: the screen settings with one thing changed each.
    if (qEnvironmentVariableIsSet("KELVO_BENCH_X264_VARIANTS")) {
        const QString base = QStringLiteral(
            "speed-preset=ultrafast intra-refresh=true key-int-max=30 vbv-buf-capacity=100 "
            "bitrate=4000 ");
        const std::pair<const char*, QString> variants[] = {
            {"zerolatency, 4 sliced threads",
             base + "tune=zerolatency threads=4 sliced-threads=true"},
            {"zerolatency, 2 sliced threads",
             base + "tune=zerolatency threads=2 sliced-threads=true"},
            {"zerolatency, 1 thread", base + "tune=zerolatency threads=1"},
            {"4 frame threads, lookahead 0", base + "threads=4 sliced-threads=false rc-lookahead=0 "
                                                    "bframes=0 sync-lookahead=0"},
            {"zerolatency+fastdecode, 4 sliced", base + "tune=zerolatency+fastdecode threads=4 "
                                                        "sliced-threads=true"},
            {"4 sliced, no intra refresh", QStringLiteral("speed-preset=ultrafast key-int-max=30 "
                                                          "vbv-buf-capacity=100 bitrate=4000 "
                                                          "tune=zerolatency threads=4 "
                                                          "sliced-threads=true")},
        };
        std::printf("variants of the screen settings (CPU per variant, whole process)\n");
        for (const auto& [name, options] : variants) {
            Run r;
            if (measure(options, frames, r))
                print(name, r, seconds);
        }
    }
    return 0;
}
