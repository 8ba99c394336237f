// Per-frame cost of the display capture path at the screen's size, 30 fps: the capture as it
// was (a leaky queue and a 4-thread videoconvert), the capture as shipped (libyuv on ximagesrc's
// thread into pooled buffers, with and without the pointer), and variants of it: a queue before
// the conversion, a fresh buffer per frame instead of the pool, ximagesrc's damage tracking.
// Printed, never asserted. "age" is a frame's age when it is handed on (running time then minus
// its capture timestamp), "work" the time spent converting it on the streaming thread, CPU the
// whole process per second of capture, while the screen flips colour four times a second.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <QEventLoop>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "bench/media/bench_screen.h"
#include "bench/webrtc/thread_cpu.h"
#include "native/media_bridge/capture/display_capture.h"
#include "native/media_bridge/capture/x_displays.h"
#include "native/media_bridge/capture/yuv_convert.h"
#include "native/media_bridge/gst_runtime.h"
#include "native/media_bridge/tracks/video_processing.h"
#include "tests/support/bridge_client.h"
#include "tests/support/x_colour_painter.h"

using namespace kelvo;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Runs the event loop for `ms`, asleep between events: the CPU figures are then the pipelines'
// own, not those of a busy wait (test::spinUntil polls without sleeping).
void idle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Samples are added on a streaming thread and read on the main one, so the mutex guards the
// vectors. Ages come from capture if it is set, otherwise from pipeline; with neither, only work
// times are kept.
struct Figures {
    std::mutex mutex;
    std::vector<double> ageMs;
    std::vector<double> workMs;
    GstElement* pipeline = nullptr;
    const native::DisplayCapture* capture = nullptr;

    // A negative work means the conversion was not timed, and an invalid pts means no age can be
    // told; each is left out without affecting the other.
    void note(GstClockTime pts, double work) {
        std::lock_guard lock(mutex);
        if (work >= 0)
            workMs.push_back(work);
        if (capture && GST_CLOCK_TIME_IS_VALID(pts)) {
            const quint64 now = capture->runningTime();
            // Both times are unsigned nanoseconds, so a timestamp ahead of now would wrap to a
            // huge age; such a frame adds none.
            if (now >= pts)
                ageMs.push_back(double(now - pts) / 1e6);
            return;
        }
        if (!pipeline || !GST_CLOCK_TIME_IS_VALID(pts))
            return;
        GstClock* clock = gst_element_get_clock(pipeline);
        if (!clock)
            return;
        // Running time is clock time minus base time, the scale the buffer timestamps use. With
        // the clock at 5040 ms, the base at 5000 ms and a pts of 25 ms, the frame is 15 ms old.
        const GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(pipeline);
        gst_object_unref(clock);
        if (now >= pts)
            ageMs.push_back(double(now - pts) / 1e6);
    }
};

// Takes a copy, so sorting leaves the caller's samples in arrival order. The index is q times the
// count, rounded down and capped at the last: of four values, 0.5 picks index 2 and 0.95 picks
// index 3. An empty set gives -1.
double at(std::vector<double> v, double q) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

void printRow(const char* what, Figures& f, double cpu, double seconds) {
    // Held for the whole row, because the pipeline or capture is still delivering frames while it
    // is printed.
    std::lock_guard lock(f.mutex);
    std::printf("%-44s frames %4zu  age p50 %5.1f p95 %5.1f ms", what, f.ageMs.size(),
                at(f.ageMs, 0.5), at(f.ageMs, 0.95));
    if (!f.workMs.empty())
        std::printf("  work p50 %5.2f p95 %5.2f ms", at(f.workMs, 0.5), at(f.workMs, 0.95));
    else
        std::printf("  %29s", "");
    // CPU seconds per second of capture, over all threads: 0.9 s used in 6 s prints 15 %, and
    // several busy threads can pass 100 %.
    std::printf("  cpu %4.0f %%\n", 100.0 * cpu / seconds);
}

