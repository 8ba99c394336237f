// What the session services cost on a running session between two processes in two network
// namespaces, the host sharing the X screen: the time from the viewer's "quality.set" to its
// picture at the new size (Data saver and back), and the host process's CPU while it shares,
// without and with a local recording. Beside it, the raw engine's figure for the same change: the
// time a bare encoder branch takes to put out pictures at a new size (videoscale caps, the same
// change the bridge makes), and the CPU a bare webrtcbin pipeline spends doing the host's sharing
// (and its recording) in the host's namespace in the same run. The peers report their state at
// least every 200 ms, which bounds the resolution of the first figure.
// GStreamer first: its headers name fields after what Qt later defines as keywords.
#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>

#include "tests/session/session_fixture.h"
#include "tests/support/network_namespace.h"
#include "tests/support/session_peer_process.h"
#include "tests/support/stream_pipe.h"
#include "tests/support/x_colour_painter.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

constexpr int kRuns = 4;

qint64 median(QList<qint64> v) {
    if (v.isEmpty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// CPU seconds (user + system) of every process whose parent is `parent`, or of `pid` itself.
double cpuOf(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QString line = QString::fromLatin1(stat.readAll());
    const QStringList f = line.mid(line.lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
    if (f.size() < 13)
        return 0;
    return (f[11].toDouble() + f[12].toDouble()) / double(sysconf(_SC_CLK_TCK));
}

// The children of this process, in the order they were started.
QList<qint64> children() {
    QList<qint64> out;
    for (const QString& tid :
         QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(QStringLiteral("/proc/self/task/%1/children").arg(tid));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& p : f.readAll().split(' '))
            if (!p.trimmed().isEmpty())
                out.append(p.trimmed().toLongLong());
    }
    std::sort(out.begin(), out.end());
    return out;
}

void wait(int ms) {
    eventually([] { return false; }, ms);
}

// The raw engine: a test pattern through videoscale and x264 into an appsink; answers the
// milliseconds from changing the caps to the first encoded picture of the new size.
qint64 rawScaleChange() {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        "videotestsrc is-live=true pattern=ball ! video/x-raw,width=1920,height=1080,"
        "framerate=30/1 ! videoscale ! capsfilter name=size caps=video/x-raw,width=1920,"
        "height=1080 ! x264enc tune=zerolatency speed-preset=ultrafast ! h264parse ! "
        "appsink name=out sync=false max-buffers=4 drop=true",
        &error);
    if (!pipeline) {
        g_clear_error(&error);
        return -1;
    }
    GstElement* size = gst_bin_get_by_name(GST_BIN(pipeline), "size");
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    auto widthOfNext = [&]() -> int {
        GstSample* sample = nullptr;
        g_signal_emit_by_name(out, "try-pull-sample", GST_SECOND, &sample);
        if (!sample)
            return -1;
        int width = 0;
        gst_structure_get_int(gst_caps_get_structure(gst_sample_get_caps(sample), 0), "width",
                              &width);
        gst_sample_unref(sample);
        return width;
    };
    for (int i = 0; i < 30; ++i)
        widthOfNext();
    QElapsedTimer clock;
    clock.start();
    GstCaps* half = gst_caps_from_string("video/x-raw,width=960,height=540");
    g_object_set(size, "caps", half, nullptr);
    gst_caps_unref(half);
    qint64 ms = -1;
    for (int i = 0; i < 120; ++i)
        if (widthOfNext() == 960) {
            ms = clock.elapsed();
            break;
        }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(size);
    gst_object_unref(out);
    gst_object_unref(pipeline);
    return ms;
}

// The raw engine sharing a screen: the host's work done by a bare pipeline (ximagesrc, I420,
// x264 with the session's screen options, RTP) into one webrtcbin that sends to a second one in
// the same process, and with `record` a second x264 branch into fragmented MP4 as the recorder
// makes it. Answers the CPU seconds per second this process spends once pictures arrive (-1 when
// the pair does not come up). Run by the benchmark inside one of its network namespaces.
struct RawShare {
    GstElement* pipeline = nullptr;
    GstElement* send = nullptr;
    GstElement* recv = nullptr;
    std::atomic<quint64> received{0};
};

GstPadProbeReturn countRawPacket(GstPad*, GstPadProbeInfo*, gpointer data) {
    static_cast<RawShare*>(data)->received.fetch_add(1);
    return GST_PAD_PROBE_OK;
}

void rawAnswerMade(GstPromise* promise, gpointer data) {
    auto* r = static_cast<RawShare*>(data);
    GstWebRTCSessionDescription* answer = nullptr;
    if (const GstStructure* reply = gst_promise_get_reply(promise))
        gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_promise_unref(promise);
    if (!answer)
        return;
    g_signal_emit_by_name(r->recv, "set-local-description", answer, nullptr);
    g_signal_emit_by_name(r->send, "set-remote-description", answer, nullptr);
    gst_webrtc_session_description_free(answer);
}

void rawOfferMade(GstPromise* promise, gpointer data) {
    auto* r = static_cast<RawShare*>(data);
    GstWebRTCSessionDescription* offer = nullptr;
    if (const GstStructure* reply = gst_promise_get_reply(promise))
        gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_promise_unref(promise);
    if (!offer)
        return;
    g_signal_emit_by_name(r->send, "set-local-description", offer, nullptr);
    g_signal_emit_by_name(r->recv, "set-remote-description", offer, nullptr);
    gst_webrtc_session_description_free(offer);
    g_signal_emit_by_name(r->recv, "create-answer", nullptr,
                          gst_promise_new_with_change_func(rawAnswerMade, r, nullptr));
}

double rawShareCpu(bool record, int ms) {
    const QString recorder =
        record ? QStringLiteral(
                     "t. ! queue ! videoconvert n-threads=2 ! x264enc threads=4 "
                     "speed-preset=veryfast tune=zerolatency bitrate=4096 key-int-max=60 "
                     "! h264parse ! mp4mux fragment-duration=1000 ! filesink location=%1 ")
                     .arg(QDir(QDir::tempPath()).filePath(QStringLiteral("raw-share.mp4")))
               : QString();
    const QString description =
        QStringLiteral(
            "ximagesrc use-damage=false show-pointer=false ! video/x-raw,framerate=30/1 "
            "! videoconvert n-threads=4 ! video/x-raw,format=I420 ! tee name=t "
            "t. ! queue max-size-buffers=1 leaky=downstream ! x264enc tune=zerolatency "
            "speed-preset=ultrafast threads=4 sliced-threads=true intra-refresh=true "
            "key-int-max=30 vbv-buf-capacity=100 bitrate=4000 "
            "! video/x-h264,profile=constrained-baseline "
            "! rtph264pay config-interval=-1 aggregate-mode=zero-latency "
            "! application/x-rtp,media=video,encoding-name=H264,payload=96 "
            "! webrtcbin name=send bundle-policy=max-bundle "
            "webrtcbin name=recv bundle-policy=max-bundle ") +
        recorder;
    RawShare r;
    GError* error = nullptr;
    r.pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
    if (!r.pipeline) {
        std::fprintf(stderr, "raw share: %s\n", error ? error->message : "no pipeline");
        g_clear_error(&error);
        return -1;
    }
    g_clear_error(&error);
    r.send = gst_bin_get_by_name(GST_BIN(r.pipeline), "send");
    r.recv = gst_bin_get_by_name(GST_BIN(r.pipeline), "recv");
    g_signal_connect(
        r.send, "on-negotiation-needed", G_CALLBACK(+[](GstElement* send, gpointer data) {
            g_signal_emit_by_name(send, "create-offer", nullptr,
                                  gst_promise_new_with_change_func(rawOfferMade, data, nullptr));
        }),
        &r);
    auto candidateTo = +[](GstElement*, guint mline, gchar* candidate, gpointer other) {
        g_signal_emit_by_name(static_cast<GstElement*>(other), "add-ice-candidate", mline,
                              candidate);
    };
    g_signal_connect(r.send, "on-ice-candidate", G_CALLBACK(candidateTo), r.recv);
    g_signal_connect(r.recv, "on-ice-candidate", G_CALLBACK(candidateTo), r.send);
    // What arrives is counted and dropped: the viewer's decoding is not the host's work.
    g_signal_connect(
        r.recv, "pad-added", G_CALLBACK(+[](GstElement* recv, GstPad* pad, gpointer data) {
            if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
                return;
            GstElement* sink = gst_element_factory_make("fakesink", nullptr);
            g_object_set(sink, "sync", FALSE, nullptr);
            GstElement* parent = GST_ELEMENT(gst_element_get_parent(recv));
            gst_bin_add(GST_BIN(parent), sink);
            gst_element_sync_state_with_parent(sink);
            GstPad* in = gst_element_get_static_pad(sink, "sink");
            gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, countRawPacket, data, nullptr);
            gst_pad_link(pad, in);
            gst_object_unref(in);
            gst_object_unref(parent);
        }),
        &r);
    gst_element_set_state(r.pipeline, GST_STATE_PLAYING);
    double cores = -1;
    QElapsedTimer up;
    up.start();
    while (r.received.load() < 30 && up.elapsed() < 20000)
        QThread::msleep(50);
    if (r.received.load() >= 30) {
        QThread::msleep(1000);
        const double start = cpuOf(QCoreApplication::applicationPid());
        QThread::msleep(ms);
        cores = (cpuOf(QCoreApplication::applicationPid()) - start) / (double(ms) / 1000.0);
    }
    gst_element_set_state(r.pipeline, GST_STATE_NULL);
    gst_object_unref(r.send);
    gst_object_unref(r.recv);
    gst_object_unref(r.pipeline);
    QFile::remove(QDir(QDir::tempPath()).filePath(QStringLiteral("raw-share.mp4")));
    return cores;
}

