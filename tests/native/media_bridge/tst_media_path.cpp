// The media path's economies, on real parts: a shared monitor is grabbed only when X Damage (or
// the drawn pointer) says it changed, with a keep-alive a second, counted at the grabber and in
// the bridge's own statistics across a real webrtcbin pair; a change after stillness still
// reaches the viewer; a new consumer of a still screen gets its picture at once; and the
// encoder's screen settings give no periodic keyframes, yet a late receiver can start decoding
// from a requested one.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <QImage>
#include <QTemporaryDir>
#include <QtTest>
#include <mutex>

#include "native/media_bridge/capture/display_capture.h"
#include "native/media_bridge/capture/x_displays.h"
#include "native/media_bridge/capture/yuv_convert.h"
#include "native/media_bridge/gst_runtime.h"
#include "native/media_bridge/media_bridge_plugin.h"
#include "native/media_bridge/output/video_renderer.h"
#include "native/media_bridge/tracks/encoder_settings.h"
#include "native/media_bridge/tracks/video_processing.h"
#include "tests/native/media_bridge/peer_pair.h"
#include "tests/support/network_namespace.h"
#include "tests/support/x_colour_painter.h"
#include "toolkit/texture_registry.h"

// Xlib last: its macros would rename Qt's names.
#include <X11/Xlib.h>
#undef Bool
#undef None
#undef Status
#undef Always
#undef Unsorted

using namespace kelvo;
using namespace kelvo::test;

namespace {

bool near(QRgb a, const QColor& b, int tolerance = 32) {
    return colourNear(a, b, tolerance);
}

void idle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool warpPointer(const QByteArray& displayName, QPoint to) {
    Display* d = XOpenDisplay(displayName.constData());
    if (!d)
        return false;
    XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, to.x(), to.y());
    XSync(d, False);
    XCloseDisplay(d);
    return true;
}

// A running capture of the main monitor and what it delivered.
struct Capture {
    std::shared_ptr<native::VideoFrameSource> frames = std::make_shared<native::VideoFrameSource>();
    std::shared_ptr<native::VideoProcessingAdapter> processing =
        std::make_shared<native::VideoProcessingAdapter>(frames);
    std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);
    native::DisplayCapture capture;
    std::mutex mutex;
    native::VideoFrame last;

    bool start(const QRect& screen, bool cursor) {
        frames->addSink([this](const native::VideoFrame& f) {
            std::lock_guard lock(mutex);
            last = f;
        });
        QString error;
        const bool ok =
            capture.start(qgetenv("DISPLAY"), screen, 30, cursor, processing, enabled, &error);
        if (!ok)
            qWarning("capture: %s", qPrintable(error));
        return ok;
    }
    quint64 grabs() const { return capture.counters() ? capture.counters()->grabs.load() : 0; }
    quint64 keepAlives() const {
        return capture.counters() ? capture.counters()->keepAlives.load() : 0;
    }
    QRgb centre() {
        std::lock_guard lock(mutex);
        const QImage image = last.toImage();
        return image.isNull() ? 0 : image.pixel(image.width() / 2, image.height() / 2);
    }
};

double statValue(BridgePeer& peer, const QString& type, const QString& key) {
    const QVariantList stats =
        peer.client->value("getStats", PeerPair::withPc(peer, {})).toMap().value("stats").toList();
    for (const QVariant& s : stats) {
        const QVariantMap m = s.toMap();
        if (m.value("type").toString() == type && m.value("values").toMap().contains(key))
            return m.value("values").toMap().value(key).toDouble();
    }
    return -1.0;
}

