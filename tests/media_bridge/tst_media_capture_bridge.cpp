// Display capture, renderer and thumbnails through the proxies over the real bridge, on the
// suite's X display.
#include <QImage>
#include <QtTest>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/desktop_capturer_native.h"
#include "app/media_bridge/media_stream_native.h"
#include "app/media_bridge/rtc_video_renderer.h"
#include "app/media_bridge/web_rtc.h"
#include "native/media_bridge/media_bridge_plugin.h"
#include "tests/media_bridge/scripted_native.h"

using namespace kelvo;
using namespace kelvo::app;
using kelvo::test::failureOf;
using kelvo::test::spinUntil;

// Captures a screen through the app's proxies and the real plugin, then follows the picture to
// where it is shown: into a renderer with its still thumbnail, and into the thumbnails of the
// listed sources. Each test gets its own link and plugin, while the capturer and the WebRTC state
// are static and have to be reset between tests. Requests are awaited directly, but frame sizes
// and listed thumbnails arrive later as events, so the tests spin until they are there.
class TestMediaCaptureBridge : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void displayReachesTheRendererAndItsThumbnail();
    void unknownDisplayIsMapped();
    void listedScreensGetTheirThumbnails();

private:
    std::unique_ptr<MessengerLink> link_;
    std::unique_ptr<native::MediaBridgePlugin> plugin_;
};

// The capturer and WebRTC are reset before the new link is made, so neither carries state over
// from an earlier test.
void TestMediaCaptureBridge::init() {
    DesktopCapturerNative::resetForTesting();
    WebRTC::resetForTesting();
    link_ = std::make_unique<MessengerLink>();
    plugin_ = std::make_unique<native::MediaBridgePlugin>(link_->nativeEnd());
    WebRTC::setMessenger(link_->appEnd());
}

// Takes things down from the user inward: the capturer, then the plugin, then the link the plugin
// was built on.
void TestMediaCaptureBridge::cleanup() {
    DesktopCapturerNative::resetForTesting();
    plugin_.reset();
    link_.reset();
}

// Lists the screens, captures the first one by its id and shows it in a renderer.
void TestMediaCaptureBridge::displayReachesTheRendererAndItsThumbnail() {
    const auto sources =
        QCoro::waitFor(DesktopCapturerNative::instance().getSources({SourceType::Screen}));
    QVERIFY(!sources.isEmpty());
    // "exact" carries the id from the listing, which ties the capture to that source.
    const QVariantMap constraints{
        {"video", QVariantMap{{"deviceId", QVariantMap{{"exact", sources[0]->id()}}},
                              {"mandatory", QVariantMap{{"frameRate", 15.0}}}}},
        {"audio", false}};
    auto stream = QCoro::waitFor(navigator().mediaDevices().getDisplayMedia(constraints));
    QCOMPARE(stream->ownerTag(), QString("local"));
    QCOMPARE(stream->videoTracks().size(), 1);

    RTCVideoRenderer renderer;
    QCoro::waitFor(renderer.initialize());
    QVERIFY(renderer.textureId());
    renderer.setSrcObject(stream);
    // The renderer has no size until video has reached it, so a size above zero shows that the
    // stream arrived.
    QVERIFY(
        spinUntil([&] { return renderer.videoWidth() > 0 && renderer.videoHeight() > 0; }, 20000));
    const auto thumbnail = QCoro::waitFor(renderer.captureThumbnailFrame());
    QVERIFY(thumbnail);
    const QImage image = QImage::fromData(*thumbnail, "PNG");
    QVERIFY(!image.isNull());
    // The limit applies to the longer side. A 1920x1080 screen, for instance, would fit as
    // 240x135.
    QVERIFY(qMax(image.width(), image.height()) <= 240);
    // The stream is disposed while the renderer still has it as its source, so the renderer must
    // cope with losing it before its own disposal.
    QCoro::waitFor(stream->dispose());
    QCoro::waitFor(renderer.dispose());
    QVERIFY(renderer.disposed());
}

// The id belongs to no source, and the caller must get the native message with the name of the
// failed operation in front.
void TestMediaCaptureBridge::unknownDisplayIsMapped() {
    const QVariantMap constraints{
        {"video", QVariantMap{{"deviceId", QVariantMap{{"exact", "987654"}}}}}, {"audio", false}};
    QCOMPARE(failureOf(navigator().mediaDevices().getDisplayMedia(constraints)),
             QString("Unable to getDisplayMedia: No source found for id: 987654"));
}

void TestMediaCaptureBridge::listedScreensGetTheirThumbnails() {
    // The listing answers without pictures; they follow as events and land in the held objects.
    auto& capturer = DesktopCapturerNative::instance();
    int changes = 0;
    // Connected before the listing is requested, so no change can slip by between the answer and
    // the connection.
    connect(&capturer, &DesktopCapturerNative::thumbnailChanged, this, [&] { ++changes; });
    const auto sources =
        QCoro::waitFor(capturer.getSources({SourceType::Screen}, ThumbnailSize{320, 180}));
    QVERIFY(!sources.isEmpty());
    // A thumbnail may be unset or empty at first. The same source object is asked again each time,
    // because the picture is stored into it later.
    QVERIFY(spinUntil(
        [&] { return sources[0]->thumbnail() && !sources[0]->thumbnail()->isEmpty(); }, 10000));
    QVERIFY(changes >= 1);
    const QImage picture = QImage::fromData(*sources[0]->thumbnail(), "TIFF");
    // The picture must have exactly the size requested with the listing.
    QCOMPARE(picture.size(), QSize(320, 180));
}

QTEST_GUILESS_MAIN(TestMediaCaptureBridge)
#include "tst_media_capture_bridge.moc"
