// A known I420 picture drawn by RTCVideoView in a real window, read back: BT.601 and BT.709,
// limited and full range. Run twice: on the xcb platform with OpenGL (llvmpipe under Xvfb), where
// the planes go to the scene graph as three textures and a shader converts them, and on the
// offscreen platform with the software scene graph, where the native renderer converts with
// libyuv into a reused buffer. KELVO_VIDEO_PATH ("shader" or "software") says which run this is.
#include <gst/gst.h>
#include <gst/video/video.h>

#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QtTest>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/media_stream_native.h"
#include "app/media_bridge/rtc_video_renderer.h"
#include "app/media_bridge/rtc_video_view.h"
#include "app/media_bridge/web_rtc.h"
#include "native/media_bridge/media_bridge_plugin.h"
#include "native/media_bridge/tracks/video_track.h"
#include "tests/support/bridge_client.h"

using namespace kelvo;
using namespace kelvo::app;
using kelvo::test::spinUntil;

namespace {

const QColor kColours[4] = {QColor(200, 30, 40), QColor(30, 180, 60), QColor(40, 50, 210),
                            QColor(128, 128, 128)};

struct Yuv {
    int y, u, v;
};

// The reference conversion, in doubles, independent of the code under test.
Yuv toYuv(const QColor& c, bool bt709, bool full) {
    const double kr = bt709 ? 0.2126 : 0.299, kb = bt709 ? 0.0722 : 0.114;
    const double r = c.redF(), g = c.greenF(), b = c.blueF();
    const double y = kr * r + (1 - kr - kb) * g + kb * b;
    const double cb = (b - y) / (2 * (1 - kb)), cr = (r - y) / (2 * (1 - kr));
    auto clamp = [](double v) { return std::clamp(int(std::lround(v)), 0, 255); };
    if (full)
        return {clamp(255 * y), clamp(128 + 255 * cb), clamp(128 + 255 * cr)};
    return {clamp(16 + 219 * y), clamp(128 + 224 * cb), clamp(128 + 224 * cr)};
}

// A 320 x 240 I420 frame in four quadrants (top-left, top-right, bottom-left, bottom-right), its
// caps stating the matrix and range.
native::VideoFrame quadrants(bool bt709, bool full) {
    const int w = 320, h = 240;
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, w, h);
    GstVideoColorimetry& c = GST_VIDEO_INFO_COLORIMETRY(&info);
    c.matrix = bt709 ? GST_VIDEO_COLOR_MATRIX_BT709 : GST_VIDEO_COLOR_MATRIX_BT601;
    c.range = full ? GST_VIDEO_COLOR_RANGE_0_255 : GST_VIDEO_COLOR_RANGE_16_235;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, info.size, nullptr);
    GstVideoFrame f;
    gst_video_frame_map(&f, &info, buffer, GST_MAP_WRITE);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Yuv v = toYuv(kColours[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)], bt709, full);
            static_cast<uchar*>(GST_VIDEO_FRAME_PLANE_DATA(
                &f, 0))[y * GST_VIDEO_FRAME_PLANE_STRIDE(&f, 0) + x] = uchar(v.y);
            if (x % 2 == 0 && y % 2 == 0) {
                static_cast<uchar*>(GST_VIDEO_FRAME_PLANE_DATA(
                    &f, 1))[y / 2 * GST_VIDEO_FRAME_PLANE_STRIDE(&f, 1) + x / 2] = uchar(v.u);
                static_cast<uchar*>(GST_VIDEO_FRAME_PLANE_DATA(
                    &f, 2))[y / 2 * GST_VIDEO_FRAME_PLANE_STRIDE(&f, 2) + x / 2] = uchar(v.v);
            }
        }
    gst_video_frame_unmap(&f);
    GstCaps* caps = gst_video_info_to_caps(&info);
    GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
    gst_caps_unref(caps);
    gst_buffer_unref(buffer);
    native::VideoFrame frame = native::VideoFrame::fromSample(sample);
    gst_sample_unref(sample);
    return frame;
}

const char* kScene =
    "import QtQuick\n"
    "import Kelvo.Media 1.0\n"
    "Rectangle {\n"
    "  color: 'black'\n"
    "  required property RTCVideoRenderer renderer\n"
    "  RTCVideoView { objectName: 'video'; anchors.fill: parent; renderer: parent.renderer;\n"
    "                 filterQuality: RTCVideoView.Medium }\n"
    "}\n";

}  // namespace

class TestVideoViewColours : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void knownPictureIsDrawnInItsColours_data();
    void knownPictureIsDrawnInItsColours();

private:
    bool shader_ = false;
};