// Encoded access units and whether each is a keyframe.
struct Encoded {
    std::mutex mutex;
    std::vector<GstSample*> samples;
    ~Encoded() {
        for (GstSample* s : samples)
            gst_sample_unref(s);
    }
    size_t size() {
        std::lock_guard lock(mutex);
        return samples.size();
    }
    // Whether access unit `i` holds a NAL unit of `type` (5: an IDR slice, 7 and 8: the sequence
    // and picture parameter sets). With intra refresh x264 flags its recovery points as
    // keyframes too; those are ordinary-sized frames, not IDR.
    bool isKey(size_t i) {
        std::lock_guard lock(mutex);
        return !GST_BUFFER_FLAG_IS_SET(gst_sample_get_buffer(samples[i]),
                                       GST_BUFFER_FLAG_DELTA_UNIT);
    }
    bool isIdr(size_t i) { return hasNal(i, 5); }
    bool hasHeaders(size_t i) { return hasNal(i, 7) && hasNal(i, 8); }
    bool hasNal(size_t i, int type) {
        std::lock_guard lock(mutex);
        GstMapInfo map;
        GstBuffer* b = gst_sample_get_buffer(samples[i]);
        if (!gst_buffer_map(b, &map, GST_MAP_READ))
            return false;
        bool found = false;
        for (size_t k = 0; k + 3 < map.size && !found; ++k)
            if (map.data[k] == 0 && map.data[k + 1] == 0 && map.data[k + 2] == 1)
                found = (map.data[k + 3] & 0x1f) == type;
        gst_buffer_unmap(b, &map);
        return found;
    }
};

GstFlowReturn keepEncoded(GstAppSink* sink, gpointer data) {
    auto* e = static_cast<Encoded*>(data);
    if (GstSample* s = gst_app_sink_pull_sample(sink)) {
        std::lock_guard lock(e->mutex);
        e->samples.push_back(s);
    }
    return GST_FLOW_OK;
}

GstFlowReturn countDecoded(GstAppSink* sink, gpointer data) {
    if (GstSample* s = gst_app_sink_pull_sample(sink)) {
        static_cast<std::atomic<int>*>(data)->fetch_add(1);
        gst_sample_unref(s);
    }
    return GST_FLOW_OK;
}

// A solid-colour I420 frame, converted the way a capture converts.
native::VideoFrame solidFrame(native::I420FramePool& pool, const QColor& colour) {
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(colour);
    GstBuffer* out = pool.acquire(64, 48);
    GstVideoInfo info;
    GstVideoFrame f;
    if (!out || !gst_video_info_from_caps(&info, pool.caps()) ||
        !gst_video_frame_map(&f, &info, out, GST_MAP_WRITE))
        return {};
    const native::I420Planes planes{static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, 0)),
                                    static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, 1)),
                                    static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, 2)),
                                    GST_VIDEO_FRAME_PLANE_STRIDE(&f, 0),
                                    GST_VIDEO_FRAME_PLANE_STRIDE(&f, 1),
                                    GST_VIDEO_FRAME_PLANE_STRIDE(&f, 2)};
    native::convertBgrxToI420(image.constBits(), int(image.bytesPerLine()), 64, 48, planes);
    gst_video_frame_unmap(&f);
    GstSample* sample = gst_sample_new(out, pool.caps(), nullptr, nullptr);
    gst_buffer_unref(out);
    native::VideoFrame frame = native::VideoFrame::fromSample(sample);
    gst_sample_unref(sample);
    return frame;
}

}  // namespace

class TestMediaPath : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void stillScreenIsGrabbedOnlyForKeepAlives();
    void drawnPointerMotionIsAChangeOnlyWhenDrawn_data();
    void drawnPointerMotionIsAChangeOnlyWhenDrawn();
    void newConsumerOfAStillScreenGetsAPictureAtOnce();
    void stillScreenSendsOnlyKeepAlivesAndAChangeStillArrives();
    void screenEncoderHasNoPeriodicKeyframesButALateReceiverCanStart();
    void viewsDrawTheNewestFrameAndTheSkippedOnesAreCounted();

private:
    QRect screen_;
    std::unique_ptr<XColourPainter> painter_;
};

