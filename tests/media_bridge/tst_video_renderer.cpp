// The video renderer handle against a scripted native end and its texture event channel.
#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QtTest>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/rtc_video_renderer.h"
#include "app/media_bridge/web_rtc.h"
#include "tests/media_bridge/scripted_native.h"

using namespace kelvo;
using namespace kelvo::app;
using kelvo::test::failureOf;
using kelvo::test::ScriptedNative;
using kelvo::test::spinUntil;

namespace {

// Drives a video renderer from initialize() through stream changes and texture events to
// dispose(), against a native end that hands out texture 7. Size and rotation events come in on a
// channel named after that texture, so the tests that post them initialize first and wait for a
// listener. Notifications may arrive after the call that caused them, so tests spin until a count
// is reached and wait a little longer where no more may follow. refusalOf gives the text of an
// exception thrown directly, while failureOf is used for calls that are awaited.
QString refusalOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const KelvoException& e) {
        return e.text();
    }
    // Nothing was thrown. The empty text makes a comparison with an expected message fail, so a
    // refusal that doesn't happen is noticed.
    return {};
}

// Encodes a single-coloured image in memory, the buffer writing straight into out. Thumbnails need
// real PNG data, because the result is decoded again to measure its size.
QByteArray pngOf(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    image.save(&b, "PNG");
    return out;
}

}  // namespace

class TestVideoRenderer : public QObject {
    Q_OBJECT
private slots:
    void init();
    void concurrentInitializeCreatesOneTexture();
    void textureEventsUpdateTheValue();
    void aspectRatio_data();
    void aspectRatio();
    void srcObjectNoneResetsTheValue();
    void refusals();
    void disposeWithoutTexture();
    void disposeReleasesTheTexture_data();
    void disposeReleasesTheTexture();
    void thumbnailSizes_data();
    void thumbnailSizes();
    void textureAndStreamNotices();

private:
    std::unique_ptr<ScriptedNative> native_;
};

void TestVideoRenderer::init() {
    WebRTC::resetForTesting();
    native_ = std::make_unique<ScriptedNative>();
    WebRTC::setMessenger(native_->link.appEnd());
    // Default replies for each test. Tests that install another answer after initialize() can do
    // without the first branch, but thumbnailSizes replaces it earlier and has to repeat the
    // texture id.
    native_->answer = [](const MethodCall& c, MethodResult r) {
        if (c.method == "createVideoRenderer")
            r.success(QVariantMap{{"textureId", 7}});
        else
            r.success();
    };
}

void TestVideoRenderer::concurrentInitializeCreatesOneTexture() {
    RTCVideoRenderer renderer;
    auto first = renderer.initialize();
    auto second = renderer.initialize();
    // The second call is awaited first, so it has to finish without creating a texture itself.
    // Both calls must share one createVideoRenderer.
    QCoro::waitFor(std::move(second));
    QCoro::waitFor(std::move(first));
    QCOMPARE(native_->named("createVideoRenderer").size(), 1);
    QCOMPARE(renderer.textureId().value_or(-1), 7);
}

void TestVideoRenderer::textureEventsUpdateTheValue() {
    EventEmitter& texture = native_->emitter("VelmoWebRTC/Texture7");
    RTCVideoRenderer renderer;
    QCoro::waitFor(renderer.initialize());
    int notified = 0;
    connect(&renderer, &RTCVideoRenderer::changed, this, [&] { ++notified; });
    // The subscription may still be under way when initialize() is done, so the first event is
    // held back until somebody listens.
    QVERIFY(spinUntil([&] { return texture.hasListener(); }, 5000));
    texture.post(QVariantMap{
        {"event", "didTextureChangeVideoSize"}, {"id", 7}, {"width", 1280}, {"height", 720}});
    QVERIFY(spinUntil([&] { return notified == 1; }, 5000));
    QCOMPARE(renderer.videoWidth(), 1280);
    // Five events follow, some of them unusable. The width that is no number must not let its
    // height of 1 replace 720, the unknown event must change nothing, and the rotation event
    // without a rotation must leave 90 in place.
    texture.post(QVariantMap{{"event", "didTextureChangeRotation"}, {"id", 7}, {"rotation", 90}});
    texture.post(QVariantMap{{"event", "didFirstFrameRendered"}});
    texture.post(QVariantMap{
        {"event", "didTextureChangeVideoSize"}, {"id", 7}, {"width", "wide"}, {"height", 1}});
    texture.post(QVariantMap{{"event", "somethingElse"}});
    texture.post(QVariantMap{{"event", "didTextureChangeRotation"}, {"id", 7}});
    QVERIFY(spinUntil([&] { return notified == 4; }, 5000));
    // Reaching four is not enough, since a surplus notification could still be on its way. The
    // pause gives it time to arrive before the exact count is checked.
    QTest::qWait(50);
    QCOMPARE(notified, 4);
    QCOMPARE(renderer.value().rotation, 90);
    QCOMPARE(renderer.videoHeight(), 720);
    // At 90 degrees the sides change places, so the ratio is 720 / 1280 = 0.5625 and not 1280 /
    // 720.
    QCOMPARE(renderer.value().aspectRatio(), 0.5625);
}