// Recolours every 250 ms and lets the event loop sleep in between. The first colour is red, which
// differs from the blue that run fills the screen with at the start.
void flipFor(test::XColourPainter& painter, double seconds) {
    const auto end = SteadyClock::now() + std::chrono::milliseconds(int(seconds * 1000));
    bool red = false;
    while (SteadyClock::now() < end) {
        red = !red;
        painter.recolour(red ? QColor(230, 20, 20) : QColor(20, 20, 230));
        idle(250);
    }
}

// ---- pipelines made here ------------------------------------------------------------------

enum class Convert { None, Pooled, FreshBuffer };

// What onSample needs for one pipeline. It lives on runPipeline's stack and is handed over as a
// bare pointer, so the pipeline must be stopped before it goes out of scope.
struct Tap {
    Figures* figures;
    Convert convert;
    native::I420FramePool pool;
};

// Runs on the thread that feeds the appsink: ximagesrc's own when the tail has no queue, the
// queue's when it has one. The conversion therefore holds up that thread, as it would in a real
// capture.
GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
    auto* tap = static_cast<Tap*>(data);
    GstSample* s = gst_app_sink_pull_sample(sink);
    if (!s)
        return GST_FLOW_OK;
    GstBuffer* in = gst_sample_get_buffer(s);
    // Stays negative for Convert::None, so those rows print no work figures.
    double work = -1;
    if (tap->convert != Convert::None) {
        // The span timed covers getting the output buffer, converting and giving the buffer back,
        // so the pooled and fresh variants are compared with their allocation costs included.
        const auto t0 = SteadyClock::now();
        GstVideoInfo info, outInfo;
        gst_video_info_from_caps(&info, gst_sample_get_caps(s));
        // Rounded down to even, as I420 halves both sides for its chroma planes: 1367 becomes
        // 1366.
        const int w = GST_VIDEO_INFO_WIDTH(&info) & ~1, h = GST_VIDEO_INFO_HEIGHT(&info) & ~1;
        GstBuffer* out = nullptr;
        if (tap->convert == Convert::Pooled) {
            out = tap->pool.acquire(w, h);
            gst_video_info_from_caps(&outInfo, tap->pool.caps());
        } else {
            gst_video_info_set_format(&outInfo, GST_VIDEO_FORMAT_I420, guint(w), guint(h));
            out = gst_buffer_new_allocate(nullptr, outInfo.size, nullptr);
        }
        GstVideoFrame src, dst;
        // Without an output buffer or a mapping the conversion is skipped, but the time spent is
        // still noted.
        if (out && gst_video_frame_map(&src, &info, in, GST_MAP_READ)) {
            if (gst_video_frame_map(&dst, &outInfo, out, GST_MAP_WRITE)) {
                // The strides come from the mapped frame because a row may be padded beyond w
                // bytes.
                const native::I420Planes planes{
                    static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&dst, 0)),
                    static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&dst, 1)),
                    static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&dst, 2)),
                    GST_VIDEO_FRAME_PLANE_STRIDE(&dst, 0),
                    GST_VIDEO_FRAME_PLANE_STRIDE(&dst, 1),
                    GST_VIDEO_FRAME_PLANE_STRIDE(&dst, 2)};
                native::convertBgrxToI420(
                    static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&src, 0)),
                    GST_VIDEO_FRAME_PLANE_STRIDE(&src, 0), w, h, planes);
                gst_video_frame_unmap(&dst);
            }
            gst_video_frame_unmap(&src);
        }
        if (out)
            gst_buffer_unref(out);
        work = std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
    }
    // Noted after the conversion, so the age includes it, and before the sample is released,
    // because the input buffer belongs to the sample.
    tap->figures->note(GST_BUFFER_PTS(in), work);
    gst_sample_unref(s);
    return GST_FLOW_OK;
}

