// The remote picture on screen: a host shares its X display to a viewer over a real webrtcbin
// pair (network namespace), the viewer's app-side renderer shows the received stream and an
// RTCVideoView bound to it in a QML scene drawn with the software scene graph, and the window's
// pixels show the host's colours.
#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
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
#include "tests/native/media_bridge/peer_pair.h"
#include "tests/support/network_namespace.h"
#include "tests/support/x_colour_painter.h"

using namespace kelvo;
using namespace kelvo::test;

// Paints the X display in two known colours, sends it from a host peer to a viewer peer, and
// checks the result at two levels. Both tests begin with share(), which paints, starts the
// capture, negotiates, and returns true only once the viewer has reported a track. One test then
// drives the viewer's bridge with raw method calls and reads its event channel. The other puts the
// app's renderer and a QML view on the same bridge and reads window pixels back. The painter is
// made once in initTestCase() and serves both.
class TestVideoView : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void rendererEventsAndLateListener();
    void remotePictureIsDrawnInTheScene();

private:
    bool share(PeerPair& p, const QColor& colour);
    QString remoteTrack(PeerPair& p) const;
    std::unique_ptr<XColourPainter> painter_;
};

void TestVideoView::initTestCase() {
    // A skip in initTestCase() makes Qt Test skip the test functions too, so neither of them runs
    // without a display or a namespace.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X display to share");
    if (currentNetworkNamespace().isEmpty())
        QSKIP("needs a network namespace (run as root)");
    // The QML scene imports Kelvo.Media, so the type has to be registered before a scene is
    // loaded.
    RTCVideoView::registerQmlType();
    painter_ = std::make_unique<XColourPainter>(qgetenv("DISPLAY"));
    QVERIFY(painter_->isOpen());
}

bool TestVideoView::share(PeerPair& p, const QColor& colour) {
    const QRect screen = native::mainMonitorArea(qgetenv("DISPLAY"));
    if (screen.isEmpty())
        return false;
    // The whole screen is filled first and the band second; the other way round the band would be
    // painted over.
    painter_->fill(screen, colour);
    // A band of another colour on the left third, so the picture is not uniform.
    painter_->fill(QRect(screen.x(), screen.y(), screen.width() / 3, screen.height()),
                   QColor(20, 40, 200));
    if (!p.create())
        return false;
    const QVariantMap stream =
        p.host.client
            ->call("getDisplayMedia", {{"constraints", QVariantMap{{"video", true}}}}, 15000)
            .value.toMap();
    // A missing key or list entry turns into an empty value at each step of this chain, so a
    // failed capture ends as an empty track id and is caught just below.
    const QString trackId =
        stream.value("videoTracks").toList().value(0).toMap().value("id").toString();
    if (trackId.isEmpty())
        return false;
    if (!PeerPair::ok(p.host.client->call(
            "addTrack",
            PeerPair::withPc(p.host, {{"trackId", trackId},
                                      {"streamIds", QVariantList{stream.value("streamId")}}}))))
        return false;
    // The order matters: each wait starts only if the step before it succeeded. A true result
    // therefore means that onTrack has at least one entry for the viewer.
    return p.negotiate() && p.bothConnected(20000) &&
           spinUntil([&] { return !p.viewer.events->named("onTrack").isEmpty(); }, 10000);
}

QString TestVideoView::remoteTrack(PeerPair& p) const {
    return p.viewer.events->named("onTrack")
        .first()
        .toMap()
        .value("track")
        .toMap()
        .value("id")
        .toString();
}

void TestVideoView::rendererEventsAndLateListener() {
    PeerPair p;
    QVERIFY(share(p, QColor(250, 250, 250)));
    BridgeClient& c = *p.viewer.client;
    const qint64 texture = c.value("createVideoRenderer").toMap().value("textureId").toLongLong();
    // A reply without a textureId converts to 0, so this also catches a failed creation.
    QVERIFY(texture > 0);
    // An id that is not the created one has to give exactly this error text; the real id follows
    // as the good case.
    QCOMPARE(c.call("videoRendererSetSrcObject", {{"textureId", texture + 1000},
                                                  {"streamId", p.viewer.pcId},
                                                  {"ownerTag", p.viewer.pcId}})
                 .code,
             QString("videoRendererSetSrcObject: render is nil"));
    QVERIFY(PeerPair::ok(c.call(
        "videoRendererSetSrcObject",
        {{"textureId", texture}, {"streamId", p.viewer.pcId}, {"ownerTag", p.viewer.pcId}})));
    // Nobody listens while the first frames arrive; the listener that comes later still hears
    // the size, the rotation and the first frame.
    QTest::qWait(1500);
    // The event channel's name ends in the texture id, so it can only be built after the renderer
    // has been created.
    auto* events = c.listen("VelmoWebRTC/Texture" + QString::number(texture));
    QVERIFY(spinUntil([&] { return events->has("didFirstFrameRendered"); }, 5000));
    const QVariantList sizes = events->named("didTextureChangeVideoSize");
    QVERIFY(!sizes.isEmpty());
    QVERIFY(sizes.first().toMap().value("width").toInt() > 0);
    QCOMPARE(sizes.first().toMap().value("id").toLongLong(), texture);
    QCOMPARE(events->named("didTextureChangeRotation").value(0).toMap().value("rotation").toInt(),
             0);
    // By now several frames may have arrived, yet the late listener must hear of the first one
    // exactly once.
    QCOMPARE(events->named("didFirstFrameRendered").size(), 1);

    // Detaching with empty ids succeeds and stops the frames.
    QVERIFY(PeerPair::ok(c.call("videoRendererSetSrcObject",
                                {{"textureId", texture}, {"streamId", ""}, {"ownerTag", ""}})));
    QVERIFY(PeerPair::ok(c.call("videoRendererDispose", {{"textureId", texture}})));
    // The second dispose of the same id must succeed as well, so callers may repeat it without
    // harm.
    QVERIFY(PeerPair::ok(c.call("videoRendererDispose", {{"textureId", texture}})));
}