void TestMediaPath::initTestCase() {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X display");
    native::ensureGstreamer();
    screen_ = native::mainMonitorArea(qgetenv("DISPLAY"));
    QVERIFY(!screen_.isEmpty());
    painter_ = std::make_unique<XColourPainter>(qgetenv("DISPLAY"));
    QVERIFY(painter_->isOpen());
}

void TestMediaPath::stillScreenIsGrabbedOnlyForKeepAlives() {
    QVERIFY(painter_->fill(screen_, QColor(30, 160, 90)));
    Capture c;
    QVERIFY(c.start(screen_, false));
    QVERIFY(spinUntil([&] { return near(c.centre(), QColor(30, 160, 90)); }, 3000));
    idle(300);
    const quint64 grabs0 = c.grabs();
    const quint64 keep0 = c.keepAlives();
    const quint64 ticks0 = c.capture.counters()->ticks.load();
    idle(3000);
    const quint64 grabs = c.grabs() - grabs0;
    const quint64 ticks = c.capture.counters()->ticks.load() - ticks0;
    // 30 frame intervals a second went by; only the keep-alives (one a second) were taken.
    QVERIFY2(ticks >= 60, qPrintable(QString::number(ticks)));
    QVERIFY2(grabs >= 2 && grabs <= 4, qPrintable(QString::number(grabs)));
    QCOMPARE(c.keepAlives() - keep0, grabs);

    // Every change is grabbed as a change, and the picture is the new one. The wait is
    // generous for a loaded machine; a change left to the next keep-alive would not count.
    const quint64 before = c.grabs();
    const quint64 keepBefore = c.keepAlives();
    const QColor colours[] = {QColor(200, 40, 40), QColor(40, 40, 200), QColor(220, 200, 30)};
    for (const QColor& colour : colours) {
        QVERIFY(painter_->fill(screen_, colour));
        QVERIFY2(spinUntil([&] { return near(c.centre(), colour); }, 3000),
                 qPrintable(describeColour(c.centre()) +
                            QStringLiteral(" after %1 grabs, %2 of them keep-alives")
                                .arg(c.grabs() - before)
                                .arg(c.keepAlives() - keepBefore)));
    }
    const quint64 changeGrabs = (c.grabs() - before) - (c.keepAlives() - keepBefore);
    QVERIFY2(changeGrabs >= 3, qPrintable(QString::number(changeGrabs)));
    // A change outside the shared region is no change of it.
    c.capture.stop();
    Capture half;
    const QRect left(screen_.x(), screen_.y(), screen_.width() / 2, screen_.height());
    QVERIFY(half.start(left, false));
    QVERIFY(spinUntil([&] { return half.grabs() > 0; }, 2000));
    idle(300);
    const quint64 halfGrabs0 = half.grabs();
    for (int i = 0; i < 10; ++i) {
        QVERIFY(painter_->fill(QRect(screen_.x() + screen_.width() * 3 / 4, screen_.y(), 64, 64),
                               i % 2 ? Qt::white : Qt::black));
        idle(50);
    }
    QVERIFY2(half.grabs() - halfGrabs0 <= 2,
             qPrintable(QString::number(half.grabs() - halfGrabs0)));
}

void TestMediaPath::drawnPointerMotionIsAChangeOnlyWhenDrawn_data() {
    QTest::addColumn<bool>("cursor");
    QTest::newRow("pointer drawn into the picture") << true;
    QTest::newRow("pointer not drawn") << false;
}