void TestVideoRenderer::aspectRatio_data() {
    QTest::addColumn<double>("width");
    QTest::addColumn<double>("height");
    QTest::addColumn<int>("rotation");
    QTest::addColumn<double>("ratio");
    QTest::newRow("landscape") << 1280.0 << 720.0 << 0 << 1280.0 / 720.0;
    QTest::newRow("turned") << 1280.0 << 720.0 << 270 << 0.5625;
    // A side of 0 gives the neutral ratio 1.0, in the turned case as well as the upright one,
    // instead of 0 or a division by zero.
    QTest::newRow("no width") << 0.0 << 720.0 << 90 << 1.0;
    QTest::newRow("no height") << 640.0 << 0.0 << 0 << 1.0;
}

void TestVideoRenderer::aspectRatio() {
    QFETCH(double, width);
    QFETCH(double, height);
    QFETCH(int, rotation);
    QFETCH(double, ratio);
    QCOMPARE((RTCVideoValue{width, height, rotation}.aspectRatio()), ratio);
}

void TestVideoRenderer::srcObjectNoneResetsTheValue() {
    EventEmitter& texture = native_->emitter("VelmoWebRTC/Texture7");
    RTCVideoRenderer renderer;
    QCoro::waitFor(renderer.initialize());
    QVERIFY(spinUntil([&] { return texture.hasListener(); }, 5000));
    int notified = 0;
    connect(&renderer, &RTCVideoRenderer::changed, this, [&] { ++notified; });
    // Setting the stream, the size event and removing the stream bring one notification each.
    // Waiting for every one in turn ties the count to its cause.
    renderer.setSrcObject(std::make_shared<MediaStreamNative>("S1", "local"));
    QVERIFY(spinUntil([&] { return notified == 1; }, 5000));
    texture.post(QVariantMap{
        {"event", "didTextureChangeVideoSize"}, {"id", 7}, {"width", 640}, {"height", 480}});
    QVERIFY(spinUntil([&] { return notified == 2; }, 5000));
    // Passing null detaches the stream: the native side gets an empty streamId and ownerTag, and
    // the 640 by 480 value gives way to the empty one.
    renderer.setSrcObject(nullptr);
    QVERIFY(spinUntil([&] { return notified == 3; }, 5000));
    QCOMPARE(renderer.valuePtr(), RTCVideoValue::empty());
    // The empty value again is no change.
    renderer.setSrcObject(nullptr);
    // The repeated null is still sent, as the third call, though it must not notify. Waiting for
    // that call first makes sure the count is checked after it took effect.
    QVERIFY(
        spinUntil([&] { return native_->named("videoRendererSetSrcObject").size() == 3; }, 5000));
    QTest::qWait(50);
    QCOMPARE(notified, 3);
    const auto sets = native_->named("videoRendererSetSrcObject");
    QCOMPARE(sets[0].arguments.toMap(),
             (QVariantMap{{"textureId", 7LL}, {"streamId", "S1"}, {"ownerTag", "local"}}));
    QCOMPARE(sets[1].arguments.toMap(),
             (QVariantMap{{"textureId", 7LL}, {"streamId", ""}, {"ownerTag", ""}}));
}

void TestVideoRenderer::refusals() {
    RTCVideoRenderer renderer;
    QCOMPARE(refusalOf([&] { renderer.setSrcObject(nullptr); }),
             QString("Call initialize before setting the stream"));
    QCOMPARE(refusalOf([&] { renderer.setMuted(true); }),
             QString("Can't be muted: The MediaStream is null"));
    QCoro::waitFor(renderer.initialize());
    // R1 has no audio track either, but its PC-1 tag makes it remote, and that reason must come
    // first. Only the local S2 gets as far as the missing audio track.
    renderer.setSrcObject(std::make_shared<MediaStreamNative>("R1", "PC-1"));
    QCOMPARE(refusalOf([&] { renderer.setMuted(true); }),
             QString("You're trying to mute a remote track, this is not supported"));
    renderer.setSrcObject(std::make_shared<MediaStreamNative>("S2", "local"));
    QCOMPARE(refusalOf([&] { renderer.setMuted(true); }),
             QString("Can't be muted: The MediaStreamTrack(audio) is empty"));
    QCoro::waitFor(renderer.dispose());
    QVERIFY(renderer.disposed());
    // Being disposed takes precedence over the reasons seen above, so the text no longer speaks of
    // a missing initialize() or stream.
    QCOMPARE(refusalOf([&] { renderer.setSrcObject(nullptr); }),
             QString("Can't set srcObject: The RTCVideoRenderer is disposed"));
    QCOMPARE(refusalOf([&] { renderer.setMuted(false); }),
             QString("Can't be muted: The RTCVideoRenderer is disposed"));
}

