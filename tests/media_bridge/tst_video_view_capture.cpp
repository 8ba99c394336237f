// A captured display on screen: the real bridge captures the suite's X display, the app's
// renderer shows the track and an RTCVideoView bound to it in a QML scene (software scene graph)
// fits the picture into boxes of other proportions, with black bars around it.
#include <QDir>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QtTest>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/media_stream_native.h"
#include "app/media_bridge/rtc_video_renderer.h"
#include "app/media_bridge/rtc_video_view.h"
#include "app/media_bridge/web_rtc.h"
#include "native/media_bridge/capture/x_displays.h"
#include "native/media_bridge/media_bridge_plugin.h"
#include "tests/media_bridge/scripted_native.h"
#include "tests/support/x_colour_painter.h"

using namespace kelvo;
using namespace kelvo::app;
using kelvo::test::spinUntil;
using kelvo::test::XColourPainter;

namespace {

// Captures a display painted in two known colours and measures where its picture lands in views of
// other shapes. The display is painted once for the whole run, while init() and cleanup() give
// each data row a new link and plugin. The test sends the captured stream through a renderer into
// a QML view, waits for the real size and colours, and then reads one grabbed image. Sample points
// prove the orientation, and scans from the image edges measure the bars against the box from
// fittedBox().
const QColor kMain(230, 120, 20);
const QColor kBand(20, 40, 200);

bool close(QRgb a, const QColor& b) {
    return std::abs(qRed(a) - b.red()) < 40 && std::abs(qGreen(a) - b.green()) < 40 &&
           std::abs(qBlue(a) - b.blue()) < 40;
}

// Stricter than close(), because the edge scans stop at the first pixel that fails it. Both
// painted colours fail: the band has a blue of 200 and the main colour a red of 230.
bool black(QRgb a) {
    return qRed(a) < 8 && qGreen(a) < 8 && qBlue(a) < 8;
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

class TestVideoViewCapture : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void capturedDisplayIsFittedWithBars_data();
    void capturedDisplayIsFittedWithBars();

private:
    std::unique_ptr<XColourPainter> painter_;
    // The captured area, painted once; its size is also the frame size that the test waits for.
    QRect screen_;
    std::unique_ptr<MessengerLink> link_;
    // Built on the native end of link_, so it has to go before the link does.
    std::unique_ptr<native::MediaBridgePlugin> plugin_;
};

void TestVideoViewCapture::initTestCase() {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X display to capture");
    RTCVideoView::registerQmlType();
    painter_ = std::make_unique<XColourPainter>(qgetenv("DISPLAY"));
    QVERIFY(painter_->isOpen());
    screen_ = native::mainMonitorArea(qgetenv("DISPLAY"));
    QVERIFY(!screen_.isEmpty());
    QVERIFY(painter_->fill(screen_, kMain));
    // The left third in another colour, so the picture's left and right can be told apart.
    QVERIFY(painter_->fill(QRect(screen_.x(), screen_.y(), screen_.width() / 3, screen_.height()),
                           kBand));
}

// Qt Test calls this before each data row, so the tall and the wide box do not share a bridge.
void TestVideoViewCapture::init() {
    WebRTC::resetForTesting();
    link_ = std::make_unique<MessengerLink>();
    plugin_ = std::make_unique<native::MediaBridgePlugin>(link_->nativeEnd());
    WebRTC::setMessenger(link_->appEnd());
}

void TestVideoViewCapture::cleanup() {
    // The plugin is destroyed before the link whose native end it was given.
    plugin_.reset();
    link_.reset();
    WebRTC::resetForTesting();
}

void TestVideoViewCapture::capturedDisplayIsFittedWithBars_data() {
    QTest::addColumn<QSize>("box");
    QTest::addColumn<QString>("screenshot");
    QTest::newRow("tall box: bars above and below")
        << QSize(300, 600) << QString("media_local_display_view_tall.png");
    QTest::newRow("wide box: bars left and right")
        << QSize(900, 300) << QString("media_local_display_view_wide.png");
}

void TestVideoViewCapture::capturedDisplayIsFittedWithBars() {
    QFETCH(QSize, box);
    QFETCH(QString, screenshot);
    auto stream = QCoro::waitFor(navigator().mediaDevices().getDisplayMedia({{"video", true}}));
    QCOMPARE(stream->ownerTag(), QString("local"));
    QCOMPARE(stream->videoTracks().size(), 1);
    RTCVideoRenderer renderer;
    QCoro::waitFor(renderer.initialize());
    renderer.setSrcObject(stream);

    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(box);
    view.setInitialProperties({{"renderer", QVariant::fromValue(&renderer)}});
    // The scene text holds line breaks, spaces and quotes, so it is percent-encoded to fit into a
    // URL.
    view.setSource(QUrl(QStringLiteral("data:text/plain,") + QUrl::toPercentEncoding(kScene)));
    QCOMPARE(view.status(), QQuickView::Ready);
    view.show();
    auto* video = view.rootObject()->findChild<RTCVideoView*>("video");
    QVERIFY(video);
    QVERIFY(spinUntil(
        [&] {
            // Waiting for the exact screen size matters, as the expected box below is worked out
            // from the screen and not from the renderer.
            return renderer.videoWidth() == screen_.width() &&
                   renderer.videoHeight() == screen_.height() && video->framesDrawn() > 3;
        },
        20000));
    // With a 1920 x 1080 display, the 300 x 600 box gives a picture of 300 x 168.75 starting at y
    // = 215.625, and the 900 x 300 box one about 533.3 wide starting near x = 183.3.
    const QRectF content =
        RTCVideoView::fittedBox(QSizeF(box), double(screen_.width()) / screen_.height());
    QCOMPARE(video->contentRect(), content);

    QImage shot;
    // Frames keep coming; the first ones may predate the painted colours.
    QVERIFY(spinUntil(
        [&] {
            // The grab is kept outside the lambda, so the image that passed the colour check is
            // the one saved and measured below.
            shot = view.grabWindow();
            return close(
                shot.pixel(int(content.x() + content.width() * 3 / 4), int(content.center().y())),
                kMain);
        },
        10000));
    const QString dir = qEnvironmentVariable("KELVO_SCREENS_DIR", QStringLiteral("screens"));
    QDir().mkpath(dir);
    QVERIFY(shot.save(dir + "/" + screenshot));

    // The picture: the band on its left, the main colour on its right, not mirrored.
    const int midY = int(content.center().y());
    // One sixth across is the middle of the band, which covers the left third of the picture.
    QVERIFY2(close(shot.pixel(int(content.x() + content.width() / 6), midY), kBand),
             qPrintable(QColor(shot.pixel(int(content.x() + content.width() / 6), midY)).name()));
    // The bars: black on both sides of the picture, of the same size.
    const bool tall = box.height() > content.height() + 1;
    // Despite its name this is three quarters across, so the vertical scans meet the main colour
    // and stay clear of the band.
    const int midX = int(content.x() + content.width() * 3 / 4);
    if (tall) {
        QVERIFY(black(shot.pixel(midX, int(content.y() / 2))));
        // QRectF::bottom() is y plus height, so this is the middle of the lower bar: 384.375 +
        // 215.625 / 2, about row 492 in the example above.
        QVERIFY(
            black(shot.pixel(midX, int(content.bottom() + (box.height() - content.bottom()) / 2))));
        int top = 0;
        // The bound keeps pixel() inside the image even if the whole column is black. The loop
        // ends with top equal to the number of black rows.
        while (top < shot.height() && black(shot.pixel(midX, top)))
            ++top;
        // This scan ends on the last row of the picture, so the bar below it is height - 1 -
        // bottom rows high.
        int bottom = shot.height() - 1;
        while (bottom > 0 && black(shot.pixel(midX, bottom)))
            --bottom;
        QVERIFY2(
            std::abs(top - (shot.height() - 1 - bottom)) <= 2,
            qPrintable(
                QString("top bar %1, bottom bar %2").arg(top).arg(shot.height() - 1 - bottom)));
        // Equal bars alone would also fit a picture of the wrong size, so the edge is compared
        // with the computed box too; 2 pixels allow for rounding and smoothing.
        QVERIFY(std::abs(top - content.y()) <= 2);
    } else {
        QVERIFY(black(shot.pixel(int(content.x() / 2), midY)));
        QVERIFY(
            black(shot.pixel(int(content.right() + (box.width() - content.right()) / 2), midY)));
        // The same measurement along the middle row, where the left scan ends at the band and the
        // right scan at the main colour.
        int left = 0;
        while (left < shot.width() && black(shot.pixel(left, midY)))
            ++left;
        int right = shot.width() - 1;
        while (right > 0 && black(shot.pixel(right, midY)))
            --right;
        QVERIFY2(std::abs(left - (shot.width() - 1 - right)) <= 2,
                 qPrintable(
                     QString("left bar %1, right bar %2").arg(left).arg(shot.width() - 1 - right)));
        QVERIFY(std::abs(left - content.x()) <= 2);
    }

    // Both disposals are awaited here, while the link and plugin still exist; cleanup() removes
    // those afterwards.
    QCoro::waitFor(renderer.dispose());
    QCoro::waitFor(stream->dispose());
}

int main(int argc, char** argv) {
    // Set before any window exists, as in the peer test. There is no peer connection here, so the
    // run needs no network namespace.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    TestVideoViewCapture test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_video_view_capture.moc"
