// The platform-view renderer: its factory and controllers, the events on
// "VelmoWebRTC/PlatformViewId" + id, the aspect-fill drawing, and the two channel methods (with a
// real display track when an X display is there).
#include <gst/gst.h>

#include <QGuiApplication>
#include <QImage>
#include <QtTest>

#include "native/media_bridge/gst_runtime.h"
#include "native/media_bridge/media_bridge_plugin.h"
#include "native/media_bridge/output/platform_view.h"
#include "tests/support/bridge_client.h"

using namespace kelvo;
using namespace kelvo::test;
using native::VideoFrame;

namespace {

// A BGRx frame whose left half is `left` and right half `right` (or a single colour).
VideoFrame makeFrame(int width, int height, int rotation = 0, QColor left = Qt::red,
                     QColor right = Qt::red) {
    // Only format and size go into the caps, and they must agree with the buffer below, because
    // the reader of the sample learns the layout from them.
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width",
                                        G_TYPE_INT, width, "height", G_TYPE_INT, height, nullptr);
    // Rows are packed with no padding, four bytes a pixel, which is the default BGRx stride:
    // 640x360 needs 921600 bytes. The cast comes first so that the whole product is computed as
    // gsize, not int.
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, gsize(width) * height * 4, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Integer division puts the spare column of an odd width in the right half: at width
            // 5, columns 0 and 1 are left and 2 to 4 are right.
            const QColor c = x < width / 2 ? left : right;
            guint8* p = map.data + (gsize(y) * width + x) * 4;
            // BGRx stores blue first in memory. The fourth byte carries no alpha and is filled
            // only so that every byte is defined.
            p[0] = guint8(c.blue());
            p[1] = guint8(c.green());
            p[2] = guint8(c.red());
            p[3] = 0xff;
        }
    gst_buffer_unmap(buffer, &map);
    GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
    // The sample holds its own references to the buffer and the caps, so the local ones are
    // dropped here. The sample goes the same way once the frame is built, so the frame must keep
    // what it needs by itself.
    gst_buffer_unref(buffer);
    gst_caps_unref(caps);
    VideoFrame frame = VideoFrame::fromSample(sample);
    gst_sample_unref(sample);
    // Rotation is metadata set beside the picture: the pixels are not turned, and width and height
    // stay as passed in.
    frame.rotation = rotation;
    return frame;
}

native::TrackPtr makeTrack(const QString& id) {
    return std::make_shared<native::MediaTrack>(id, QStringLiteral("video"), false);
}

// Flattens an event map into one line so that whole sequences compare as string lists and a
// failure prints readably. A size event of 640 by 360 for view 5 becomes "size 640x360 id 5".
// Other events give just their name, so the id of didFirstFrameRendered is not compared.
QString describe(const QVariantMap& e) {
    const QString name = e.value("event").toString();
    if (name == "didPlatformViewChangeVideoSize")
        return QStringLiteral("size %1x%2 id %3")
            .arg(e.value("width").toInt())
            .arg(e.value("height").toInt())
            .arg(e.value("id").toLongLong());
    if (name == "didPlatformViewChangeRotation")
        return QStringLiteral("rotation %1 id %2")
            .arg(e.value("rotation").toInt())
            .arg(e.value("id").toLongLong());
    return name;
}

// Keeps the order of arrival, which the tests compare along with the content.
QStringList described(const QVariantList& events) {
    QStringList out;
    for (const QVariant& e : events)
        out.append(describe(e.toMap()));
    return out;
}

// One frame to deliver, with the rotation in degrees. A width or height of zero or less asks
// eventsFollowTheFrames for an empty frame.
struct FrameSpec {
    int width;
    int height;
    int rotation;
};

}  // namespace

// QtTest keeps data columns in a QVariant-like store, so the list type must be known to the
// meta-type system. The macro specialises a Qt template and therefore has to stand outside the
// anonymous namespace.
Q_DECLARE_METATYPE(QList<FrameSpec>)

