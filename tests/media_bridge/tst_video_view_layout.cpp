// The video view driven by its renderer: the fitted box from the renderer's value (rotation
// included), nothing without a texture and a stream, the sampling of each filter quality and
// upright frames. The native end is scripted; frames are published into the process-wide texture
// registry as the native renderer does, and the scene is drawn with the software scene graph.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QtTest>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/rtc_video_renderer.h"
#include "app/media_bridge/rtc_video_view.h"
#include "app/media_bridge/web_rtc.h"
#include "tests/media_bridge/scripted_native.h"
#include "toolkit/texture_registry.h"

using namespace kelvo;
using namespace kelvo::app;
using kelvo::test::ScriptedNative;
using kelvo::test::spinUntil;

namespace {

// The black rectangle is what the pixel checks find wherever the video view draws nothing.
// `renderer` is a required property, so the scene cannot be created unless sceneFor hands one over
// as an initial property. The object name is what videoOf searches for.
const char* kScene =
    "import QtQuick\n"
    "import Kelvo.Media 1.0\n"
    "Rectangle {\n"
    "  color: 'black'\n"
    "  required property RTCVideoRenderer renderer\n"
    "  property int quality: RTCVideoView.Medium\n"
    "  RTCVideoView { objectName: 'video'; anchors.fill: parent; renderer: parent.renderer;\n"
    "                 filterQuality: parent.quality }\n"
    "}\n";

// Expected boxes in the tables are rounded, 533.33333 for 400 * 4 / 3 for instance, so each of the
// four numbers may differ by less than a hundredth of a pixel. An exact comparison would fail on
// the rounding alone.
bool fuzzyRect(const QRectF& a, const QRectF& b) {
    return std::abs(a.x() - b.x()) < 0.01 && std::abs(a.y() - b.y()) < 0.01 &&
           std::abs(a.width() - b.width()) < 0.01 && std::abs(a.height() - b.height()) < 0.01;
}

}  // namespace

// Each test runs against a texture and a scripted native end made anew by init, and creates its
// own renderer and scene. Results are read from contentRect and framesDrawn of the view, or from
// pixels of the grabbed window.
class TestVideoViewLayout : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void fittedBox_data();
    void fittedBox();
    void followsTheRendererValue_data();
    void followsTheRendererValue();
    void showsNothingWithoutTextureAndStream();
    void filterQuality_data();
    void filterQuality();
    void turnedFramesAreDrawnUpright();

private:
    // A view of `size` in a QML scene, bound to `renderer`.
    std::unique_ptr<QQuickView> sceneFor(RTCVideoRenderer* renderer, QSize size, int quality = 1);
    // Needs a scene that loaded, since a failed one has no root object to search. sceneFor returns
    // null in that case, which is why tests verify the view before they call this.
    static RTCVideoView* videoOf(QQuickView& view) {
        return view.rootObject()->findChild<RTCVideoView*>("video");
    }
    void postSize(double w, double h, int rotation);
    // The native side's part, played by the test: a texture that hands out what was put in.
    class TestTexture : public ExternalTexture {
    public:
        // Frame and flag change under one lock, so a reader on another thread cannot see the flag
        // of one frame with the picture of another.
        void put(const QImage& frame) {
            std::lock_guard lock(mutex);
            latest = frame;
            fresh = true;
        }
        // Hands out the latest picture on every call, but reports it as fresh once per put: after
        // one put, two calls give the same image with true and then false. The flag is cleared
        // even when the caller passes no pointer for it, and before the first put the image is
        // null.
        QImage copyPixelBuffer(bool* isFresh) override {
            std::lock_guard lock(mutex);
            if (isFresh)
                *isFresh = fresh;
            fresh = false;
            return latest;
        }
        std::mutex mutex;
        QImage latest;
        bool fresh = false;
    };
    // The frame is stored before it is announced, so whoever reacts to the announcement already
    // finds the new picture.
    void publish(const QImage& frame) {
        texture_object_->put(frame);
        TextureRegistry::instance().textureFrameAvailable(texture_);
    }
    // Shared with the registry, which is given the same object in init. The test keeps its own
    // reference to put frames into it.
    std::shared_ptr<TestTexture> texture_object_;

    std::unique_ptr<ScriptedNative> native_;
    // Id given by the registry in init, -1 before that. It is part of the answer to
    // createVideoRenderer, of the event channel's name and of the posted events, and the three
    // have to agree for an event to reach the renderer under test.
    qint64 texture_ = -1;
};