void runPipeline(const char* what, const QString& tail, Convert convert, bool damage,
                 const QByteArray& display, const QRect& screen, test::XColourPainter& painter,
                 double seconds) {
    // The end coordinates are inclusive: a screen 1920 wide at x 0 ends at 1919, and one 1367 wide
    // is cut to 1366 and ends at 1365. With sync=false the appsink hands frames on as they arrive;
    // waiting for the clock would add to their age.
    const QString description =
        QStringLiteral(
            "ximagesrc display-name=\"%1\" use-damage=%2 show-pointer=false startx=%3 starty=%4 "
            "endx=%5 endy=%6 ! ")
            .arg(QString::fromLocal8Bit(display), damage ? "true" : "false")
            .arg(screen.x())
            .arg(screen.y())
            .arg(screen.x() + (screen.width() & ~1) - 1)
            .arg(screen.y() + (screen.height() & ~1) - 1) +
        tail +
        QStringLiteral(
            " ! appsink name=sink sync=false max-buffers=1 drop=true enable-last-sample=false");
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
    // The parser can return a pipeline together with an error; the row is measured only when there
    // is no error at all.
    if (!pipeline || error) {
        std::printf("%-44s could not be made: %s\n", what, error ? error->message : "?");
        return;
    }
    Figures figures;
    // Set before the pipeline plays, since note reads it on the streaming thread to work out ages.
    figures.pipeline = pipeline;
    Tap tap{&figures, convert, {}};
    tap.pool.setFrameRate(30);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstAppSinkCallbacks cb{};
    cb.new_sample = onSample;
    // The callback table is copied, so cb may be local; tap is kept by address.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, &tap, nullptr);
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // Half a second to settle. What was gathered meanwhile is thrown away below, and the CPU count
    // starts after that, so start-up costs stay out of the row.
    idle(500);
    {
        std::lock_guard lock(figures.mutex);
        figures.ageMs.clear();
        figures.workMs.clear();
    }
    const double cpu0 = bench::processCpuSeconds();
    flipFor(painter, seconds);
    const double cpu = bench::processCpuSeconds() - cpu0;
    printRow(what, figures, cpu, seconds);
    // Stops the streaming thread before figures and tap, which its callback uses, go out of scope.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

// ---- the capture as shipped ---------------------------------------------------------------

void runDisplayCapture(const char* what, bool pointer, const QByteArray& display,
                       const QRect& screen, test::XColourPainter& painter, double seconds) {
    Figures figures;  // outlives the capture that reports into it
    auto frames = std::make_shared<native::VideoFrameSource>();
    auto processing = std::make_shared<native::VideoProcessingAdapter>(frames);
    auto enabled = std::make_shared<std::atomic<bool>>(true);
    native::DisplayCapture capture;
    // The conversion happens inside the capture and cannot be timed from here, so -1 is passed and
    // the row shows only age and CPU.
    frames->addSink([&figures](const native::VideoFrame& f) {
        figures.note(GST_BUFFER_PTS(gst_sample_get_buffer(f.sample.get())), -1);
    });
    QString error;
    if (!capture.start(display, screen, 30, pointer, processing, enabled, &error)) {
        std::printf("%-44s did not start: %s\n", what, qPrintable(error));
        return;
    }
    {
        std::lock_guard lock(figures.mutex);
        // Set only once the capture has started. Frames arriving earlier find neither a capture
        // nor a pipeline and leave no age.
        figures.capture = &capture;
    }
    idle(500);
    {
        std::lock_guard lock(figures.mutex);
        figures.ageMs.clear();
    }
    const double cpu0 = bench::processCpuSeconds();
    flipFor(painter, seconds);
    const double cpu = bench::processCpuSeconds() - cpu0;
    printRow(what, figures, cpu, seconds);
    {
        std::lock_guard lock(figures.mutex);
        // Cleared before stopping, so a late frame no longer asks a stopping capture for its
        // running time. As note holds the mutex throughout, no call is still using the pointer
        // once this lock is taken.
        figures.capture = nullptr;
    }
    capture.stop();
}

// ---- the receiving end's conversion, for comparison ---------------------------------------

struct ElementTimer {
    // Written by the entry probe and read by the exit probe without a lock, which relies on both
    // running in the same streaming thread.
    SteadyClock::time_point entered;
    Figures figures;
};

GstPadProbeReturn onEnter(GstPad*, GstPadProbeInfo*, gpointer data) {
    static_cast<ElementTimer*>(data)->entered = SteadyClock::now();
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onLeave(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* t = static_cast<ElementTimer*>(data);
    // The probe fires as the buffer leaves the element, before the next one handles it, so the
    // sink's time is not counted. Without a timestamp, only the work time is recorded.
    t->figures.note(
        GST_CLOCK_TIME_NONE,
        std::chrono::duration<double, std::milli>(SteadyClock::now() - t->entered).count());
    return GST_PAD_PROBE_OK;
}

// Times one element of a test-pattern pipeline between its sink and source pads (it works in
// the streaming thread that enters it).
void runElement(const char* what, const QString& description, double seconds) {
    GstElement* pipeline = gst_parse_launch(description.toUtf8().constData(), nullptr);
    GstElement* element = pipeline ? gst_bin_get_by_name(GST_BIN(pipeline), "timed") : nullptr;
    // Covers both a description that does not parse and one with no element named "timed", the
    // name the measured element must carry.
    if (!element) {
        std::printf("%-44s could not be made\n", what);
        if (pipeline)
            gst_object_unref(pipeline);
        return;
    }
    ElementTimer timer;
    GstPad* in = gst_element_get_static_pad(element, "sink");
    GstPad* out = gst_element_get_static_pad(element, "src");
    gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, onEnter, &timer, nullptr);
    gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, onLeave, &timer, nullptr);
    // The element keeps its pads, and the pipeline keeps the element, so the probes stay in place
    // after these references are dropped.
    gst_object_unref(in);
    gst_object_unref(out);
    gst_object_unref(element);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    idle(500);
    {
        std::lock_guard lock(timer.figures.mutex);
        timer.figures.workMs.clear();
    }
    const double cpu0 = bench::processCpuSeconds();
    // Nothing is painted here: the test source makes its own moving picture.
    idle(int(seconds * 1000));
    const double cpu = bench::processCpuSeconds() - cpu0;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    std::lock_guard lock(timer.figures.mutex);
    // Frames are counted from the work times because no ages are recorded here; printRow would
    // show 0.
    std::printf("%-44s frames %4zu  work p50 %5.2f p95 %5.2f ms  cpu %4.0f %%\n", what,
                timer.figures.workMs.size(), at(timer.figures.workMs, 0.5),
                at(timer.figures.workMs, 0.95), 100.0 * cpu / seconds);
}