void TestVideoView::remotePictureIsDrawnInTheScene() {
    PeerPair p;
    const QColor colour(230, 120, 20);
    QVERIFY(share(p, colour));
    // The app's side of the viewer's bridge: its renderer names the received stream by the
    // connection it came on.
    app::WebRTC::resetForTesting();
    // The app's calls now travel over the viewer's link, so this comes before the renderer is
    // initialised.
    app::WebRTC::setMessenger(p.viewer.link.appEnd());
    app::RTCVideoRenderer renderer;
    QCoro::waitFor(renderer.initialize());
    QVERIFY(renderer.textureId());
    renderer.setSrcObject(std::make_shared<app::MediaStreamNative>(p.viewer.pcId, p.viewer.pcId));

    // The view is declared after the renderer and so is destroyed before it; the scene holds only
    // a pointer to that local object.
    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(640, 400);
    // The root item declares renderer as a required property, so the value has to be given before
    // setSource() creates the item.
    view.setInitialProperties({{"renderer", QVariant::fromValue(&renderer)}});
    view.setSource(
        QUrl("data:text/plain,"
             "import QtQuick%0Aimport Kelvo.Media 1.0%0A"
             "Rectangle { color: 'black'; required property RTCVideoRenderer renderer%0A"
             "  RTCVideoView { id: video; objectName: 'video'; anchors.fill: parent;"
             " renderer: parent.renderer; filterQuality: RTCVideoView.Medium } }"));
    QCOMPARE(view.status(), QQuickView::Ready);
    view.show();
    auto* video = view.rootObject()->findChild<RTCVideoView*>("video");
    QVERIFY(video);
    // Both conditions are needed: drawn frames for the grab below, and a known width for the
    // aspect ratio that the box is compared with.
    QVERIFY(
        spinUntil([&] { return video->framesDrawn() > 3 && renderer.videoWidth() > 0; }, 10000));
    QVERIFY(video->frameSize().width() > 0);
    // The box follows the renderer's value, not the view's own guess.
    QCOMPARE(video->contentRect(),
             RTCVideoView::fittedBox(QSizeF(640, 400), renderer.value().aspectRatio()));
    const QImage shot = view.grabWindow();
    QVERIFY(!shot.isNull());
    const QString dir = qEnvironmentVariable("KELVO_SCREENS_DIR", QStringLiteral("screens"));
    QDir().mkpath(dir);
    QVERIFY(shot.save(dir + "/media_remote_video_view.png"));
    // "contain": the 16:9 picture is centred with black bands above and below.
    const int y = shot.height() / 2;
    // Encoding and colour conversion shift the values, so each channel may be off by up to 39. A
    // green of 120, for example, is accepted from 81 to 159.
    auto close = [](QRgb a, const QColor& b) {
        return std::abs(qRed(a) - b.red()) < 40 && std::abs(qGreen(a) - b.green()) < 40 &&
               std::abs(qBlue(a) - b.blue()) < 40;
    };
    // Three quarters across is x = 480 of 640, well to the right of the band, which ends at about
    // 213.
    QVERIFY2(close(shot.pixel(shot.width() * 3 / 4, y), colour),
             qPrintable(QColor(shot.pixel(shot.width() * 3 / 4, y)).name()));
    // One eighth across is x = 80, inside the band. Finding each colour on its own side also shows
    // that the picture is not mirrored.
    QVERIFY2(close(shot.pixel(shot.width() / 8, y), QColor(20, 40, 200)),
             qPrintable(QColor(shot.pixel(shot.width() / 8, y)).name()));
    // A 16:9 picture 640 wide is 360 high, which leaves bars of 20 in a window of 400, so row 2
    // lies in the upper bar.
    QVERIFY(close(shot.pixel(shot.width() / 2, 2), Qt::black));
    // The renderer is disposed while the view is still bound to it; the view must then report an
    // empty box instead of keeping the last one.
    QCoro::waitFor(renderer.dispose());
    QVERIFY(renderer.disposed());
    QVERIFY(video->contentRect().isEmpty());
    app::WebRTC::resetForTesting();
}

int main(int argc, char** argv) {
    return runInNetworkNamespace(argc, argv, [](int c, char** v) {
        // Qt picks the graphics API when a window's scene graph starts, so this must come before
        // the first window is shown.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        QGuiApplication app(c, v);
        TestVideoView test;
        return QTest::qExec(&test, c, v);
    });
}

#include "tst_video_view.moc"