void TestVideoViewLayout::initTestCase() {
    // Once for the whole run and before any scene is loaded, as the import of Kelvo.Media in
    // kScene depends on it.
    RTCVideoView::registerQmlType();
}

void TestVideoViewLayout::init() {
    // WebRTC is reached through static calls, so what the previous test left there is dropped
    // before the new scripted end is connected.
    WebRTC::resetForTesting();
    texture_object_ = std::make_shared<TestTexture>();
    texture_ = TextureRegistry::instance().registerTexture(texture_object_);
    native_ = std::make_unique<ScriptedNative>();
    WebRTC::setMessenger(native_->link.appEnd());
    // Plays the native side: a renderer being created is told the id of the test's texture, and
    // any other method simply succeeds without a value. The id is read when the call arrives, so
    // it is the one registered for the current test.
    native_->answer = [this](const MethodCall& c, MethodResult r) {
        if (c.method == "createVideoRenderer")
            r.success(QVariantMap{{"textureId", texture_}});
        else
            r.success();
    };
}

void TestVideoViewLayout::cleanup() {
    // The scripted end goes before the texture, because its handler hands out the texture's id.
    native_.reset();
    TextureRegistry::instance().unregisterTexture(texture_);
}

std::unique_ptr<QQuickView> TestVideoViewLayout::sceneFor(RTCVideoRenderer* renderer, QSize size,
                                                          int quality) {
    auto view = std::make_unique<QQuickView>();
    // The root item follows the window's size, and the video fills the root. The window size is
    // therefore the box the video is fitted into, also after a later resize.
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->resize(size);
    // Has to come before setSource, which creates the root object and needs the required
    // `renderer` by then.
    view->setInitialProperties({{"renderer", QVariant::fromValue(renderer)}, {"quality", quality}});
    // Loads the scene from a data URL, without a file on disk. The text is percent-encoded because
    // quotes, spaces and line breaks cannot stand in a URL as they are.
    view->setSource(QUrl(QStringLiteral("data:text/plain,") + QUrl::toPercentEncoding(kScene)));
    // Any status but Ready directly after setSource counts as a failure, one that is still loading
    // included. The QML errors go to the log and the caller gets null.
    if (view->status() != QQuickView::Ready) {
        qWarning() << view->errors();
        return nullptr;
    }
    view->show();
    return view;
}

void TestVideoViewLayout::postSize(double w, double h, int rotation) {
    // Each texture has an event channel of its own, with the id at the end of the name: id 7 would
    // give "VelmoWebRTC/Texture7".
    EventEmitter& events = native_->emitter("VelmoWebRTC/Texture" + QString::number(texture_));
    // Waits until the renderer listens, so that the events have a receiver. A failure here records
    // the test as failed but returns from this helper alone, and the caller runs on.
    QVERIFY(spinUntil([&] { return events.hasListener(); }, 5000));
    // Size and rotation travel as two events, so for a moment the view may be laid out with the
    // new size and the old rotation. Callers wait for the final box and do not check right after
    // posting.
    events.post(QVariantMap{
        {"event", "didTextureChangeVideoSize"}, {"id", texture_}, {"width", w}, {"height", h}});
    events.post(QVariantMap{
        {"event", "didTextureChangeRotation"}, {"id", texture_}, {"rotation", rotation}});
}

void TestVideoViewLayout::fittedBox_data() {
    QTest::addColumn<QSizeF>("box");
    QTest::addColumn<double>("ratio");
    QTest::addColumn<QRectF>("fitted");
    // The width limits: 640 / (16 / 9) = 360 high, and the 40 left over are split into 20 above
    // and 20 below.
    QTest::newRow("wide video, wide box")
        << QSizeF(640, 400) << 16.0 / 9 << QRectF(0, 20, 640, 360);
    // The height limits: 400 * 0.5625 = 225 wide, leaving (640 - 225) / 2 = 207.5 on each side.
    QTest::newRow("tall video, wide box")
        << QSizeF(640, 400) << 0.5625 << QRectF(207.5, 0, 225, 400);
    // The width limits again: 300 / (16 / 9) = 168.75 high, placed at (600 - 168.75) / 2 =
    // 215.625.
    QTest::newRow("wide video, tall box")
        << QSizeF(300, 600) << 16.0 / 9 << QRectF(0, 215.625, 300, 168.75);
    QTest::newRow("square") << QSizeF(640, 400) << 1.0 << QRectF(120, 0, 400, 400);
    // A box without width gives the empty rectangle, with no offset from the height that is left.
    QTest::newRow("no box") << QSizeF(0, 400) << 1.0 << QRectF();
}