int run() {
    // Unbuffered, so each row appears as soon as it is measured, even when the output goes to a
    // pipe.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    native::ensureGstreamer();
    const QByteArray display = qgetenv("DISPLAY");
    const QRect screen = native::mainMonitorArea(display);
    // No screen to capture ends the run with success, whereas a screen the painter cannot connect
    // to is a failure.
    if (screen.isEmpty()) {
        std::printf("bench_capture_path: no X display\n");
        return 0;
    }
    const std::unique_ptr<test::XColourPainter> painterOwner = bench::openScreenPainter(display);
    if (!painterOwner) {
        std::printf("no X connection for the painter on %s\n", display.constData());
        return 1;
    }
    test::XColourPainter& painter = *painterOwner;
    painter.fill(screen, QColor(20, 20, 230));
    const double seconds = bench::benchSeconds(6);
    std::printf("display capture path, %dx%d, 30 fps, %s, %.0f s each\n", screen.width(),
                screen.height(), display.constData(), seconds);
    const QString rate = QStringLiteral("video/x-raw,framerate=30/1");
    // Each variant is measured twice, a full round apart, so a passing disturbance shows up as a
    // difference between its two rows.
    for (int round = 0; round < 2; ++round) {
        // The baseline: capture with no conversion, against which the CPU of the other rows can be
        // read.
        runPipeline("ximagesrc alone (XShm, no damage)", rate, Convert::None, false, display,
                    screen, painter, seconds);
        // The conversion happens ahead of the appsink, so it shows in age and CPU but not as work.
        // A full leaky queue drops its older frame, so a slow converter loses frames instead of
        // building up delay.
        runPipeline("before: queue + videoconvert n-threads=4",
                    rate +
                        " ! queue max-size-buffers=1 max-size-time=0 max-size-bytes=0 "
                        "leaky=downstream ! videoconvert n-threads=4 ! video/x-raw,format=I420",
                    Convert::None, false, display, screen, painter, seconds);
        runDisplayCapture("shipped: DisplayCapture (libyuv, pool)", false, display, screen, painter,
                          seconds);
        runDisplayCapture("shipped: DisplayCapture + pointer", true, display, screen, painter,
                          seconds);
        runPipeline("libyuv into the pool, no queue", rate, Convert::Pooled, false, display, screen,
                    painter, seconds);
        // Differs from the row before only by the queue, which moves the conversion off
        // ximagesrc's thread.
        runPipeline("libyuv into the pool, behind a leaky queue",
                    rate +
                        " ! queue max-size-buffers=1 max-size-time=0 max-size-bytes=0 "
                        "leaky=downstream",
                    Convert::Pooled, false, display, screen, painter, seconds);
        runPipeline("libyuv into a fresh buffer per frame", rate, Convert::FreshBuffer, false,
                    display, screen, painter, seconds);
        // Damage tracking lets ximagesrc fetch only the areas that changed; the flipping colour
        // decides how much that saves.
        runPipeline("libyuv into the pool, use-damage=true", rate, Convert::Pooled, true, display,
                    screen, painter, seconds);
    }
    // What a receiver does after decoding, beside the capture's conversion.
    const QString pattern = QStringLiteral(
                                "videotestsrc is-live=true pattern=ball ! "
                                "video/x-raw,format=I420,width=%1,height=%2,framerate=30/1 ")
                                .arg(screen.width() & ~1)
                                .arg(screen.height() & ~1);
    runElement(
        "receiver: videoconvert I420->BGRx, 1 thread",
        pattern + "! videoconvert name=timed ! video/x-raw,format=BGRx ! fakesink sync=false",
        seconds);
    runElement("receiver: videoconvert I420->BGRx, 4 threads",
               pattern +
                   "! videoconvert name=timed n-threads=4 ! video/x-raw,format=BGRx "
                   "! fakesink sync=false",
               seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // An Xvfb of our own when none is given.
    QProcess xvfb;
    // Holds the file through which Xvfb reports its display number.
    QTemporaryDir dir;
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        // Xvfb picks a free display and writes its number to descriptor 3, which the shell points
        // at the file. Thanks to exec, Xvfb replaces the shell, so terminating this process
        // reaches the server itself.
        xvfb.start(
            "sh",
            {"-c", "exec Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>\"$1\"",
             "xvfb", dir.filePath("display")});
        // Waits up to 100 times 50 ms, about 5 seconds. The shell creates the file before Xvfb
        // writes to it, so its existence is not enough; it must hold text. A content of "99" and a
        // newline becomes ":99".
        for (int i = 0; i < 100; ++i) {
            QFile f(dir.filePath("display"));
            if (f.open(QIODevice::ReadOnly) && !f.readAll().trimmed().isEmpty()) {
                // The check above has read to the end, so the file is rewound before the number is
                // read.
                f.seek(0);
                qputenv("DISPLAY", ":" + f.readAll().trimmed());
                break;
            }
            usleep(50000);
        }
    }
    // Must be set before QGuiApplication is made, which picks its platform plugin then.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int rc = 0;
    {
        // The inner scope destroys the application before the X server is shut down.
        QGuiApplication app(argc, argv);
        rc = run();
    }
    // True only if the server was started here and is still up; a display given from outside is
    // left alone.
    if (xvfb.state() != QProcess::NotRunning) {
        xvfb.terminate();
        xvfb.waitForFinished(3000);
    }
    return rc;
}