void TestVideoRenderer::disposeWithoutTexture() {
    RTCVideoRenderer renderer;
    int notified = 0;
    connect(&renderer, &RTCVideoRenderer::changed, this, [&] { ++notified; });
    QCoro::waitFor(renderer.dispose());
    // Without initialize() there is no texture, and so nothing for the native side to release.
    QVERIFY(native_->named("videoRendererDispose").isEmpty());
    // The listener was dropped: a notification reaches nobody.
    Q_EMIT renderer.changed();
    QCOMPARE(notified, 0);
}

void TestVideoRenderer::disposeReleasesTheTexture_data() {
    QTest::addColumn<bool>("fails");
    QTest::newRow("released") << false;
    QTest::newRow("refused") << true;
}

void TestVideoRenderer::disposeReleasesTheTexture() {
    QFETCH(bool, fails);
    RTCVideoRenderer renderer;
    QCoro::waitFor(renderer.initialize());
    // Installed after initialize(), so the texture already exists and a refusal can only hit the
    // dispose call.
    native_->answer = [fails](const MethodCall& c, MethodResult r) {
        if (fails)
            r.error(c.method + "Failed", "render is nil");
        else
            r.success();
    };
    if (fails) {
        QCOMPARE(failureOf(renderer.dispose()),
                 QString("Failed to RTCVideoRenderer::dispose: render is nil"));
        // A refused release leaves the renderer undisposed and still holding id 7, so the texture
        // that exists natively is not forgotten.
        QVERIFY(!renderer.disposed());
        QCOMPARE(renderer.textureId().value_or(-1), 7);
    } else {
        QCoro::waitFor(renderer.dispose());
        QVERIFY(renderer.disposed());
        QVERIFY(!renderer.textureId());
    }
    QCOMPARE(native_->named("videoRendererDispose")[0].arguments.toMap(),
             (QVariantMap{{"textureId", 7LL}}));
}

// The longer side shrinks to 240 and the other follows in proportion: 720 * 240 / 1280 = 135. A
// frame of 200 by 100 already fits and is not enlarged.
void TestVideoRenderer::thumbnailSizes_data() {
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QSize>("thumbnail");
    QTest::newRow("landscape") << QSize(1280, 720) << QSize(240, 135);
    QTest::newRow("portrait") << QSize(720, 1280) << QSize(135, 240);
    QTest::newRow("small stays") << QSize(200, 100) << QSize(200, 100);
    QTest::newRow("square") << QSize(500, 500) << QSize(240, 240);
}

void TestVideoRenderer::thumbnailSizes() {
    QFETCH(QSize, frame);
    QFETCH(QSize, thumbnail);
    const QByteArray png = pngOf(frame.width(), frame.height());
    native_->answer = [&](const MethodCall& c, MethodResult r) {
        if (c.method == "createVideoRenderer") {
            r.success(QVariantMap{{"textureId", 7}});
            return;
        }
        if (c.method == "captureFrame") {
            QFile f(c.arguments.toMap().value("path").toString());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(png);
        }
        r.success();
    };
    RTCVideoRenderer renderer;
    // Before there is a texture or a stream, a thumbnail request yields an empty optional and
    // doesn't throw.
    QCOMPARE(QCoro::waitFor(renderer.captureThumbnailFrame()), std::optional<QByteArray>());
    QCoro::waitFor(renderer.initialize());
    auto stream = std::make_shared<MediaStreamNative>("S3", "local");
    // A track map with just id and kind is enough here, and false adds the track without a native
    // call.
    QCoro::waitFor(stream->addTrack(
        MediaStreamTrackNative::fromMap({{"id", "V1"}, {"kind", "video"}}, "local"), false));
    renderer.setSrcObject(stream);
    const auto bytes = QCoro::waitFor(renderer.captureThumbnailFrame());
    QVERIFY(bytes);
    QCOMPARE(QImage::fromData(*bytes, "PNG").size(), thumbnail);
}

void TestVideoRenderer::textureAndStreamNotices() {
    // Views follow the texture and the stream besides the value.
    RTCVideoRenderer renderer;
    QSignalSpy texture(&renderer, &RTCVideoRenderer::textureIdChanged);
    QSignalSpy stream(&renderer, &RTCVideoRenderer::srcObjectChanged);
    // The property shows -1 while there is no texture, both before initialize() and after
    // dispose(), where textureId() itself is empty.
    QCOMPARE(renderer.property("textureId").toLongLong(), -1LL);
    QCoro::waitFor(renderer.initialize());
    QCOMPARE(texture.size(), 1);
    QCOMPARE(renderer.property("textureId").toLongLong(), 7LL);
    auto shown = std::make_shared<MediaStreamNative>("S1", "local");
    renderer.setSrcObject(shown);
    renderer.setSrcObject(shown);  // the same stream again is no replacement
    QCOMPARE(stream.size(), 1);
    renderer.setSrcObject(nullptr);
    QCOMPARE(stream.size(), 2);
    QCoro::waitFor(renderer.dispose());
    // The two texture notices are the change to 7 and the change back to none.
    QCOMPARE(texture.size(), 2);
    QCOMPARE(renderer.property("textureId").toLongLong(), -1LL);
}

QTEST_GUILESS_MAIN(TestVideoRenderer)
#include "tst_video_renderer.moc"
