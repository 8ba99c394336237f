// Display change to decoded frame at 1920 x 1080, 30 fps, through the bridge (damage-driven
// capture, one libyuv I420 conversion per track, x264 with intra refresh, webrtcbin, decoded I420)
// beside a bare webrtcbin pipeline made the way the engine probe made it (videoconvert, x264,
// decode to BGRx); both in one run, in a network namespace, on the same X screen. Then the
// bridge's stream drawn by the app's RTCVideoView in a real window (to the swap of a frame of the
// new colour), and each side's CPU while the screen stays still. Printed, never asserted. CPU is
// the whole process (sender and receiver) per second of video.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <QEventLoop>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include <qcoro/qcorotask.h>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>

#include "app/media_bridge/media_stream_native.h"
#include "app/media_bridge/rtc_video_renderer.h"
#include "app/media_bridge/rtc_video_view.h"
#include "app/media_bridge/web_rtc.h"
#include "bench/media/bench_screen.h"
#include "bench/webrtc/thread_cpu.h"
#include "native/media_bridge/capture/x_displays.h"
#include "native/media_bridge/gst_runtime.h"
#include "native/media_bridge/peer/peer_connection.h"
#include "tests/native/media_bridge/peer_pair.h"
#include "tests/support/network_namespace.h"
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

// The painter flips the screen between two colours; the receiver notes when the centre pixel of
// a decoded frame shows the new one.
struct Flips {
    std::mutex mutex;
    std::vector<std::pair<SteadyClock::time_point, bool>> pending;  // change time, "is red"
    std::vector<double> latenciesMs;
    bool lastRed = false;

    void seen(bool red) {
        std::lock_guard lock(mutex);
        if (red == lastRed)
            return;
        lastRed = red;
        for (auto it = pending.begin(); it != pending.end(); ++it)
            if (it->second == red) {
                latenciesMs.push_back(
                    std::chrono::duration<double, std::milli>(SteadyClock::now() - it->first)
                        .count());
                pending.erase(pending.begin(), it + 1);
                return;
            }
    }
};

bool isRed(const uchar* bgrx) {
    return bgrx[2] > 150 && bgrx[1] < 100;
}

void printRow(const char* what, std::vector<double> ms, double cpu, double seconds) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
        std::printf("%-36s no decoded changes\n", what);
        return;
    }
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
    std::printf("%-36s changes %3zu  p50 %6.1f ms  p95 %6.1f ms  cpu %5.0f %% of one core\n", what,
                ms.size(), at(0.5), at(0.95), 100.0 * cpu / seconds);
}

// Flips the screen for `seconds`, spinning the event loop, while the receiver reports.
void flipFor(test::XColourPainter& painter, Flips& flips, double seconds) {
    const auto end = SteadyClock::now() + std::chrono::milliseconds(int(seconds * 1000));
    bool red = false;
    while (SteadyClock::now() < end) {
        red = !red;
        {
            std::lock_guard lock(flips.mutex);
            flips.pending.emplace_back(SteadyClock::now(), red);
        }
        painter.recolour(red ? QColor(230, 20, 20) : QColor(20, 20, 230));
        idle(250);
    }
}

// The CPU of the whole process while the screen stays still.
void stillCpu(const char* what, double seconds) {
    idle(1000);
    const double cpu0 = bench::processCpuSeconds();
    idle(int(seconds * 1000));
    const double cpu = (bench::processCpuSeconds() - cpu0) / seconds;
    std::printf("%-36s cpu %5.1f %% of one core\n", what, 100.0 * cpu);
}

// The busiest threads between two snapshots, so a figure can be split into sender and receiver.
void printThreads(const QMap<QString, double>& before, double seconds) {
    const QMap<QString, double> after = bench::threadCpuSeconds();
    std::vector<std::pair<double, QString>> busy;
    for (auto it = after.begin(); it != after.end(); ++it) {
        const double used = (it.value() - before.value(it.key())) / seconds;
        if (used >= 0.01)
            busy.emplace_back(used, it.key());
    }
    std::sort(busy.rbegin(), busy.rend());
    std::printf("%-36s threads:", "");
    for (size_t i = 0; i < busy.size() && i < 12; ++i)
        std::printf(" %s %.0f%%", qPrintable(busy[i].second), 100.0 * busy[i].first);
    std::printf("\n");
}