void TestMediaPath::drawnPointerMotionIsAChangeOnlyWhenDrawn() {
    QFETCH(bool, cursor);
    QVERIFY(painter_->fill(screen_, QColor(90, 90, 90), XColourPainter::Pointer::Shown));
    Capture c;
    QVERIFY(c.start(screen_, cursor));
    QVERIFY(spinUntil([&] { return c.grabs() > 0; }, 2000));
    idle(300);
    const quint64 grabs0 = c.grabs();
    for (int i = 0; i < 10; ++i) {
        QVERIFY(warpPointer(qgetenv("DISPLAY"),
                            screen_.center() + QPoint(40 * (i % 2 ? 1 : -1), 10 * i)));
        idle(100);
    }
    const quint64 grabs = c.grabs() - grabs0;
    if (cursor)
        QVERIFY2(grabs >= 8, qPrintable(QString::number(grabs)));
    else
        QVERIFY2(grabs <= 2, qPrintable(QString::number(grabs)));
}

void TestMediaPath::newConsumerOfAStillScreenGetsAPictureAtOnce() {
    QVERIFY(painter_->fill(screen_, QColor(10, 120, 200)));
    Capture c;
    QVERIFY(c.start(screen_, false));
    QVERIFY(spinUntil([&] { return c.grabs() > 0; }, 2000));
    idle(400);
    // Just after a keep-alive would be the worst case without the request.
    std::atomic<int> got{0};
    QElapsedTimer waited;
    waited.start();
    c.frames->addSink([&got](const native::VideoFrame&) { got.fetch_add(1); });
    QVERIFY(spinUntil([&] { return got.load() > 0; }, 2000));
    QVERIFY2(waited.elapsed() < 300, qPrintable(QString::number(waited.elapsed())));
    c.capture.stop();
}

void TestMediaPath::stillScreenSendsOnlyKeepAlivesAndAChangeStillArrives() {
    if (currentNetworkNamespace().isEmpty())
        QSKIP("needs a network namespace (run as root)");
    QVERIFY(painter_->fill(screen_, QColor(240, 120, 10)));
    PeerPair p;
    QVERIFY(p.create());
    const MethodResponse media = p.host.client->call(
        "getDisplayMedia", {{"constraints", QVariantMap{{"video", true}}}}, 15000);
    QVERIFY(PeerPair::ok(media));
    const QVariantMap stream = media.value.toMap();
    const QString trackId =
        stream.value("videoTracks").toList().value(0).toMap().value("id").toString();
    QVERIFY(PeerPair::ok(p.host.client->call(
        "addTrack",
        PeerPair::withPc(p.host, {{"trackId", trackId},
                                  {"streamIds", QVariantList{stream.value("streamId")}}}))));
    QVERIFY(p.negotiate());
    QVERIFY(p.bothConnected(20000));
    QVERIFY(spinUntil([&] { return !p.viewer.events->named("onTrack").isEmpty(); }, 10000));
    const QString remoteId = p.viewer.events->named("onTrack")
                                 .first()
                                 .toMap()
                                 .value("track")
                                 .toMap()
                                 .value("id")
                                 .toString();
    QVERIFY(
        spinUntil([&] { return statValue(p.viewer, "inbound-rtp", "framesDecoded") > 0; }, 15000));
    idle(1500);

    // Over 3 s of a still screen the bridge encodes and sends only keep-alives.
    const double sent0 = statValue(p.host, "outbound-rtp", "framesEncoded");
    const double decoded0 = statValue(p.viewer, "inbound-rtp", "framesDecoded");
    idle(3000);
    const double sent = statValue(p.host, "outbound-rtp", "framesEncoded") - sent0;
    const double decoded = statValue(p.viewer, "inbound-rtp", "framesDecoded") - decoded0;
    QVERIFY2(sent >= 2 && sent <= 4, qPrintable(QString::number(sent)));
    // The viewer still sees a live track.
    QVERIFY2(decoded >= 2, qPrintable(QString::number(decoded)));

    // A change after the stillness reaches the viewer with its new pixels.
    QTemporaryDir dir;
    QVERIFY(painter_->fill(screen_, QColor(20, 60, 220)));
    QRgb seen = 0;
    QVERIFY2(
        spinUntil(
            [&] {
                const QString path = dir.filePath("remote.png");
                QFile::remove(path);
                const MethodResponse r = p.viewer.client->call(
                    "captureFrame",
                    {{"trackId", remoteId}, {"peerConnectionId", p.viewer.pcId}, {"path", path}},
                    5000);
                const QImage image(path);
                if (r.kind != MethodResponse::Kind::Value || image.isNull())
                    return false;
                seen = image.pixel(image.width() / 2, image.height() / 2);
                return near(seen, QColor(20, 60, 220));
            },
            5000),
        qPrintable(describeColour(seen)));
}