class TestPlatformView : public QObject {
    Q_OBJECT
private slots:
    // Runs once before all tests, since makeFrame calls GStreamer directly and the library has to
    // be initialised first.
    void initTestCase() { native::ensureGstreamer(); }
    void init();
    void cleanup();
    void factoryIsRegisteredUnderItsViewType();
    void eventsFollowTheFrames_data();
    void eventsFollowTheFrames();
    void firstFrameWithoutListenerIsNeverAnnounced();
    void aNewTrackStartsOver();
    void pictureFillsTheViewAndIsCropped_data();
    void pictureFillsTheViewAndIsCropped();
    void unknownViewsAnswerAsTheTableSays_data();
    void unknownViewsAnswerAsTheTableSays();
    void displayTrackReachesTheViewThroughTheChannel();

private:
    // Looks the factory up in the current plugin on each call, because init() builds a new plugin
    // for each test. The result is a plain pointer that must not be kept past cleanup().
    native::VideoPlatformViewFactory* factory() const {
        return plugin_->platformViewFactory(QString::fromLatin1(native::kPlatformViewType));
    }
    // The plugin and the client each work on one end of this link, so it is declared first:
    // members are destroyed in reverse order and the link goes last.
    std::unique_ptr<MessengerLink> link_;
    std::unique_ptr<native::MediaBridgePlugin> plugin_;
    std::unique_ptr<BridgeClient> client_;
};

// QtTest runs this before each test function and again before each data row. Every row thus starts
// with no views, which lets all rows of eventsFollowTheFrames use view id 5.
void TestPlatformView::init() {
    link_ = std::make_unique<MessengerLink>();
    plugin_ = std::make_unique<native::MediaBridgePlugin>(link_->nativeEnd());
    client_ = std::make_unique<BridgeClient>(link_->appEnd());
}

// Takes things down in the reverse order of init(), so neither end of the link is still in use
// when the link is destroyed.
void TestPlatformView::cleanup() {
    client_.reset();
    plugin_.reset();
    link_.reset();
}

void TestPlatformView::factoryIsRegisteredUnderItsViewType() {
    QVERIFY(factory());
    // A view type nobody registered gives null, so the check above does prove that this name was
    // registered.
    QVERIFY(!plugin_->platformViewFactory("rtc_video_texture_view"));
    native::VideoPlatformView* view = factory()->createWithViewIdentifier(11, QVariantMap{});
    QVERIFY(view);
    QVERIFY(!view->isOpaque());
    // Creating the view also creates its controller, and both are reached by the same id.
    QCOMPARE(factory()->controller(11)->view(), view);
    QCOMPARE(factory()->controller(11)->eventChannelName(),
             QString("VelmoWebRTC/PlatformViewId11"));
    // Before any frame the rotation is -1, which no real frame uses here. A first frame with
    // rotation 0 therefore still counts as a change and is announced.
    QCOMPARE(factory()->controller(11)->rotation(), -1);
    QCOMPARE(factory()->controller(11)->renderSize(), QSize(0, 0));
    // Creation arguments travel in the standard codec.
    const auto codec = native::VideoPlatformViewFactory::createArgsCodec();
    // Compared as a 64-bit value, so the test does not depend on which integer width the codec
    // returns.
    QCOMPARE(codec.decode(codec.encode(QVariantMap{{"a", 1}})).toMap().value("a").toLongLong(), 1);
}

void TestPlatformView::eventsFollowTheFrames_data() {
    QTest::addColumn<QList<FrameSpec>>("frames");
    QTest::addColumn<QStringList>("expected");
    // The fixed opening sequence: size, then rotation, then the first-frame event. The rows below
    // append only what a later frame adds to it.
    const QStringList first{"size 640x360 id 5", "rotation 0 id 5", "didFirstFrameRendered"};
    QTest::newRow("first frame") << QList<FrameSpec>{{640, 360, 0}} << first;
    QTest::newRow("same frame again")
        << QList<FrameSpec>{{640, 360, 0}, {640, 360, 0}, {640, 360, 0}} << first;
    // Only the property that changed is announced: the rotation is still 0, so no second rotation
    // event follows.
    QTest::newRow("size change") << QList<FrameSpec>{{640, 360, 0}, {320, 180, 0}}
                                 << first + QStringList{"size 320x180 id 5"};
    QTest::newRow("rotation change") << QList<FrameSpec>{{640, 360, 0}, {640, 360, 90}}
                                     << first + QStringList{"rotation 90 id 5"};
    // The size is the one stored in the frame. A rotation of 270 does not swap it, so 360x640 is
    // reported as it is.
    QTest::newRow("rotated first frame")
        << QList<FrameSpec>{{360, 640, 270}}
        << QStringList{"size 360x640 id 5", "rotation 270 id 5", "didFirstFrameRendered"};
    // An empty frame must neither report a size such as 0x360 nor use up the first-frame event.
    // The list ends with a real frame because the test compares the final render size with the
    // last entry.
    QTest::newRow("empty frames are ignored")
        << QList<FrameSpec>{{0, 360, 0}, {640, 0, 0}, {640, 360, 0}} << first;
}