// The CPU of the whole process while the whole screen changes at every frame (moving content).
void movingCpu(test::XColourPainter& painter, const char* what, double seconds) {
    const QMap<QString, double> threads = bench::threadCpuSeconds();
    const double cpu0 = bench::processCpuSeconds();
    const auto end = SteadyClock::now() + std::chrono::milliseconds(int(seconds * 1000));
    int step = 0;
    while (SteadyClock::now() < end) {
        painter.recolour(QColor(40 + (step * 7) % 200, 200 - (step * 5) % 150, 90));
        ++step;
        idle(16);
    }
    const double cpu = (bench::processCpuSeconds() - cpu0) / seconds;
    std::printf("%-36s cpu %5.1f %% of one core\n", what, 100.0 * cpu);
    printThreads(threads, seconds);
}

// ---- the bare pipeline -------------------------------------------------------------------

struct RawSide {
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
};

void onRawCandidate(GstElement*, guint mline, gchar* candidate, gpointer other) {
    g_signal_emit_by_name(static_cast<GstElement*>(other), "add-ice-candidate", mline, candidate);
}

GstFlowReturn onRawSample(GstAppSink* sink, gpointer data) {
    GstSample* s = gst_app_sink_pull_sample(sink);
    if (!s)
        return GST_FLOW_OK;
    GstBuffer* b = gst_sample_get_buffer(s);
    GstCaps* caps = gst_sample_get_caps(s);
    const GstStructure* st = gst_caps_get_structure(caps, 0);
    int w = 0, h = 0;
    gst_structure_get_int(st, "width", &w);
    gst_structure_get_int(st, "height", &h);
    GstMapInfo map;
    if (gst_buffer_map(b, &map, GST_MAP_READ)) {
        const size_t offset = (size_t(h / 2) * size_t(w) + size_t(w / 2)) * 4;
        if (offset + 4 <= map.size)
            static_cast<Flips*>(data)->seen(isRed(map.data + offset));
        gst_buffer_unmap(b, &map);
    }
    gst_sample_unref(s);
    return GST_FLOW_OK;
}

void onRawPad(GstElement* webrtc, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    GstElement* bin = gst_parse_bin_from_description(
        "queue ! rtph264depay ! h264parse ! avdec_h264 ! videoconvert ! video/x-raw,format=BGRx "
        "! appsink name=sink sync=false drop=true max-buffers=2",
        TRUE, nullptr);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "sink");
    GstAppSinkCallbacks cb{};
    cb.new_sample = onRawSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, data, nullptr);
    gst_object_unref(sink);
    GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(webrtc));
    gst_bin_add(GST_BIN(pipeline), bin);
    gst_element_sync_state_with_parent(bin);
    GstPad* in = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, in);
    gst_object_unref(in);
    gst_object_unref(pipeline);
}

GstWebRTCSessionDescription* waitDescription(GstElement* webrtc, const char* op,
                                             const char* field) {
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc, op, nullptr, p);
    gst_promise_wait(p);  // the bench's own thread; no engine callback waits here
    GstWebRTCSessionDescription* d = nullptr;
    gst_structure_get(gst_promise_get_reply(p), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d,
                      nullptr);
    gst_promise_unref(p);
    return d;
}

void setDescription(GstElement* webrtc, const char* op, GstWebRTCSessionDescription* d) {
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc, op, d, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
}