void TestMediaPath::screenEncoderHasNoPeriodicKeyframesButALateReceiverCanStart() {
    // Five seconds of moving content through the product's encoder settings.
    const QString description =
        QStringLiteral(
            "videotestsrc is-live=true pattern=ball num-buffers=150 "
            "! video/x-raw,format=I420,width=640,height=360,framerate=30/1 "
            "! x264enc name=enc %1 ! video/x-h264,profile=constrained-baseline "
            "! h264parse config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au "
            "! appsink name=sink sync=false")
            .arg(native::x264ScreenOptions(1000));
    QString why;
    GstElement* pipeline = native::parsePipeline(description, &why);
    QVERIFY2(pipeline, qPrintable(why));
    Encoded encoded;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = keepEncoded;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &encoded, nullptr);
    QVERIFY(native::startPipeline(pipeline, &why));
    // A receiver joins a third of the way into a sweep and asks for a picture it can start from.
    const size_t joinAt = 2 * native::kScreenRefreshFrames + native::kScreenRefreshFrames / 3;
    QVERIFY(spinUntil([&] { return encoded.size() >= joinAt; }, 15000));
    const size_t requested = encoded.size();
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    QVERIFY(gst_pad_push_event(
        pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0)));
    gst_object_unref(pad);
    QVERIFY(spinUntil([&] { return encoded.size() >= 150; }, 15000));
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);

    // Intra refresh: after the first frame, no IDR until the request (the default set-up has
    // one every 60 frames).
    QVERIFY(encoded.isIdr(0));
    for (size_t i = 1; i < requested; ++i)
        QVERIFY2(!encoded.isIdr(i), qPrintable(QStringLiteral("IDR at %1").arg(i)));
    // The request is answered by the next wave's start (x264 does not cut the running wave
    // short), so within the refresh period: a frame flagged as a keyframe, a recovery point with
    // the stream's headers in front.
    size_t key = 0;
    for (size_t i = requested; i < encoded.size() && !key; ++i)
        if (encoded.isKey(i))
            key = i;
    QVERIFY2(key && key <= requested + native::kScreenRefreshFrames,
             qPrintable(
                 QStringLiteral("requested at %1, recovery point at %2").arg(requested).arg(key)));
    QVERIFY(encoded.hasHeaders(key));

    // A late receiver's decoder gets the stream from there on and gives whole pictures once the
    // wave has swept the picture, within the refresh period.
    GstElement* receiver = native::parsePipeline(
        QStringLiteral("appsrc name=src is-live=false format=time caps=\"video/x-h264,"
                       "stream-format=byte-stream,alignment=au\" ! h264parse ! avdec_h264 "
                       "! appsink name=out sync=false"),
        &why);
    QVERIFY2(receiver, qPrintable(why));
    std::atomic<int> decoded{0};
    GstElement* out = gst_bin_get_by_name(GST_BIN(receiver), "out");
    callbacks.new_sample = countDecoded;
    gst_app_sink_set_callbacks(GST_APP_SINK(out), &callbacks, &decoded, nullptr);
    GstElement* src = gst_bin_get_by_name(GST_BIN(receiver), "src");
    QVERIFY(native::startPipeline(receiver, &why));
    const int fed = int(encoded.size() - key);
    for (size_t i = key; i < encoded.size(); ++i) {
        std::lock_guard lock(encoded.mutex);
        gst_app_src_push_buffer(GST_APP_SRC(src),
                                gst_buffer_ref(gst_sample_get_buffer(encoded.samples[i])));
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    GstBus* bus = gst_element_get_bus(receiver);
    GstMessage* end = gst_bus_timed_pop_filtered(
        bus, 10 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    QVERIFY(end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS);
    gst_message_unref(end);
    gst_object_unref(bus);
    QVERIFY2(decoded.load() >= fed - native::kScreenRefreshFrames - 2,
             qPrintable(QStringLiteral("%1 of %2 decoded").arg(decoded.load()).arg(fed)));
    QVERIFY(decoded.load() > 0);
    gst_element_set_state(receiver, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(out);
    gst_object_unref(receiver);
}

void TestMediaPath::viewsDrawTheNewestFrameAndTheSkippedOnesAreCounted() {
    MessengerLink link;
    native::TextureVideoRenderer renderer(link.nativeEnd());
    auto track =
        std::make_shared<native::MediaTrack>(QStringLiteral("T"), QStringLiteral("video"), true);
    renderer.setVideoTrack(track);
    native::I420FramePool pool;
    auto& registry = TextureRegistry::instance();
    const qint64 id = renderer.textureId();

    // Three frames before a view draws: it gets the newest, the two it never drew are dropped.
    for (const QColor& c : {QColor(Qt::red), QColor(Qt::green), QColor(Qt::blue)})
        track->frames()->deliver(solidFrame(pool, c));
    bool fresh = false;
    QImage drawn = registry.copyPixelBuffer(id, &fresh);
    QVERIFY(fresh);
    QVERIFY2(near(drawn.pixel(10, 10), Qt::blue, 8),
             qPrintable(describeColour(drawn.pixel(10, 10))));
    QCOMPARE(track->frames()->framesDropped(), quint64(2));
    // Nothing new: the same picture, not fresh.
    QVERIFY(near(registry.copyPixelBuffer(id, &fresh).pixel(10, 10), Qt::blue, 8));
    QVERIFY(!fresh);

    // Frames a view takes in time are not dropped; a 32-bit buffer no view holds is reused.
    const uchar* first = drawn.constBits();
    drawn = QImage();
    track->frames()->deliver(solidFrame(pool, Qt::white));
    const QImage second = registry.copyPixelBuffer(id, &fresh);
    QVERIFY(fresh);
    QVERIFY(near(second.pixel(10, 10), Qt::white, 8));
    track->frames()->deliver(solidFrame(pool, Qt::black));
    const QImage third = registry.copyPixelBuffer(id, &fresh);
    QVERIFY(near(third.pixel(10, 10), Qt::black, 8));
    // The view still holds `second`, so `third` went into another buffer, the first one again.
    QVERIFY(third.constBits() != second.constBits());
    QCOMPARE(third.constBits(), first);
    QCOMPARE(track->frames()->framesDropped(), quint64(2));

    // A shader view takes the planes themselves, with the news.
    track->frames()->deliver(solidFrame(pool, Qt::white));
    const YuvPicture planes = registry.copyYuvPicture(id, &fresh);
    QVERIFY(fresh);
    QVERIFY(!planes.isNull());
    QCOMPARE(QSize(planes.width, planes.height), QSize(64, 48));
    QVERIFY(planes.plane[0][0] > 230);  // white: limited-range luma near 235
    QVERIFY(!planes.bt709 && !planes.fullRange);
    registry.copyPixelBuffer(id, &fresh);
    QVERIFY(!fresh);
    renderer.dispose();
}

int main(int argc, char** argv) {
    return runInNetworkNamespace(argc, argv, [](int c, char** v) {
        QGuiApplication app(c, v);
        TestMediaPath test;
        return QTest::qExec(&test, c, v);
    });
}

#include "tst_media_path.moc"