void TestPlatformView::eventsFollowTheFrames() {
    QFETCH(QList<FrameSpec>, frames);
    QFETCH(QStringList, expected);
    factory()->createWithViewIdentifier(5, {});
    native::VideoPlatformViewController* controller = factory()->controller(5);
    BridgeClient::Recorder* events = client_->listen("VelmoWebRTC/PlatformViewId5");
    QTest::qWait(50);  // the listen reaches the native end
    native::TrackPtr track = makeTrack("t5");
    controller->setVideoTrack(track);
    for (const FrameSpec& f : frames) {
        if (f.width > 0 && f.height > 0) {
            track->frames()->deliver(makeFrame(f.width, f.height, f.rotation));
        } else {
            // Starts from a valid 8x8 frame and overwrites only its size fields, so the frame is
            // empty by its numbers while its sample stays well formed.
            VideoFrame empty = makeFrame(8, 8);
            empty.width = f.width;
            empty.height = f.height;
            track->frames()->deliver(empty);
        }
    }
    // Waits for the expected number of events, then a little longer, so that a surplus event has
    // time to arrive and make the comparison fail.
    QVERIFY(spinUntil([&] { return events->events.size() >= expected.size(); }, 5000));
    QTest::qWait(100);
    QCOMPARE(described(events->events), expected);
    QVERIFY(controller->isFirstFrameRendered());
    QCOMPARE(controller->renderSize(), QSize(frames.last().width, frames.last().height));
    QVERIFY(controller->view()->hasFrame());
}

void TestPlatformView::firstFrameWithoutListenerIsNeverAnnounced() {
    factory()->createWithViewIdentifier(8, {});
    native::VideoPlatformViewController* controller = factory()->controller(8);
    native::TrackPtr track = makeTrack("t8");
    controller->setVideoTrack(track);
    track->frames()->deliver(makeFrame(640, 360));
    // Checked straight after the delivery without turning the event loop: the controller's state
    // is updated inside deliver(), whether or not anyone listens to the channel.
    QVERIFY(controller->isFirstFrameRendered());

    BridgeClient::Recorder* events = client_->listen("VelmoWebRTC/PlatformViewId8");
    QTest::qWait(50);
    track->frames()->deliver(makeFrame(640, 360));  // nothing new to tell
    // Gives exactly one event. The rotation is still 0 and the first frame has already been
    // counted, so only the size differs from what the controller remembers.
    track->frames()->deliver(makeFrame(1280, 720));
    // Events arrive in order: had anything been kept for the late listener, it would come first.
    QVERIFY(spinUntil([&] { return !events->events.isEmpty(); }, 5000));
    QTest::qWait(100);
    QCOMPARE(described(events->events), QStringList{"size 1280x720 id 8"});
}

void TestPlatformView::aNewTrackStartsOver() {
    factory()->createWithViewIdentifier(9, {});
    native::VideoPlatformViewController* controller = factory()->controller(9);
    native::TrackPtr first = makeTrack("a");
    native::TrackPtr second = makeTrack("b");
    controller->setVideoTrack(first);
    first->frames()->deliver(makeFrame(320, 180, 90));
    QCOMPARE(controller->renderSize(), QSize(320, 180));
    QCOMPARE(controller->rotation(), 90);

    controller->setVideoTrack(first);  // the same track changes nothing
    QVERIFY(controller->isFirstFrameRendered());

    // Listening starts only now, so the events of the first track's frame are not in the recorded
    // list.
    BridgeClient::Recorder* events = client_->listen("VelmoWebRTC/PlatformViewId9");
    QTest::qWait(50);
    controller->setVideoTrack(second);
    // Another track clears the first-frame flag, size and rotation at once, before it delivers
    // anything. Without that reset the next frame, again 320x180 at 90 degrees, would look
    // unchanged and nothing would be announced.
    QVERIFY(!controller->isFirstFrameRendered());
    QCOMPARE(controller->renderSize(), QSize(0, 0));
    QCOMPARE(controller->rotation(), -1);
    // If the controller were still attached to the old track, "size 64x64 id 9" would head the
    // list and the comparison below would fail.
    first->frames()->deliver(makeFrame(64, 64));  // the old track no longer reaches the view
    second->frames()->deliver(makeFrame(320, 180, 90));
    QVERIFY(spinUntil([&] { return events->events.size() >= 3; }, 5000));
    QTest::qWait(100);
    QCOMPARE(described(events->events),
             (QStringList{"size 320x180 id 9", "rotation 90 id 9", "didFirstFrameRendered"}));

    // A null track detaches the view and clears the render size, and a later frame on the former
    // track does not bring the size back.
    controller->setVideoTrack(nullptr);
    QVERIFY(!controller->videoTrack());
    second->frames()->deliver(makeFrame(100, 100));
    QCOMPARE(controller->renderSize(), QSize(0, 0));
}