void TestVideoViewLayout::fittedBox() {
    QFETCH(QSizeF, box);
    QFETCH(double, ratio);
    QFETCH(QRectF, fitted);
    const QRectF got = RTCVideoView::fittedBox(box, ratio);
    QVERIFY2(
        fuzzyRect(got, fitted),
        qPrintable(
            QString("%1,%2 %3x%4").arg(got.x()).arg(got.y()).arg(got.width()).arg(got.height())));
}

void TestVideoViewLayout::followsTheRendererValue_data() {
    QTest::addColumn<QSize>("box");
    QTest::addColumn<double>("width");
    QTest::addColumn<double>("height");
    QTest::addColumn<int>("rotation");
    QTest::addColumn<QRectF>("content");
    QTest::newRow("landscape") << QSize(640, 400) << 1280.0 << 720.0 << 0
                               << QRectF(0, 20, 640, 360);
    // Turned by 90 the sides swap, so the ratio is 720 / 1280 = 0.5625 and the box is 400 * 0.5625
    // = 225 wide.
    QTest::newRow("turned 90") << QSize(640, 400) << 1280.0 << 720.0 << 90
                               << QRectF(207.5, 0, 225, 400);
    // The same swapped ratio in a tall box: 300 / 0.5625 = 533.33 high, at (600 - 533.33) / 2 =
    // 33.33.
    QTest::newRow("turned 270, tall box")
        << QSize(300, 600) << 1280.0 << 720.0 << 270 << QRectF(0, 33.33333, 300, 533.33333);
    // At 180 the sides stay as they are: 640 / 480 = 4 / 3, so 400 * 4 / 3 = 533.33 wide with
    // 53.33 on each side.
    QTest::newRow("upside down keeps the ratio")
        << QSize(640, 400) << 640.0 << 480.0 << 180 << QRectF(53.33333, 0, 533.33333, 400);
    // A zero width gives no usable ratio. The view falls back to 1, a 400 x 400 square with 120 on
    // each side.
    QTest::newRow("no width: square")
        << QSize(640, 400) << 0.0 << 720.0 << 0 << QRectF(120, 0, 400, 400);
}

void TestVideoViewLayout::followsTheRendererValue() {
    QFETCH(QSize, box);
    QFETCH(double, width);
    QFETCH(double, height);
    QFETCH(int, rotation);
    QFETCH(QRectF, content);
    RTCVideoRenderer renderer;
    QCoro::waitFor(renderer.initialize());
    auto view = sceneFor(&renderer, box);
    QVERIFY(view);
    RTCVideoView* video = videoOf(*view);
    QVERIFY(video);
    QCOMPARE(video->renderer(), &renderer);
    // A texture but no stream: nothing yet.
    QVERIFY(video->contentRect().isEmpty());
    renderer.setSrcObject(std::make_shared<MediaStreamNative>("S1", "local"));
    // Until a size is known the value is empty, whose ratio is 1.
    QVERIFY(spinUntil([&] { return !video->contentRect().isEmpty(); }, 5000));
    // For the 640 x 400 box this is the centred 400 x 400 square.
    QVERIFY(fuzzyRect(video->contentRect(), RTCVideoView::fittedBox(QSizeF(box), 1.0)));
    postSize(width, height, rotation);
    QVERIFY2(spinUntil([&] { return fuzzyRect(video->contentRect(), content); }, 5000),
             qPrintable(QString("%1,%2 %3x%4")
                            .arg(video->contentRect().x())
                            .arg(video->contentRect().y())
                            .arg(video->contentRect().width())
                            .arg(video->contentRect().height())));
    // A new box lays the same video out again.
    view->resize(box.transposed());
    // For the landscape row the box turns from 640 x 400 into 400 x 640, and the video becomes 400
    // x 225 at y 207.5. The ratio is taken from the renderer, so one expression serves every row.
    QVERIFY(spinUntil(
        [&] {
            return fuzzyRect(
                video->contentRect(),
                RTCVideoView::fittedBox(QSizeF(box.transposed()), renderer.value().aspectRatio()));
        },
        5000));
}