bool runRaw(const QByteArray& display, const QRect& screen, test::XColourPainter& painter,
            double seconds) {
    Flips flips;
    RawSide a, b;
    const QString send =
        QStringLiteral(
            "ximagesrc display-name=\"%1\" use-damage=false show-pointer=false startx=%2 starty=%3 "
            "endx=%4 endy=%5 ! video/x-raw,framerate=30/1 ! queue max-size-buffers=1 "
            "leaky=downstream ! videoconvert n-threads=4 ! videoscale ! video/x-raw,format=I420 "
            "! tee ! queue leaky=downstream ! x264enc tune=zerolatency speed-preset=ultrafast "
            "threads=4 bitrate=4000 ! rtph264pay config-interval=-1 "
            "! application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000 "
            "! webrtcbin name=w bundle-policy=max-bundle")
            .arg(QString::fromLocal8Bit(display))
            .arg(screen.x())
            .arg(screen.y())
            .arg(screen.right())
            .arg(screen.bottom());
    a.pipeline = gst_parse_launch(send.toUtf8().constData(), nullptr);
    // A single element would come back bare from gst_parse_launch; the receiver needs a bin.
    b.pipeline = gst_pipeline_new(nullptr);
    GstElement* receiver = gst_element_factory_make("webrtcbin", "w");
    g_object_set(receiver, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    kelvo::native::switchOffUpnp(receiver);
    gst_bin_add(GST_BIN(b.pipeline), receiver);
    if (!a.pipeline || !b.pipeline)
        return false;
    a.webrtc = gst_bin_get_by_name(GST_BIN(a.pipeline), "w");
    b.webrtc = gst_bin_get_by_name(GST_BIN(b.pipeline), "w");
    g_signal_connect(a.webrtc, "on-ice-candidate", G_CALLBACK(onRawCandidate), b.webrtc);
    g_signal_connect(b.webrtc, "on-ice-candidate", G_CALLBACK(onRawCandidate), a.webrtc);
    g_signal_connect(b.webrtc, "pad-added", G_CALLBACK(onRawPad), &flips);
    gst_element_set_state(a.pipeline, GST_STATE_PLAYING);
    gst_element_set_state(b.pipeline, GST_STATE_PLAYING);
    idle(300);  // caps reach webrtcbin before the offer

    GstWebRTCSessionDescription* offer = waitDescription(a.webrtc, "create-offer", "offer");
    setDescription(a.webrtc, "set-local-description", offer);
    setDescription(b.webrtc, "set-remote-description", offer);
    GstWebRTCSessionDescription* answer = waitDescription(b.webrtc, "create-answer", "answer");
    setDescription(b.webrtc, "set-local-description", answer);
    setDescription(a.webrtc, "set-remote-description", answer);
    gst_webrtc_session_description_free(offer);
    gst_webrtc_session_description_free(answer);

    idle(2000);  // connect and settle
    const double cpu0 = bench::processCpuSeconds();
    flipFor(painter, flips, seconds);
    const double cpu = bench::processCpuSeconds() - cpu0;
    printRow("raw webrtcbin pipeline", flips.latenciesMs, cpu, seconds);
    movingCpu(painter, "raw webrtcbin pipeline, moving screen", seconds);
    stillCpu("raw webrtcbin pipeline, still screen", seconds);
    for (RawSide* s : {&a, &b}) {
        gst_element_set_state(s->pipeline, GST_STATE_NULL);
        gst_object_unref(s->webrtc);
        gst_object_unref(s->pipeline);
    }
    return true;
}

// ---- the bridge --------------------------------------------------------------------------

bool runBridge(test::XColourPainter& painter, double seconds, bool drawn) {
    Flips flips;
    test::PeerPair p;
    if (!p.create())
        return false;
    const QVariantMap stream =
        p.host.client
            ->call("getDisplayMedia", {{"constraints", QVariantMap{{"video", true}}}}, 15000)
            .value.toMap();
    const QString trackId =
        stream.value("videoTracks").toList().value(0).toMap().value("id").toString();
    if (trackId.isEmpty())
        return false;
    p.host.client->call("addTrack", test::PeerPair::withPc(p.host, {{"trackId", trackId}}));
    if (!p.negotiate() || !p.bothConnected(20000) ||
        !test::spinUntil([&] { return p.viewer.pc() && !p.viewer.pc()->remoteTracks().empty(); },
                         10000))
        return false;
    auto frames = p.viewer.pc()->remoteTracks().front()->frames();
    const int sink = frames->addSink([&flips](const native::VideoFrame& f) {
        // The bridge hands decoded I420 on: red has a high V (Cr), blue a low one.
        const native::VideoFrame::I420View v = f.mapI420();
        if (!v.isNull())
            flips.seen(v.plane[2][(v.height / 4) * v.stride[2] + v.width / 4] > 160);
    });
    idle(2000);
    const double cpu0 = bench::processCpuSeconds();
    flipFor(painter, flips, seconds);
    const double cpu = bench::processCpuSeconds() - cpu0;
    frames->removeSink(sink);
    printRow("bridge (getDisplayMedia + addTrack)", flips.latenciesMs, cpu, seconds);
    movingCpu(painter, "bridge, moving screen", seconds);
    stillCpu("bridge, still screen", seconds);
    if (!drawn)
        return true;

    // The same stream shown by the app's renderer in an RTCVideoView of a real window: the
    // latency ends when the window swapped in a frame of the new colour.
    Flips shown;
    app::WebRTC::resetForTesting();
    app::WebRTC::setMessenger(p.viewer.link.appEnd());
    {
        app::RTCVideoRenderer renderer;
        QCoro::waitFor(renderer.initialize());
        renderer.setSrcObject(
            std::make_shared<app::MediaStreamNative>(p.viewer.pcId, p.viewer.pcId));
        QQuickView view;
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.setGeometry(0, 0, 480, 270);
        view.setInitialProperties({{"renderer", QVariant::fromValue(&renderer)}});
        view.setSource(QUrl(QStringLiteral(
            "data:text/plain,import QtQuick%0Aimport Kelvo.Media 1.0%0A"
            "Rectangle { color: 'black'; required property RTCVideoRenderer renderer%0A"
            "  RTCVideoView { objectName: 'video'; anchors.fill: parent;"
            " renderer: parent.renderer } }")));
        view.show();
        auto* video = view.rootObject()->findChild<RTCVideoView*>("video");
        std::atomic<bool> latestRed{false};
        std::atomic<bool> syncedRed{false};
        std::atomic<int> lastDrawn{0};
        const int tap = frames->addSink([&latestRed](const native::VideoFrame& f) {
            const native::VideoFrame::I420View v = f.mapI420();
            if (!v.isNull())
                latestRed.store(v.plane[2][(v.height / 4) * v.stride[2] + v.width / 4] > 160);
        });
        QObject::connect(
            &view, &QQuickWindow::beforeSynchronizing, &view,
            [&] { syncedRed.store(latestRed.load()); }, Qt::DirectConnection);
        QObject::connect(
            &view, &QQuickWindow::frameSwapped, &view,
            [&] {
                const int n = video->framesDrawn();
                if (n != lastDrawn.exchange(n))
                    shown.seen(syncedRed.load());
            },
            Qt::DirectConnection);
        idle(2000);
        const double cpu1 = bench::processCpuSeconds();
        flipFor(painter, shown, seconds);
        const double cpuShown = bench::processCpuSeconds() - cpu1;
        frames->removeSink(tap);
        const bool software =
            view.rendererInterface()->graphicsApi() == QSGRendererInterface::Software;
        printRow(
            software ? "bridge, drawn (software scene graph)" : "bridge, drawn (shader, llvmpipe)",
            shown.latenciesMs, cpuShown, seconds);
        std::printf("%-36s frames drawn %d, from planes %d, dropped (replaced undrawn) %llu\n", "",
                    video->framesDrawn(), video->framesDrawnFromPlanes(),
                    static_cast<unsigned long long>(frames->framesDropped()));
        QCoro::waitFor(renderer.dispose());
    }
    app::WebRTC::resetForTesting();
    return true;
}

int run() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    native::ensureGstreamer();
    const QByteArray display = qgetenv("DISPLAY");
    const QRect screen = native::mainMonitorArea(display);
    if (screen.isEmpty()) {
        std::printf("bench_display_latency: no X display\n");
        return 0;
    }
    const std::unique_ptr<test::XColourPainter> painterOwner = bench::openScreenPainter(display);
    if (!painterOwner) {
        std::printf("no X connection for the painter on %s\n", display.constData());
        return 1;
    }
    test::XColourPainter& painter = *painterOwner;
    painter.fill(screen, QColor(20, 20, 230));
    std::printf("display change to decoded frame, %dx%d, 30 fps, x264 4 Mbit/s, %s\n",
                screen.width(), screen.height(), display.constData());
    const double kSeconds = bench::benchSeconds(15);
    // Two rounds each, alternating, so drifting machine load hits both alike.
    for (int round = 0; round < 2; ++round) {
        if (!runRaw(display, screen, painter, kSeconds))
            std::printf("raw pipeline did not run\n");
        if (!runBridge(painter, kSeconds, true))
            std::printf("bridge did not run\n");
    }
    std::printf(
        "capture conversion: libyuv BGRx->I420 on the capture thread into pooled buffers, once "
        "per track, shared by every sender, recorder and renderer of it (the raw pipeline: "
        "videoconvert, 4 threads)\n");
    return 0;
}

}  // namespace