// The scale is the larger of the two ratios, so one side fits and the other overflows. For 400x100
// in a 100x100 view it is max(0.25, 1) = 1: columns 150 to 249 stay visible and the colour
// boundary at 200 lands on view column 50.
void TestPlatformView::pictureFillsTheViewAndIsCropped_data() {
    QTest::addColumn<QSize>("frameSize");
    QTest::addColumn<QSize>("viewSize");
    // Left half red, right half blue: the centre crop keeps the boundary in the middle.
    QTest::newRow("wide picture, square view") << QSize(400, 100) << QSize(100, 100);
    // Here the width decides: max(1.5, 0.5) = 1.5 gives 300x300, of which 100 rows are cut above
    // and 100 below.
    QTest::newRow("square picture, wide view") << QSize(200, 200) << QSize(300, 100);
    QTest::newRow("same aspect") << QSize(320, 180) << QSize(160, 90);
}

void TestPlatformView::pictureFillsTheViewAndIsCropped() {
    QFETCH(QSize, frameSize);
    QFETCH(QSize, viewSize);
    // The view is built without factory, controller or channel, so this test covers the drawing
    // alone.
    native::VideoPlatformView view(QRect(QPoint(0, 0), viewSize));
    // A pixel value of 0 is fully transparent, which fits a view that reports itself as not
    // opaque.
    QVERIFY(view.snapshot().pixel(viewSize.width() / 2, viewSize.height() / 2) ==
            0);  // nothing yet
    view.renderFrame(makeFrame(frameSize.width(), frameSize.height(), 0, Qt::red, Qt::blue));
    const QImage shot = view.snapshot();
    QCOMPARE(shot.size(), viewSize);
    const int w = viewSize.width();
    const int h = viewSize.height();
    // Every corner is covered: the picture fills the view.
    for (const QPoint p : {QPoint(0, 0), QPoint(w - 1, 0), QPoint(0, h - 1), QPoint(w - 1, h - 1)})
        QCOMPARE(qAlpha(shot.pixel(p)), 255);
    QCOMPARE(QColor(shot.pixel(2, h / 2)), QColor(Qt::red));
    // Tells a centred crop from a left-aligned one: the first 100 columns of the 400 wide picture
    // are all red, so this pixel would then not be blue.
    QCOMPARE(QColor(shot.pixel(w - 3, h / 2)), QColor(Qt::blue));
    // The boundary stays in the middle: the crop is centred.
    QCOMPARE(QColor(shot.pixel(w / 2 - 3, h / 2)), QColor(Qt::red));
    // Both samples sit three pixels from the boundary, leaving room for columns where scaling may
    // blend red into blue.
    QCOMPARE(QColor(shot.pixel(w / 2 + 3, h / 2)), QColor(Qt::blue));
}

// Setting a source needs a known view and answers with an error otherwise, while disposing is a
// harmless no-op for a view that is not there.
void TestPlatformView::unknownViewsAnswerAsTheTableSays_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariantMap>("args");
    QTest::addColumn<bool>("fails");
    QTest::newRow("set source of an unknown view")
        << "videoPlatformViewRendererSetSrcObject"
        << QVariantMap{{"viewId", 404}, {"streamId", "s"}, {"ownerTag", "local"}, {"trackId", "t"}}
        << true;
    // A missing view id gives the same error as an unknown one.
    QTest::newRow("set source without a view id")
        << "videoPlatformViewRendererSetSrcObject" << QVariantMap{{"streamId", "s"}} << true;
    QTest::newRow("dispose an unknown view")
        << "videoPlatformViewRendererDispose" << QVariantMap{{"viewId", 404}} << false;
    QTest::newRow("dispose without a view id")
        << "videoPlatformViewRendererDispose" << QVariantMap{} << false;
}