void TestVideoViewLayout::showsNothingWithoutTextureAndStream() {
    auto renderer = std::make_unique<RTCVideoRenderer>();
    // Here the scene is bound before the renderer is initialized, unlike in the other tests, so
    // the view also has to pick up a texture that arrives later.
    auto view = sceneFor(renderer.get(), QSize(320, 180));
    QVERIFY(view);
    RTCVideoView* video = videoOf(*view);
    QCoro::waitFor(renderer->initialize());
    renderer->setSrcObject(std::make_shared<MediaStreamNative>("S1", "local"));
    postSize(1280, 720, 0);
    // A small frame is enough: the box follows the posted 1280 x 720, which fills the 320 x 180
    // view exactly, and the frame is stretched over it.
    QImage frame(16, 9, QImage::Format_RGB32);
    frame.fill(QColor(240, 30, 30));
    publish(frame);
    QVERIFY(spinUntil([&] { return video->framesDrawn() > 0; }, 5000));
    QVERIFY(fuzzyRect(video->contentRect(), QRectF(0, 0, 320, 180)));
    QCOMPARE(QColor(view->grabWindow().pixel(160, 90)).red(), 240);

    // No stream: an empty box, however many frames the texture still holds.
    renderer->setSrcObject(nullptr);
    QVERIFY(spinUntil([&] { return video->contentRect().isEmpty(); }, 5000));
    publish(frame);
    // That nothing is drawn cannot be waited for, so the scene gets a moment in which a wrongly
    // drawn frame would show.
    QTest::qWait(50);
    QCOMPARE(view->grabWindow().pixel(160, 90), qRgb(0, 0, 0));

    // Shown again, then the renderer is disposed: the texture is let go.
    renderer->setSrcObject(std::make_shared<MediaStreamNative>("S2", "local"));
    QVERIFY(spinUntil([&] { return !video->contentRect().isEmpty(); }, 5000));
    QCoro::waitFor(renderer->dispose());
    // The box has to be empty as soon as dispose is done, while the pixels may take until the next
    // drawing to turn black.
    QVERIFY(video->contentRect().isEmpty());
    QVERIFY(spinUntil([&] { return view->grabWindow().pixel(160, 90) == qRgb(0, 0, 0); }, 5000));

    // A renderer that goes away leaves the view empty and without a renderer.
    auto second = std::make_unique<RTCVideoRenderer>();
    QCoro::waitFor(second->initialize());
    second->setSrcObject(std::make_shared<MediaStreamNative>("S3", "local"));
    video->setRenderer(second.get());
    QVERIFY(spinUntil([&] { return !video->contentRect().isEmpty(); }, 5000));
    // Four calls are expected by now: S1, the null stream, S2 and S3. Waiting for the last one
    // makes sure it has arrived before the renderer is destroyed.
    QVERIFY(
        spinUntil([&] { return native_->named("videoRendererSetSrcObject").size() == 4; }, 5000));
    second.reset();
    // Checked without spinning: the view has to let go of the renderer during its destruction, as
    // a later drawing would otherwise use a dangling pointer.
    QVERIFY(video->contentRect().isEmpty());
    QCOMPARE(video->renderer(), nullptr);
}

void TestVideoViewLayout::filterQuality_data() {
    QTest::addColumn<int>("quality");
    QTest::addColumn<bool>("blended");
    QTest::newRow("low: nearest texel") << int(RTCVideoView::FilterQuality::Low) << false;
    QTest::newRow("medium: linear") << int(RTCVideoView::FilterQuality::Medium) << true;
    QTest::newRow("high: linear") << int(RTCVideoView::FilterQuality::High) << true;
}