void TestVideoViewColours::initTestCase() {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X display (the bridge's capture makes the local track)");
    shader_ = qEnvironmentVariable("KELVO_VIDEO_PATH") == QLatin1String("shader");
    gst_init(nullptr, nullptr);
    RTCVideoView::registerQmlType();
}

void TestVideoViewColours::knownPictureIsDrawnInItsColours_data() {
    QTest::addColumn<bool>("bt709");
    QTest::addColumn<bool>("full");
    // libyuv's BT.709 limited-range rows clamp the blue gain of U to 2.0 (exact: 2.112), so a
    // strong blue comes out up to about 10 levels dark on the software path.
    QTest::addColumn<int>("softwareTolerance");
    QTest::newRow("BT.601 limited") << false << false << 6;
    QTest::newRow("BT.601 full") << false << true << 6;
    QTest::newRow("BT.709 limited") << true << false << 12;
    QTest::newRow("BT.709 full") << true << true << 6;
}

void TestVideoViewColours::knownPictureIsDrawnInItsColours() {
    QFETCH(bool, bt709);
    QFETCH(bool, full);
    QFETCH(int, softwareTolerance);
    const int tolerance = shader_ ? 6 : softwareTolerance;
    WebRTC::resetForTesting();
    MessengerLink link;
    native::MediaBridgePlugin plugin(link.nativeEnd());
    WebRTC::setMessenger(link.appEnd());
    // A local display track, its capture switched off: the test's frames are all it shows.
    auto stream = QCoro::waitFor(navigator().mediaDevices().getDisplayMedia({{"video", true}}));
    QCOMPARE(stream->videoTracks().size(), 1);
    const native::TrackPtr track = plugin.localTrack(stream->videoTracks().first()->id());
    QVERIFY(track);
    track->setEnabled(false);
    RTCVideoRenderer renderer;
    QCoro::waitFor(renderer.initialize());
    renderer.setSrcObject(stream);

    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(640, 480);
    view.setInitialProperties({{"renderer", QVariant::fromValue(&renderer)}});
    view.setSource(QUrl(QStringLiteral("data:text/plain,") + QUrl::toPercentEncoding(kScene)));
    QCOMPARE(view.status(), QQuickView::Ready);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QCOMPARE(view.rendererInterface()->graphicsApi() == QSGRendererInterface::Software, !shader_);
    auto* video = view.rootObject()->findChild<RTCVideoView*>("video");
    QVERIFY(video);

    const native::VideoFrame frame = quadrants(bt709, full);
    QVERIFY(frame.isValid());
    const int before = video->framesDrawn();
    QVERIFY(spinUntil(
        [&] {
            track->frames()->deliver(frame);
            return video->framesDrawn() > before + 2 && video->frameSize() == QSize(320, 240);
        },
        10000));
    // The path this run is about was the one taken.
    if (shader_)
        QVERIFY(video->framesDrawnFromPlanes() > 0);
    else
        QCOMPARE(video->framesDrawnFromPlanes(), 0);

    const QImage shot = view.grabWindow();
    QVERIFY(!shot.isNull());
    const QString dir = qEnvironmentVariable("KELVO_SCREENS_DIR", QStringLiteral("screens"));
    QDir().mkpath(dir);
    shot.save(QStringLiteral("%1/media_video_colours_%2_%3_%4.png")
                  .arg(dir, shader_ ? "shader" : "software", bt709 ? "709" : "601",
                       full ? "full" : "limited"));
    // The centres of the quadrants, scaled into the view (640 x 480 for a 4:3 picture: no bars).
    const QRectF box = video->contentRect();
    const QPointF centres[4] = {{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}};
    for (int i = 0; i < 4; ++i) {
        const QPoint at((box.x() + centres[i].x() * box.width()) * shot.width() / view.width(),
                        (box.y() + centres[i].y() * box.height()) * shot.height() / view.height());
        const QColor got = shot.pixelColor(at);
        const QColor want = kColours[i];
        QVERIFY2(std::abs(got.red() - want.red()) <= tolerance &&
                     std::abs(got.green() - want.green()) <= tolerance &&
                     std::abs(got.blue() - want.blue()) <= tolerance,
                 qPrintable(QStringLiteral("quadrant %1: got %2, want %3")
                                .arg(i)
                                .arg(got.name(), want.name())));
    }
    QCoro::waitFor(renderer.dispose());
    WebRTC::resetForTesting();
}

int main(int argc, char** argv) {
    if (qEnvironmentVariable("KELVO_VIDEO_PATH") == QLatin1String("shader"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    else
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    TestVideoViewColours test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_video_view_colours.moc"