// The raw figure from a copy of this program in `ns` (its own process, so its CPU is its own).
double rawShareCpuIn(const NetworkNamespace& ns, bool record) {
    QString out;
    const int rc = ns.run({QCoreApplication::applicationFilePath(), QStringLiteral("--raw-share"),
                           record ? QStringLiteral("record") : QStringLiteral("share")},
                          &out);
    bool ok = false;
    const double cores = out.trimmed().split(QLatin1Char('\n')).last().toDouble(&ok);
    return rc == 0 && ok ? cores : -1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    gst_init(&argc, &argv);
    if (argc >= 3 && qstrcmp(argv[1], "--raw-share") == 0) {
        const double cores = rawShareCpu(qstrcmp(argv[2], "record") == 0, 5000);
        std::printf("%.3f\n", cores);
        return cores < 0 ? 1 : 0;
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "bench_session_quality: needs an X display to share\n");
        return 1;
    }
    QString why;
    if (!NetworkNamespace::available(&why)) {
        std::fprintf(stderr, "bench_session_quality: %s\n", qPrintable(why));
        return 1;
    }
    QTemporaryDir tmp;
    qputenv("TMPDIR", tmp.path().toLocal8Bit());
    std::unique_ptr<NetworkNamespace> b;
    QString error;
    std::unique_ptr<NetworkNamespace> a = NetworkNamespace::createLinkedPair(&b, &error);
    TestServerProcess server;
    if (!a || !b || !server.start()) {
        std::fprintf(stderr, "bench_session_quality: set-up failed: %s\n", qPrintable(error));
        return 1;
    }
    UnixToTcpRelay relay(QDir(tmp.path()).filePath(QStringLiteral("relay.sock")), server.port());
    const Person hana = signUp(server.baseUrl().toString(), QStringLiteral("Hana"));
    XColourPainter painter(qgetenv("DISPLAY"));
    painter.fill(QRect(0, 0, 16, 16), Qt::black);
    QTimer animator;
    bool white = false;
    QObject::connect(&animator, &QTimer::timeout, [&] {
        white = !white;
        painter.recolour(white ? Qt::white : Qt::black);
    });
    animator.start(25);

    const QList<qint64> before = children();
    SessionPeerProcess host(a->name(), relay.path());
    SessionPeerProcess viewer(b->name(), relay.path());
    qint64 hostPid = -1;
    for (qint64 pid : children())
        if (!before.contains(pid)) {
            hostPid = pid;  // the first one started
            break;
        }
    host.call({{"cmd", "configure"}, {"role", "host"}, {"token", toStd(hana.token)}});
    viewer.call({{"cmd", "configure"}, {"role", "viewer"}});
    host.call({{"cmd", "startHost"}, {"deviceId", toStd(hana.deviceId)}});
    viewer.call({{"cmd", "join"},
                 {"code", host.state()["code"]},
                 {"passcode", host.state()["passcode"]},
                 {"name", "Vera"}});
    host.waitFor(
        [](const Json& s) { return getString(s, "status") == QString("Approval requested"); });
    host.call({{"cmd", "approve"}, {"allow", true}});
    viewer.waitFor([](const Json& s) { return getBool(s, "approved") == true; });
    host.call({{"cmd", "share"}});
    host.waitFor([](const Json& s) { return getBool(s, "ready") == true; });
    host.waitFor([](const Json& s) { return getString(s, "securityCode").has_value(); });
    host.call({{"cmd", "confirmCode"}});
    if (!viewer.waitFor([](const Json& s) { return s.value("videoWidth", 0) > 0; }, 20000)) {
        std::fprintf(stderr, "bench_session_quality: the viewer shows no picture\n");
        return 1;
    }
    const qint64 width = viewer.state().value("videoWidth", qint64(0));

    QList<qint64> down, up;
    for (int run = 0; run < kRuns; ++run) {
        QElapsedTimer t;
        t.start();
        viewer.call({{"cmd", "requestQuality"}, {"value", "Data saver"}});
        if (viewer.waitFor([&](const Json& s) { return s.value("videoWidth", 0) == width / 2; },
                           15000))
            down.append(t.elapsed());
        wait(1000);
        t.restart();
        viewer.call({{"cmd", "requestQuality"}, {"value", "High detail"}});
        if (viewer.waitFor([&](const Json& s) { return s.value("videoWidth", 0) == width; }, 15000))
            up.append(t.elapsed());
        wait(1000);
    }
    QList<qint64> raw;
    for (int run = 0; run < kRuns; ++run)
        raw.append(rawScaleChange());

    auto hostCpu = [&](int ms) {
        const double start = cpuOf(hostPid);
        wait(ms);
        return (cpuOf(hostPid) - start) / (double(ms) / 1000.0);
    };
    const double sharing = hostCpu(5000);
    host.call({{"cmd", "requestRecording"}});
    viewer.waitFor([](const Json& s) { return getBool(s, "recordingRequested") == true; });
    viewer.call({{"cmd", "answerRecording"}, {"allow", true}});
    host.waitFor([](const Json& s) { return getBool(s, "recording") == true; });
    wait(1000);
    const double recording = hostCpu(5000);
    host.call({{"cmd", "stopRecording"}}, 30000);
    // The raw engine doing the same in the host's namespace, while the session still runs.
    const double rawSharing = rawShareCpuIn(*a, false);
    const double rawRecording = rawShareCpuIn(*a, true);
    auto ratio = [](double ours, double raw) { return raw > 0 ? ours / raw : 0.0; };

    std::printf("bench_session_quality (%d runs, medians; picture %lld px wide)\n", kRuns,
                static_cast<long long>(width));
    std::printf("  quality.set to the first picture at half size:   %6lld ms  (runs %lld)\n",
                static_cast<long long>(median(down)), static_cast<long long>(down.size()));
    std::printf("  quality.set back to the full size:                %6lld ms  (runs %lld)\n",
                static_cast<long long>(median(up)), static_cast<long long>(up.size()));
    std::printf("  raw engine: caps change to the first half-size picture: %6lld ms\n",
                static_cast<long long>(median(raw)));
    std::printf(
        "  host CPU while sharing:                %.3f cores   raw engine %.3f cores   "
        "(%.2fx)\n",
        sharing, rawSharing, ratio(sharing, rawSharing));
    std::printf(
        "  host CPU while sharing and recording:  %.3f cores   raw engine %.3f cores   "
        "(%.2fx; recording adds %.2fx to sharing, raw %.2fx)\n",
        recording, rawRecording, ratio(recording, rawRecording), ratio(recording, sharing),
        ratio(rawRecording, rawSharing));
    return 0;
}