namespace {

// Starts an Xvfb on a free display; answers its name (":N") or empty.
QByteArray startXvfb(QProcess& xvfb, const QString& file) {
    xvfb.start("sh", {"-c",
                      "exec Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset "
                      "3>\"$1\"",
                      "xvfb", file});
    for (int i = 0; i < 100; ++i) {
        QFile f(file);
        if (f.open(QIODevice::ReadOnly) && !f.readAll().trimmed().isEmpty()) {
            f.seek(0);
            return ":" + f.readAll().trimmed();
        }
        usleep(50000);
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    // An Xvfb of our own when none is given, started before entering the namespace.
    QProcess xvfb;
    QTemporaryDir dir;
    // The viewer's window goes on an X server of its own: on the shared screen its own drawing
    // would be a change the host sends again, frame after frame.
    QProcess viewerXvfb;
    static QByteArray viewerDisplay;
    if (kelvo::test::currentNetworkNamespace().isEmpty() &&
        qEnvironmentVariable("KELVO_BENCH_VIEW") != QLatin1String("software"))
        viewerDisplay = startXvfb(viewerXvfb, dir.filePath("viewer-display"));
    if (!viewerDisplay.isEmpty())
        qputenv("KELVO_BENCH_VIEWER_DISPLAY", viewerDisplay);
    if (kelvo::test::currentNetworkNamespace().isEmpty() &&
        qEnvironmentVariableIsEmpty("DISPLAY")) {
        const QByteArray display = startXvfb(xvfb, dir.filePath("display"));
        if (!display.isEmpty())
            qputenv("DISPLAY", display);
    }
    const int rc = kelvo::test::runInNetworkNamespace(argc, argv, [](int c, char** v) {
        // The viewer's window: xcb with OpenGL (llvmpipe here) for the shader path, or with
        // KELVO_BENCH_VIEW=software the offscreen platform's software scene graph.
        if (qEnvironmentVariable("KELVO_BENCH_VIEW") == QLatin1String("software")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        } else {
            qputenv("QT_QPA_PLATFORM", "xcb");
            QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
        }
        kelvo::RTCVideoView::registerQmlType();
        // xcb reads "-display" from the arguments; the bridge and the painter keep $DISPLAY.
        std::vector<char*> args(v, v + c);
        QByteArray flag("-display");
        QByteArray viewer = qgetenv("KELVO_BENCH_VIEWER_DISPLAY");
        if (!viewer.isEmpty() && qgetenv("QT_QPA_PLATFORM") == "xcb") {
            args.push_back(flag.data());
            args.push_back(viewer.data());
        }
        int count = int(args.size());
        args.push_back(nullptr);
        QGuiApplication app(count, args.data());
        return run();
    });
    for (QProcess* x : {&xvfb, &viewerXvfb})
        if (x->state() != QProcess::NotRunning) {
            x->terminate();
            x->waitForFinished(3000);
        }
    return rc;
}