void TestVideoViewLayout::filterQuality() {
    QFETCH(int, quality);
    QFETCH(bool, blended);
    RTCVideoRenderer renderer;
    QCoro::waitFor(renderer.initialize());
    auto view = sceneFor(&renderer, QSize(200, 100), quality);
    QVERIFY(view);
    RTCVideoView* video = videoOf(*view);
    QCOMPARE(int(video->filterQuality()), quality);
    renderer.setSrcObject(std::make_shared<MediaStreamNative>("S1", "local"));
    // A 2 x 1 video has the ratio of the 200 x 100 view, so it fills the view and each texel
    // covers 100 pixels.
    postSize(2, 1, 0);
    QVERIFY(
        spinUntil([&] { return fuzzyRect(video->contentRect(), QRectF(0, 0, 200, 100)); }, 5000));
    // Two texels, black and white, stretched over 200 pixels: sampled linearly the pixels near
    // the middle are grey, sampled by the nearest texel they stay black or white.
    QImage frame(2, 1, QImage::Format_RGB32);
    frame.setPixel(0, 0, qRgb(0, 0, 0));
    frame.setPixel(1, 0, qRgb(255, 255, 255));
    publish(frame);
    QVERIFY(spinUntil([&] { return video->framesDrawn() > 0; }, 5000));
    const QImage shot = view->grabWindow();
    // Pixel 88 lies at 88.5 / 100 = 0.885 texels. Linear sampling between the texel centres at 0.5
    // and 1.5 gives about 0.385 * 255 = 98, while the nearest texel is still the black one.
    const int nearMiddle = qGray(shot.pixel(88, 50));
    // Both far samples lie outside the two texel centres, where linear sampling has nothing to
    // blend with, so they hold for every quality.
    const int farLeft = qGray(shot.pixel(2, 50));
    const int farRight = qGray(shot.pixel(197, 50));
    QVERIFY2(farLeft < 30 && farRight > 225,
             qPrintable(QString::number(farLeft) + " " + QString::number(farRight)));
    if (blended)
        QVERIFY2(nearMiddle > 40 && nearMiddle < 215, qPrintable(QString::number(nearMiddle)));
    else
        QVERIFY2(nearMiddle < 10, qPrintable(QString::number(nearMiddle)));
}

void TestVideoViewLayout::turnedFramesAreDrawnUpright() {
    // The native renderer publishes a turned video already upright (720 x 1280 for a 1280 x 720
    // frame turned by 90): the view draws it as it is, in the tall box of the turned ratio.
    RTCVideoRenderer renderer;
    QCoro::waitFor(renderer.initialize());
    auto view = sceneFor(&renderer, QSize(400, 400));
    QVERIFY(view);
    RTCVideoView* video = videoOf(*view);
    renderer.setSrcObject(std::make_shared<MediaStreamNative>("S1", "local"));
    postSize(1280, 720, 90);
    // The turned ratio 0.5625 gives 400 * 0.5625 = 225 wide, with (400 - 225) / 2 = 87.5 on each
    // side.
    QVERIFY(spinUntil([&] { return fuzzyRect(video->contentRect(), QRectF(87.5, 0, 225, 400)); },
                      5000));
    QImage upright(72, 128, QImage::Format_RGB32);
    upright.fill(QColor(220, 20, 20));
    // The lower half is blue, so a frame drawn upside down or turned once more would miss the
    // colours sampled below.
    for (int y = 64; y < 128; ++y)
        for (int x = 0; x < 72; ++x)
            upright.setPixel(x, y, qRgb(20, 20, 220));
    publish(upright);
    QVERIFY(spinUntil([&] { return video->framesDrawn() > 0; }, 5000));
    // The size is that of the published frame: the view must not swap the sides again because of
    // the rotation.
    QCOMPARE(video->frameSize(), QSize(72, 128));
    const QImage shot = view->grabWindow();
    QCOMPARE(QColor(shot.pixel(200, 50)).red(), 220);    // top half red
    QCOMPARE(QColor(shot.pixel(200, 350)).blue(), 220);  // bottom half blue
    QCOMPARE(shot.pixel(40, 200), qRgb(0, 0, 0));        // bars left and right
    QCOMPARE(shot.pixel(360, 200), qRgb(0, 0, 0));
}

int main(int argc, char** argv) {
    // The graphics API has to be chosen before the first Quick window exists, which is why this
    // test has a main of its own.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    TestVideoViewLayout test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_video_view_layout.moc"