void TestPlatformView::unknownViewsAnswerAsTheTableSays() {
    QFETCH(QString, method);
    QFETCH(QVariantMap, args);
    QFETCH(bool, fails);
    // One unrelated view exists, so that a call falling back to some other view, or clearing them
    // all, would show in the count at the end.
    factory()->createWithViewIdentifier(1, {});
    const MethodResponse r = client_->call(method, args);
    if (fails) {
        QCOMPARE(int(r.kind), int(MethodResponse::Kind::Error));
        // The whole text travels in the error code and the message stays empty, so a caller has to
        // look at the code.
        QCOMPARE(r.code, QString("videoRendererSetSrcObject: render is nil"));
        QVERIFY(r.message.isEmpty());
    } else {
        QCOMPARE(int(r.kind), int(MethodResponse::Kind::Value));
        QVERIFY(r.value.isNull() || !r.value.isValid());
    }
    QCOMPARE(factory()->count(), 1);  // the other view is untouched
}

void TestPlatformView::displayTrackReachesTheViewThroughTheChannel() {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X display");
    const QVariantMap stream =
        client_->call("getDisplayMedia", {{"constraints", QVariantMap{{"video", true}}}}, 15000)
            .value.toMap();
    const QString streamId = stream.value("streamId").toString();
    const QString trackId =
        stream.value("videoTracks").toList().value(0).toMap().value("id").toString();
    QVERIFY(!trackId.isEmpty());

    native::VideoPlatformView* view = factory()->createWithViewIdentifier(3, {});
    // The factory call takes no size, so the view gets its rectangle here. The snapshot below
    // needs an area to draw into.
    view->setFrame(QRect(0, 0, 160, 90));
    BridgeClient::Recorder* events = client_->listen("VelmoWebRTC/PlatformViewId3");
    QTest::qWait(50);
    const MethodResponse set = client_->call(
        "videoPlatformViewRendererSetSrcObject",
        {{"viewId", 3}, {"streamId", streamId}, {"ownerTag", "local"}, {"trackId", trackId}});
    QCOMPARE(int(set.kind), int(MethodResponse::Kind::Value));
    QCOMPARE(factory()->controller(3)->videoTrack()->id(), trackId);
    QVERIFY(spinUntil([&] { return events->has("didFirstFrameRendered"); }, 10000));
    // The size event precedes the first-frame event, so it has already been recorded once the wait
    // above succeeds.
    const QVariantMap size = events->named("didPlatformViewChangeVideoSize").first().toMap();
    QVERIFY(size.value("width").toInt() > 0 && size.value("height").toInt() > 0);
    QCOMPARE(size.value("id").toLongLong(), 3);
    // The stored image keeps the size of the captured frame. Fitting it to the 160x90 view happens
    // only when drawing.
    QCOMPARE(view->latestImage().size(),
             QSize(size.value("width").toInt(), size.value("height").toInt()));
    QCOMPARE(qAlpha(view->snapshot().pixel(0, 0)), 255);

    // A stream without that id leaves the view without a track.
    QCOMPARE(int(client_
                     ->call("videoPlatformViewRendererSetSrcObject",
                            {{"viewId", 3}, {"streamId", "nope"}, {"ownerTag", "local"}})
                     .kind),
             int(MethodResponse::Kind::Value));
    // The call succeeded although the stream is unknown: a missing track clears the view, and only
    // a missing view is an error.
    QVERIFY(!factory()->controller(3)->videoTrack());

    QCOMPARE(int(client_->call("videoPlatformViewRendererDispose", {{"viewId", 3}}).kind),
             int(MethodResponse::Kind::Value));
    // Disposing removes the controller from the factory, and the repeated call below still
    // succeeds. The view pointer is not used after this point.
    QVERIFY(!factory()->controller(3));
    QCOMPARE(int(client_->call("videoPlatformViewRendererDispose", {{"viewId", 3}}).kind),
             int(MethodResponse::Kind::Value));
    client_->call("streamDispose", {{"streamId", streamId}}, 10000);
}

int main(int argc, char** argv) {
    // The application object must exist before the tests run, since waiting for events needs its
    // event loop and the view drawing belongs to Qt's GUI side.
    QGuiApplication app(argc, argv);
    TestPlatformView test;
    // The number of failed tests becomes the exit code, so zero means success.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_platform_view.moc"
