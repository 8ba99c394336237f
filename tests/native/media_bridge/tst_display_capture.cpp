// Display capture through the bridge on real X servers: the test's own Xvfb ($DISPLAY) and an
// Xorg with two dummy outputs; frames checked by frame capture, locally and after crossing a
// real webrtcbin pair inside a network namespace. The conversion, its buffer pool and the
// pointer blend are checked on their own first.
#include <gst/gst.h>
#include <gst/video/video.h>

#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <mutex>
#include <set>

#include "native/media_bridge/capture/cursor_overlay.h"
#include "native/media_bridge/capture/x_displays.h"
#include "native/media_bridge/capture/yuv_convert.h"
#include "native/media_bridge/media_bridge_plugin.h"
#include "native/media_bridge/tracks/video_processing.h"
#include "tests/native/media_bridge/peer_pair.h"
#include "tests/native/media_bridge/tone_microphone.h"
#include "tests/support/network_namespace.h"
#include "tests/support/x_colour_painter.h"
#include "tests/support/xorg_dummy_display.h"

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

// The default of 24 suits pixels grabbed from a captured screen. Checks of the arithmetic alone
// pass less (6 for a conversion and back, 1 for the blend), and pixels that crossed the lossy link
// pass 32.
bool near(QRgb a, const QColor& b, int tolerance = 24) {
    return colourNear(a, b, tolerance);
}

// Converts a picture the way a capture does: QImage's RGB32 words are BGRx bytes in memory.
native::VideoFrame convertImage(native::I420FramePool& pool, const QImage& image) {
    // I420 keeps one chroma sample per 2 x 2 pixels, so both sides are rounded down to even by
    // clearing the lowest bit: 101 x 75 becomes 100 x 74. The cut column needs no copy, since the
    // conversion is given the row length separately.
    const int w = image.width() & ~1;
    const int h = image.height() & ~1;
    GstBuffer* out = pool.acquire(w, h);
    if (!out)
        return {};
    GstVideoInfo info;
    GstVideoFrame f;
    // The caps are read after acquire(), because they describe the size the pool was last asked
    // for. If either step fails nothing is mapped, so the buffer reference is the one thing to
    // give back.
    if (!gst_video_info_from_caps(&info, pool.caps()) ||
        !gst_video_frame_map(&f, &info, out, GST_MAP_WRITE)) {
        gst_buffer_unref(out);
        return {};
    }
    // Plane addresses and strides come from the mapped frame rather than from w and h, so the
    // conversion stays right if rows or planes are padded.
    const native::I420Planes planes{static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, 0)),
                                    static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, 1)),
                                    static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, 2)),
                                    GST_VIDEO_FRAME_PLANE_STRIDE(&f, 0),
                                    GST_VIDEO_FRAME_PLANE_STRIDE(&f, 1),
                                    GST_VIDEO_FRAME_PLANE_STRIDE(&f, 2)};
    const bool ok = native::convertBgrxToI420(image.constBits(),
                                              static_cast<int>(image.bytesPerLine()), w, h, planes);
    // Unmapped before the result is looked at, so that the failing path and the good one both end
    // the mapping before the buffer is released or wrapped.
    gst_video_frame_unmap(&f);
    if (!ok) {
        gst_buffer_unref(out);
        return {};
    }
    // The sample takes its own reference to the buffer, which is why the one from acquire() is
    // dropped right after. From here on the buffer lives as long as the sample does.
    GstSample* sample = gst_sample_new(out, pool.caps(), nullptr, nullptr);
    gst_buffer_unref(out);
    native::VideoFrame frame = native::VideoFrame::fromSample(sample);
    gst_sample_unref(sample);
    return frame;
}

// Moves the pointer of `display` to a root position and waits until the server did.
bool warpPointer(const QByteArray& displayName, QPoint to) {
    Display* d = XOpenDisplay(displayName.constData());
    if (!d)
        return false;
    // With no source window and the root as destination, the coordinates are absolute root
    // positions and not an offset from where the pointer is now.
    XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, to.x(), to.y());
    // XSync returns when the server has processed the warp; the False keeps events that are
    // already queued.
    XSync(d, False);
    Window root = 0, child = 0;
    int x = -1, y = -1, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
    XCloseDisplay(d);
    // The position is read back rather than assumed. A target outside the screen is held at the
    // edge by the server, so the comparison fails and the caller learns of it.
    return QPoint(x, y) == to;
}

// How many pixels of `area` are not near `colour`.
int pixelsOtherThan(const QImage& image, const QRect& area, const QColor& colour) {
    // QRect's right() and bottom() are the last pixels inside, hence the <= in both loops:
    // QRect(10, 10, 80, 80) covers 10 to 89 and counts up to 6400 pixels. The area must lie within
    // the image, because QImage::pixel has no valid answer outside it.
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (!near(image.pixel(x, y), colour, 40))
                ++n;
    return n;
}

// Passes frames on and notes which ones it saw; or answers one fixed frame instead.
class RecordingProcessor : public native::VideoFrameProcessor {
public:
    // The lock covers both the note and the choice of answer, so a replacement set by the test
    // while frames are running takes effect between two frames and not in the middle of one.
    native::VideoFrame onFrame(const native::VideoFrame& frame) override {
        std::lock_guard lock(mutex);
        seen.insert(frame.sample.get());
        return replacement.isValid() ? replacement : frame;
    }
    std::mutex mutex;
    // Addresses for comparison only: the set holds no reference to the samples, so they must not
    // be dereferenced.
    std::set<GstSample*> seen;
    // Invalid by default, which means frames pass through unchanged.
    native::VideoFrame replacement;
};

}  // namespace

// Qt Test runs the slots in the order they are declared and calls a slot once per row of its _data
// twin, so the plain conversion, pool and pointer checks come before the tests that need a running
// bridge. Tests that use the bridge build their own plugin and client, so no track, source listing
// or recording carries over from one to the next. What they do share is the X display, whose
// contents they paint first when the picture matters, and the folder dir_.
class TestDisplayCapture : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void conversionKeepsColours_data();
    void conversionKeepsColours();
    void rectangleConversionTouchesOnlyItsRectangle();
    void oddPlacesAndSizesAreRefused_data();
    void oddPlacesAndSizesAreRefused();
    void framePoolReusesItsBuffersAndNeverWaits();
    void cursorRectIsEvenAndClipped_data();
    void cursorRectIsEvenAndClipped();
    void cursorBlendIsPremultiplied_data();
    void cursorBlendIsPremultiplied();
    void mainScreenIsCapturedAndWrittenAsPngAndJpeg();
    void pointerIsDrawnWhateverTheCursorMember_data();
    void pointerIsDrawnWhateverTheCursorMember();
    void processorsOfADisplayTrackShapeItsFrames();
    void requestsWithoutACheckableSourceFail_data();
    void requestsWithoutACheckableSourceFail();
    void desktopSourceTypesAreChecked_data();
    void desktopSourceTypesAreChecked();
    void desktopSourcesListWindowsAndScreensWithThumbnails();
    void fitThumbnailCoversTheBox_data();
    void fitThumbnailCoversTheBox();
    void secondOutputIsCapturedAndAnUnpluggedOneFails();
    void captureFrameOfASilentTrackTimesOut();
    void captureReachesThePeerWithFrameCounters();
    void recordingIsAPlayableMp4();
    void recordingInputIsChecked_data();
    void recordingInputIsChecked();
    void recordingWithoutFramesFails();
    void audioCrossesTheLinkAndMuteGivesSilence();

private:
    QVariantMap displayMedia(BridgeClient& c, const QVariant& video,
                             MethodResponse* failed = nullptr);
    QImage grab(BridgeClient& c, const QString& trackId, const QString& file,
                const QString& pcId = {});
    // Holds the grabbed pictures and is removed with the test object. Recordings go to folders of
    // their own, because the bridge accepts them in specially named ones only.
    QTemporaryDir dir_;
};

// Runs once before the tests, and a skip here skips them all. GStreamer is started here because
// the first tests use its buffers and caps before any plugin has been created.
void TestDisplayCapture::initTestCase() {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X display");
    QVERIFY(dir_.isValid());
    gst_init(nullptr, nullptr);
}

void TestDisplayCapture::conversionKeepsColours_data() {
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<QSize>("size");
    QTest::newRow("red") << QColor(220, 20, 30) << QSize(64, 48);
    QTest::newRow("green") << QColor(20, 200, 40) << QSize(64, 48);
    QTest::newRow("blue") << QColor(20, 30, 230) << QSize(64, 48);
    QTest::newRow("white") << QColor(255, 255, 255) << QSize(64, 48);
    QTest::newRow("black") << QColor(0, 0, 0) << QSize(64, 48);
    QTest::newRow("grey, full HD") << QColor(128, 128, 128) << QSize(1920, 1080);
    // The picture's rows stay 404 bytes long although 100 pixels, or 400 bytes, are converted from
    // each. This is why the conversion takes bytesPerLine and not the width.
    QTest::newRow("odd size loses its last column and row")
        << QColor(200, 120, 10) << QSize(101, 75);
}

// Goes to I420 and back and compares colours at both far corners and in the middle; the last
// corner would show a conversion that stops short of the edge. The tolerance of 6 leaves room for
// rounding to 8 bits in both directions.
void TestDisplayCapture::conversionKeepsColours() {
    QFETCH(QColor, colour);
    QFETCH(QSize, size);
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    native::I420FramePool pool;
    const native::VideoFrame frame = convertImage(pool, image);
    QVERIFY(frame.isValid());
    QCOMPARE(frame.format, native::VideoFrame::Format::I420);
    QCOMPARE(QSize(frame.width, frame.height), QSize(size.width() & ~1, size.height() & ~1));
    const QImage back = frame.toImage();
    for (const QPoint& at : {QPoint(0, 0), QPoint(back.width() - 1, back.height() - 1),
                             QPoint(back.width() / 2, back.height() / 2)})
        QVERIFY2(near(back.pixel(at), colour, 6), qPrintable(describeColour(back.pixel(at))));
}

void TestDisplayCapture::rectangleConversionTouchesOnlyItsRectangle() {
    // A blue picture converted whole, then a red 8 x 6 rectangle at (10, 4) over it.
    QImage blue(64, 32, QImage::Format_RGB32);
    blue.fill(QColor(20, 30, 230));
    native::I420FramePool pool;
    const native::VideoFrame frame = convertImage(pool, blue);
    QVERIFY(frame.isValid());
    QImage red(8, 6, QImage::Format_RGB32);
    red.fill(QColor(220, 20, 30));
    GstVideoInfo info;
    GstVideoFrame f;
    QVERIFY(gst_video_info_from_caps(&info, gst_sample_get_caps(frame.sample.get())));
    // Maps the very buffer the frame refers to, so the red rectangle is written in place. It must
    // be READWRITE: a mapping for writing only does not promise to keep the old contents, and the
    // blue around the rectangle is half of what is checked.
    QVERIFY(gst_video_frame_map(&f, &info, gst_sample_get_buffer(frame.sample.get()),
                                GST_MAP_READWRITE));
    const native::I420Planes planes{static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, 0)),
                                    static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, 1)),
                                    static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, 2)),
                                    GST_VIDEO_FRAME_PLANE_STRIDE(&f, 0),
                                    GST_VIDEO_FRAME_PLANE_STRIDE(&f, 1),
                                    GST_VIDEO_FRAME_PLANE_STRIDE(&f, 2)};
    // The offset (10, 4) moves the destination only; the source is read from its own top left
    // corner. In the chroma planes the same rectangle is 4 x 3 samples at (5, 2).
    QVERIFY(native::convertBgrxToI420(red.constBits(), static_cast<int>(red.bytesPerLine()), 8, 6,
                                      planes, 10, 4));
    // The mapping ends before toImage() reads the frame again.
    gst_video_frame_unmap(&f);
    const QImage back = frame.toImage();
    // The rectangle covers x 10 to 17 and y 4 to 9. The whole picture is compared, so one chroma
    // sample too many on any side would show as a wrong colour in the neighbouring pixels, for
    // example at x = 18.
    const QRect inside(10, 4, 8, 6);
    for (int y = 0; y < back.height(); ++y)
        for (int x = 0; x < back.width(); ++x) {
            const QColor expected =
                inside.contains(x, y) ? QColor(220, 20, 30) : QColor(20, 30, 230);
            QVERIFY2(near(back.pixel(x, y), expected, 6),
                     qPrintable(QStringLiteral("%1,%2: %3")
                                    .arg(x)
                                    .arg(y)
                                    .arg(describeColour(back.pixel(x, y)))));
        }
}

// The areas with an odd value would all fit inside the 16 x 16 picture, so it is the odd value
// that gets them refused and not a lack of room. The last row has even values but no width.
void TestDisplayCapture::oddPlacesAndSizesAreRefused_data() {
    QTest::addColumn<QRect>("area");
    QTest::newRow("odd width") << QRect(0, 0, 7, 6);
    QTest::newRow("odd height") << QRect(0, 0, 8, 5);
    QTest::newRow("odd x") << QRect(1, 0, 8, 6);
    QTest::newRow("odd y") << QRect(0, 3, 8, 6);
    QTest::newRow("empty") << QRect(0, 0, 0, 6);
}

void TestDisplayCapture::oddPlacesAndSizesAreRefused() {
    // A chroma sample covers 2 x 2 pixels: a rectangle that splits one would smear its edge.
    QFETCH(QRect, area);
    // A 16 x 16 picture has rows of 16 * 4 = 64 bytes, a luma plane of the same size in pixels and
    // two chroma planes of 8 x 8.
    std::vector<uint8_t> bgrx(16 * 16 * 4, 0x80);
    std::vector<uint8_t> y(16 * 16), u(8 * 8), v(8 * 8);
    const native::I420Planes planes{y.data(), u.data(), v.data(), 16, 8, 8};
    QVERIFY(!native::convertBgrxToI420(bgrx.data(), 64, area.width(), area.height(), planes,
                                       area.x(), area.y()));
    // The counter-check: with the same buffers an even rectangle at an even place is accepted, so
    // the refusal above is due to the rectangle itself.
    QVERIFY(native::convertBgrxToI420(bgrx.data(), 64, 8, 6, planes, 2, 4));
}

void TestDisplayCapture::framePoolReusesItsBuffersAndNeverWaits() {
    native::I420FramePool pool;
    // Set before the first acquire(), since the rate is expected in the caps that are read further
    // down.
    pool.setFrameRate(30);
    // An odd width gives a null buffer. It makes no pool either: the count is still 1 after the
    // full HD requests that follow.
    QVERIFY(!pool.acquire(1919, 1080));
    // One frame in flight at a time: the same few buffers come round again.
    std::set<GstBuffer*> distinct;
    for (int i = 0; i < 40; ++i) {
        GstBuffer* b = pool.acquire(1920, 1080);
        QVERIFY(b);
        // I420 takes one and a half bytes per pixel: 2073600 bytes of luma and twice 518400 of
        // chroma, 3110400 together, with no padding.
        QCOMPARE(gst_buffer_get_size(b), gsize(1920 * 1080 * 3 / 2));
        // The address is noted and the buffer released before the next round, so a pool that
        // reuses its buffers shows a handful of addresses over 40 rounds, while one that allocates
        // afresh could show many more.
        distinct.insert(b);
        gst_buffer_unref(b);
    }
    QVERIFY2(distinct.size() <= 4, qPrintable(QString::number(distinct.size())));
    QCOMPARE(pool.poolsMade(), 1);
    GstStructure* caps = gst_caps_get_structure(pool.caps(), 0);
    QCOMPARE(QString::fromUtf8(gst_structure_get_string(caps, "format")), QString("I420"));
    int n = 0, d = 0;
    QVERIFY(gst_structure_get_fraction(caps, "framerate", &n, &d));
    QCOMPARE(n, 30);
    // Consumers holding many frames do not stall the capture: the pool grows.
    std::vector<GstBuffer*> held;
    // Nothing is released during this loop, and no one else holds these buffers. An acquire() that
    // waited for one to come back would hang here.
    for (int i = 0; i < 12; ++i) {
        held.push_back(pool.acquire(1920, 1080));
        QVERIFY(held.back());
    }
    // A new size makes a new pool; the old buffers stay valid until released.
    GstBuffer* small = pool.acquire(640, 360);
    QVERIFY(small);
    QCOMPARE(gst_buffer_get_size(small), gsize(640 * 360 * 3 / 2));
    QCOMPARE(pool.poolsMade(), 2);
    GstMapInfo map;
    // Writes to a buffer of the pool that the new size has replaced. Its memory must belong to the
    // buffer and not go away with the old pool.
    QVERIFY(gst_buffer_map(held.front(), &map, GST_MAP_WRITE));
    memset(map.data, 1, map.size);
    gst_buffer_unmap(held.front(), &map);
    for (GstBuffer* b : held)
        gst_buffer_unref(b);
    gst_buffer_unref(small);
}

namespace {

// Makes a cursor of one uniform colour. The hot spot is the point of the shape that lies on
// `position`, so the shape's top left corner is position minus hotSpot. The words are 0xAARRGGBB
// with the colours already multiplied by alpha.
native::CursorImage cursorOf(QPoint position, QPoint hotSpot, QSize size, uint32_t argb) {
    native::CursorImage c;
    c.position = position;
    c.hotSpot = hotSpot;
    c.width = size.width();
    c.height = size.height();
    c.argb.assign(static_cast<size_t>(size.width()) * size.height(), argb);
    return c;
}

}  // namespace

// Worked through for the first row: (12, 13) minus the hot spot (1, 2) puts the shape at (11, 11),
// covering x 11 to 15 and y 11 to 17. The left and top edges go down to 10, the right edge at 16
// is even already and the bottom edge at 18 too, which leaves 6 x 8 at (10, 10).
void TestDisplayCapture::cursorRectIsEvenAndClipped_data() {
    QTest::addColumn<QPoint>("position");
    QTest::addColumn<QPoint>("origin");
    QTest::addColumn<QRect>("expected");
    // A 5 x 7 shape with its hot spot at (1, 2), over a 100 x 80 picture.
    QTest::newRow("inside, widened to even edges")
        << QPoint(12, 13) << QPoint(0, 0) << QRect(10, 10, 6, 8);
    QTest::newRow("already even") << QPoint(21, 22) << QPoint(0, 0) << QRect(20, 20, 6, 8);
    // The monitor's origin is taken off first: 1932 - 1920 = 12, so the result equals that of the
    // first row.
    QTest::newRow("origin of a second monitor")
        << QPoint(1932, 13) << QPoint(1920, 0) << QRect(10, 10, 6, 8);
    // The shape starts at (-1, -2) and ends before (4, 5). The part outside is cut off and the
    // bottom edge rounded up to 6.
    QTest::newRow("over the left and top edges")
        << QPoint(0, 0) << QPoint(0, 0) << QRect(0, 0, 4, 6);
    // The shape starts at (97, 76) and would end before (102, 83). The left edge goes down to 96,
    // and the far edges are clipped to 100 and 80.
    QTest::newRow("over the right and bottom edges")
        << QPoint(98, 78) << QPoint(0, 0) << QRect(96, 76, 4, 4);
    QTest::newRow("elsewhere") << QPoint(500, 500) << QPoint(0, 0) << QRect();
    QTest::newRow("on another monitor") << QPoint(12, 13) << QPoint(1920, 0) << QRect();
}

void TestDisplayCapture::cursorRectIsEvenAndClipped() {
    QFETCH(QPoint, position);
    QFETCH(QPoint, origin);
    QFETCH(QRect, expected);
    const auto cursor = cursorOf(position, QPoint(1, 2), QSize(5, 7), 0xff000000);
    const QRect r = native::cursorRect(cursor, origin, QSize(100, 80));
    QCOMPARE(r, expected);
    // Or-ing the four values keeps the lowest bit of any odd one, so a single test covers them. An
    // odd rectangle would be refused when the blended area is converted back to I420.
    if (!r.isEmpty())
        QVERIFY((r.x() | r.y() | r.width() | r.height()) % 2 == 0);
}

// The expected colour is the cursor's own plus what lies under it times (255 - alpha) / 255. For
// the half black shadow, alpha is 128 and 200 * 127 / 255 gives about 100.
void TestDisplayCapture::cursorBlendIsPremultiplied_data() {
    QTest::addColumn<uint>("argb");
    QTest::addColumn<QColor>("under");
    QTest::addColumn<QColor>("expected");
    QTest::newRow("opaque white") << 0xffffffffu << QColor(200, 100, 50) << QColor(255, 255, 255);
    QTest::newRow("opaque black") << 0xff000000u << QColor(200, 100, 50) << QColor(0, 0, 0);
    QTest::newRow("transparent") << 0x00000000u << QColor(200, 100, 50) << QColor(200, 100, 50);
    QTest::newRow("half black shadow")
        << 0x80000000u << QColor(200, 100, 50) << QColor(100, 50, 25);
    // The colour 0x80 has been multiplied by alpha already, so over black it stays 128.
    // Multiplying once more would give 64.
    QTest::newRow("half white, premultiplied")
        << 0x80808080u << QColor(0, 0, 0) << QColor(128, 128, 128);
    QTest::newRow("opaque red over blue") << 0xffff0000u << QColor(0, 0, 255) << QColor(255, 0, 0);
}

void TestDisplayCapture::cursorBlendIsPremultiplied() {
    QFETCH(uint, argb);
    QFETCH(QColor, under);
    QFETCH(QColor, expected);
    // A 4 x 4 shape at (3, 3)-(6, 6) blended into the area (2, 2)-(9, 9) of a picture.
    const QRect area(2, 2, 8, 8);
    // The buffer holds just the area, not the whole picture: its pixel (0, 0) is (2, 2) of the
    // picture.
    QImage pixels(area.size(), QImage::Format_RGB32);
    pixels.fill(under);
    // Root position (103, 203) minus the origin (100, 200) is (3, 3) in the picture and so (1, 1)
    // in the buffer. The three coordinate systems differ on purpose, so that mixing up two of them
    // moves the shape.
    const auto cursor = cursorOf(QPoint(103, 203), QPoint(0, 0), QSize(4, 4), argb);
    native::blendCursor(pixels.bits(), static_cast<int>(pixels.bytesPerLine()), area, cursor,
                        QPoint(100, 200));
    for (int y = 0; y < area.height(); ++y)
        for (int x = 0; x < area.width(); ++x) {
            // Shifts the buffer position back into the picture, where the covered square is given.
            // Pixels outside it must keep the colour under the cursor to within 1.
            const QPoint inPicture = area.topLeft() + QPoint(x, y);
            const bool covered = QRect(3, 3, 4, 4).contains(inPicture);
            QVERIFY2(near(pixels.pixel(x, y), covered ? expected : under, 1),
                     qPrintable(describeColour(pixels.pixel(x, y))));
        }
}

// Asks for a display stream and returns its description, or an empty map when the call did not end
// in a value. `failed`, when given, receives the response in either case, so callers can check the
// code and message of a refusal or print them.
QVariantMap TestDisplayCapture::displayMedia(BridgeClient& c, const QVariant& video,
                                             MethodResponse* failed) {
    const MethodResponse r =
        c.call("getDisplayMedia", {{"constraints", QVariantMap{{"video", video}}}}, 15000);
    if (failed)
        *failed = r;
    return r.kind == MethodResponse::Kind::Value ? r.value.toMap() : QVariantMap{};
}

// Has the bridge write a frame to a file and loads that file. An empty pcId goes with a local
// track; for a received one, the connection's id is passed. The result is a null image when the
// call failed or the file cannot be read.
QImage TestDisplayCapture::grab(BridgeClient& c, const QString& trackId, const QString& file,
                                const QString& pcId) {
    const QString path = dir_.filePath(file);
    // Removes the picture of an earlier grab under the same name, so that an old file cannot pass
    // for a new frame.
    QFile::remove(path);
    const MethodResponse r = c.call(
        "captureFrame", {{"trackId", trackId}, {"peerConnectionId", pcId}, {"path", path}}, 15000);
    if (r.kind != MethodResponse::Kind::Value) {
        qWarning("captureFrame failed: %s %s", qPrintable(r.code), qPrintable(r.message));
        return {};
    }
    return QImage(path);
}

void TestDisplayCapture::mainScreenIsCapturedAndWrittenAsPngAndJpeg() {
    XColourPainter painter(qgetenv("DISPLAY"));
    QVERIFY(painter.isOpen());
    const QRect screen = native::mainMonitorArea(qgetenv("DISPLAY"));
    QVERIFY(!screen.isEmpty());
    QVERIFY(painter.fill(screen, QColor(200, 30, 40)));

    // The link is declared before the plugin and the client that talk over its two ends, so it is
    // destroyed after both of them. The other tests keep this order too.
    MessengerLink link;
    native::MediaBridgePlugin plugin(link.nativeEnd());
    BridgeClient c(link.appEnd());
    const QVariantMap stream = displayMedia(c, true);
    QCOMPARE(stream.value("audioTracks").toList().size(), 0);
    const QVariantList video = stream.value("videoTracks").toList();
    QCOMPARE(video.size(), 1);
    const QVariantMap track = video.first().toMap();
    QCOMPARE(track.value("kind").toString(), QString("video"));
    QCOMPARE(track.value("readyState").toString(), QString("live"));
    QCOMPARE(track.value("label"), track.value("id"));
    QCOMPARE(track.value("id").toString().size(), 36);
    const QString trackId = track.value("id").toString();

    // The two folders do not exist yet, so the capture has to create them before it writes.
    const QImage png = grab(c, trackId, "deep/er/frame.png");
    QVERIFY(!png.isNull());
    // The frame is the screen rounded down to even sides, as I420 requires.
    QCOMPARE(png.size(), QSize(screen.width() & ~1, screen.height() & ~1));
    QVERIFY2(near(png.pixel(png.width() / 2, png.height() / 2), QColor(200, 30, 40)),
             qPrintable(describeColour(png.pixel(png.width() / 2, png.height() / 2))));
    // QImage can load a picture whose contents do not match its suffix, so the leading bytes are
    // read to make sure the suffix chose the format. The JPEG below is checked the same way.
    QFile pngFile(dir_.filePath("deep/er/frame.png"));
    QVERIFY(pngFile.open(QIODevice::ReadOnly));
    QVERIFY(pngFile.read(8).startsWith("\x89PNG"));

    painter.recolour(QColor(20, 180, 60));
    // Gives the capture time to deliver frames of the new colour, so the second grab does not
    // return a picture from before the change.
    QTest::qWait(200);
    const QImage jpg = grab(c, trackId, "frame.jpg");
    QVERIFY(!jpg.isNull());
    QVERIFY2(near(jpg.pixel(10, 10), QColor(20, 180, 60)),
             qPrintable(describeColour(jpg.pixel(10, 10))));
    QFile jpgFile(dir_.filePath("frame.jpg"));
    QVERIFY(jpgFile.open(QIODevice::ReadOnly));
    QVERIFY(jpgFile.read(3).startsWith("\xff\xd8\xff"));

    // Disposing the stream stops the capture and forgets the track.
    QVERIFY(PeerPair::ok(c.call("streamDispose", {{"streamId", stream.value("streamId")}})));
    QCOMPARE(plugin.localTrackCount(), 0);
    // The lookup of the track comes first and fails, with its text in the response's code. The
    // path is just a filler for the argument.
    const MethodResponse gone = c.call("captureFrame", {{"trackId", trackId}, {"path", "x.png"}});
    QCOMPARE(gone.code, QString("Track is nil"));
}

void TestDisplayCapture::pointerIsDrawnWhateverTheCursorMember_data() {
    // The capturer fixes the pointer setting: a share always shows where the host points.
    QTest::addColumn<QVariant>("video");
    QTest::newRow("cursor always") << QVariant(QVariantMap{{"cursor", "always"}});
    QTest::newRow("cursor never") << QVariant(QVariantMap{{"cursor", "never"}});
    QTest::newRow("no cursor member") << QVariant(QVariantMap{});
    QTest::newRow("video true") << QVariant(true);
}

// Parks the pointer at two places in turn and looks for pixels that are not red. The exact shape
// is left open, because it depends on the server's cursor; more than 10 changed pixels in the box
// count as a pointer.
void TestDisplayCapture::pointerIsDrawnWhateverTheCursorMember() {
    QFETCH(QVariant, video);
    const QByteArray display = qgetenv("DISPLAY");
    XColourPainter painter(display);
    const QRect screen = native::mainMonitorArea(display);
    QVERIFY(!screen.isEmpty());
    const QColor red(220, 20, 30);
    QVERIFY(painter.fill(screen, red, XColourPainter::Pointer::Shown));
    // The pointer's own shape, as the server would draw it over the red.
    native::CursorOverlay probe;
    QVERIFY(probe.open(display));

    MessengerLink link;
    native::MediaBridgePlugin plugin(link.nativeEnd());
    BridgeClient c(link.appEnd());
    MethodResponse failed;
    const QVariantMap stream = displayMedia(c, video, &failed);
    const QString trackId =
        stream.value("videoTracks").toList().value(0).toMap().value("id").toString();
    QVERIFY2(!trackId.isEmpty(), qPrintable(failed.message));
    // The warp takes root coordinates, while the frame starts at the screen's own corner. The
    // screen's top left is therefore added here and taken off again for the box around the
    // pointer.
    const QPoint at = screen.topLeft() + QPoint(301, 203);
    QVERIFY(warpPointer(display, at));
    QTest::qWait(150);  // a few frames at 30 per second
    const QImage frame = grab(c, trackId, "pointer.png");
    QVERIFY(!frame.isNull());
    // Around the pointer: its shape's box, with a margin; the rest of the screen stays red.
    const QRect around = QRect(at - screen.topLeft() - QPoint(40, 40), QSize(80, 80));
    const int changed = pixelsOtherThan(frame, around, red);
    QVERIFY2(changed > 10, qPrintable(QString::number(changed)));
    // A control area well away from the pointer: the drawing must not disturb the rest of the
    // picture.
    QCOMPARE(pixelsOtherThan(frame, QRect(10, 10, 80, 80), red), 0);

    // The pointer moved elsewhere: the old place is red again.
    QVERIFY(warpPointer(display, screen.topLeft() + QPoint(701, 503)));
    QTest::qWait(150);
    const QImage moved = grab(c, trackId, "pointer-moved.png");
    // The screen itself has not changed, so the old place turns red again only if the pointer is
    // blended into a fresh picture and not left behind in one that is reused.
    QCOMPARE(pixelsOtherThan(moved, around, red), 0);
    // The same 80 x 80 box around the new place: (701, 503) less 40 on both axes. It does not
    // overlap the old one, which ends at x = 340.
    QVERIFY(pixelsOtherThan(moved, QRect(QPoint(661, 463), QSize(80, 80)), red) > 10);
    QVERIFY(PeerPair::ok(c.call("streamDispose", {{"streamId", stream.value("streamId")}})));
}

// Goes through four states of one running capture: no processor, one that passes frames on, one
// that answers a fixed picture, and none again. A sink on the track's frames shows what consumers
// get in the first three.
void TestDisplayCapture::processorsOfADisplayTrackShapeItsFrames() {
    XColourPainter painter(qgetenv("DISPLAY"));
    const QRect screen = native::mainMonitorArea(qgetenv("DISPLAY"));
    QVERIFY(!screen.isEmpty());
    QVERIFY(painter.fill(screen, QColor(30, 160, 200)));

    MessengerLink link;
    native::MediaBridgePlugin plugin(link.nativeEnd());
    BridgeClient c(link.appEnd());
    const QVariantMap stream = displayMedia(c, true);
    const QString trackId =
        stream.value("videoTracks").toList().value(0).toMap().value("id").toString();
    // Processors are C++ objects and cannot be registered over the message channel, so the track
    // is taken from the plugin directly.
    const native::TrackPtr track = plugin.localTrack(trackId);
    QVERIFY(track);
    const std::shared_ptr<native::VideoProcessingAdapter> processing = track->processing();
    QVERIFY(processing);
    // The adapter's source and the track's frames are the same object, so the sink below sees what
    // comes after the processors.
    QCOMPARE(processing->videoSource(), track->frames());
    QCOMPARE(processing->processorCount(), 0);

    // What reaches the track's consumers.
    struct Arrived {
        std::mutex mutex;
        std::vector<native::VideoFrame> frames;
    };
    // Shared with the sink's lambda, because a failing check returns from the test without
    // reaching removeSink(). A frame that arrives after that still finds the list alive.
    auto arrived = std::make_shared<Arrived>();
    const int sink = track->frames()->addSink([arrived](const native::VideoFrame& f) {
        std::lock_guard lock(arrived->mutex);
        arrived->frames.push_back(f);
        // A stored frame keeps its buffer out of the capture's pool, so just the last 8 are held.
        if (arrived->frames.size() > 8)
            arrived->frames.erase(arrived->frames.begin());
    });
    // Hands out a copy made under the lock. An invalid frame means that nothing has arrived yet,
    // which is what the waits below poll for.
    auto latest = [&] {
        std::lock_guard lock(arrived->mutex);
        return arrived->frames.empty() ? native::VideoFrame{} : arrived->frames.back();
    };
    auto clear = [&] {
        std::lock_guard lock(arrived->mutex);
        arrived->frames.clear();
    };

    // None registered: the capture's own pooled buffers arrive, as captured.
    QVERIFY(spinUntil([&] { return latest().isValid(); }, 5000));
    native::VideoFrame f = latest();
    QCOMPARE(f.format, native::VideoFrame::Format::I420);
    QCOMPARE(QSize(f.width, f.height), QSize(screen.width() & ~1, screen.height() & ~1));
    // GStreamer sets the buffer's pool pointer while a pool has lent it out, so a non-null value
    // shows that the frame was not copied into a buffer of its own.
    QVERIFY(gst_sample_get_buffer(f.sample.get())->pool != nullptr);

    // A processor passing frames on: each frame that arrives is one it was given.
    auto recorder = std::make_shared<RecordingProcessor>();
    processing->addProcessing(recorder);
    // Cleared after the processor has been added, so that frames from before it are dropped. In
    // the other order such a frame could land in the list and fail the check that the recorder has
    // seen it.
    clear();
    QVERIFY(spinUntil([&] { return latest().isValid(); }, 5000));
    QTest::qWait(200);
    {
        // Both locks are held so that neither collection changes during the comparison. The sink
        // and onFrame() take one of them each, so no one waits here in the opposite order.
        std::lock_guard lock(arrived->mutex);
        std::lock_guard seen(recorder->mutex);
        QVERIFY(!arrived->frames.empty());
        for (const native::VideoFrame& a : arrived->frames)
            QVERIFY(recorder->seen.count(a.sample.get()) == 1);
    }

    // A processor answering another picture: that picture reaches the frames and frame capture.
    native::I420FramePool pool;
    QImage green(64, 48, QImage::Format_RGB32);
    green.fill(QColor(20, 200, 40));
    {
        std::lock_guard lock(recorder->mutex);
        recorder->replacement = convertImage(pool, green);
    }
    clear();
    QVERIFY(spinUntil([&] { return latest().isValid(); }, 5000));
    // The same sample pointer, so the processor's answer reaches the sinks without being copied or
    // converted.
    QCOMPARE(latest().sample.get(), recorder->replacement.sample.get());
    const QImage replaced = grab(c, trackId, "replaced.png");
    // The grab has the size of the replacement and not of the screen, so frame capture takes its
    // picture after the processors as well.
    QCOMPARE(replaced.size(), QSize(64, 48));
    QVERIFY2(near(replaced.pixel(32, 24), QColor(20, 200, 40)),
             qPrintable(describeColour(replaced.pixel(32, 24))));

    // Removed again: the screen itself.
    processing->removeProcessing(recorder);
    QCOMPARE(processing->processorCount(), 0);
    const QImage screenAgain = grab(c, trackId, "unprocessed.png");
    QCOMPARE(screenAgain.size(), QSize(screen.width() & ~1, screen.height() & ~1));
    QVERIFY(near(screenAgain.pixel(100, 100), QColor(30, 160, 200)));
    // The sink is taken off while the track still exists; the dispose that follows lets go of the
    // track.
    track->frames()->removeSink(sink);
    QVERIFY(PeerPair::ok(c.call("streamDispose", {{"streamId", stream.value("streamId")}})));
    // The track is gone with its adapter; the capture that referred to it weakly has stopped.
    QVERIFY(!plugin.localTrack(trackId));
}

// In the first two rows the id is well formed but was not listed, in the next two no exact id is
// given, and in the last two the video value is neither true nor a map, which leaves the id in the
// message empty.
void TestDisplayCapture::requestsWithoutACheckableSourceFail_data() {
    QTest::addColumn<QVariant>("video");
    QTest::addColumn<QString>("message");
    QTest::newRow("unlisted id") << QVariant(
                                        QVariantMap{{"deviceId", QVariantMap{{"exact", "4242"}}}})
                                 << "No source found for id: 4242";
    QTest::newRow("id as text") << QVariant(QVariantMap{{"deviceId", "4242"}})
                                << "No source found for id: 4242";
    QTest::newRow("deviceId without exact")
        << QVariant(QVariantMap{{"deviceId", QVariantMap{}}}) << "No deviceId.exact found";
    QTest::newRow("deviceId with ideal only")
        << QVariant(QVariantMap{{"deviceId", QVariantMap{{"ideal", "4242"}}}})
        << "No deviceId.exact found";
    QTest::newRow("video false") << QVariant(false) << "No source found for id: ";
    QTest::newRow("video text") << QVariant("screen") << "No source found for id: ";
}

// The plugin is new and has been asked for no listing, so no id can match. The track count shows
// that a refused request leaves no half-made track behind.
void TestDisplayCapture::requestsWithoutACheckableSourceFail() {
    QFETCH(QVariant, video);
    QFETCH(QString, message);
    MessengerLink link;
    native::MediaBridgePlugin plugin(link.nativeEnd());
    BridgeClient c(link.appEnd());
    MethodResponse r;
    QVERIFY(displayMedia(c, video, &r).isEmpty());
    QCOMPARE(r.code, QString("getDisplayMediaFailed"));
    QCOMPARE(r.message, message);
    QCOMPARE(plugin.localTrackCount(), 0);
}

void TestDisplayCapture::desktopSourceTypesAreChecked_data() {
    QTest::addColumn<QVariantMap>("args");
    QTest::addColumn<QString>("message");
    QTest::newRow("no types") << QVariantMap{} << "types is required";
    QTest::newRow("empty") << QVariantMap{{"types", QVariantList{}}}
                           << "At least one type is required";
    // One type is known and the other is not: a single unknown type refuses the whole request
    // instead of being dropped from it.
    QTest::newRow("unknown") << QVariantMap{{"types", QVariantList{"screen", "tab"}}}
                             << "Invalid type";
}

void TestDisplayCapture::desktopSourceTypesAreChecked() {
    QFETCH(QVariantMap, args);
    QFETCH(QString, message);
    MessengerLink link;
    native::MediaBridgePlugin plugin(link.nativeEnd());
    BridgeClient c(link.appEnd());
    const MethodResponse r = c.call("getDesktopSources", args);
    QCOMPARE(r.code, QString("ERROR"));
    QCOMPARE(r.message, message);
}

void TestDisplayCapture::desktopSourcesListWindowsAndScreensWithThumbnails() {
    XColourPainter painter(qgetenv("DISPLAY"));
    const QRect screen = native::mainMonitorArea(qgetenv("DISPLAY"));
    QVERIFY(!screen.isEmpty());
    QVERIFY(painter.fill(screen, QColor(10, 200, 10)));
    // The window's X id, written as a decimal number, is also its source id in the listing and in
    // the requests below.
    const unsigned long window =
        painter.openWindow(QRect(100, 100, 400, 300), QColor(220, 20, 220), "Kelvo test window");
    QVERIFY(window);

    MessengerLink link;
    native::MediaBridgePlugin plugin(link.nativeEnd());
    BridgeClient c(link.appEnd());
    // Listening starts before the request, because the added events may arrive while the call is
    // still running.
    auto* global = c.listen("VelmoWebRTC.Event");
    const QVariantList sources =
        c.value("getDesktopSources",
                {{"types", QVariantList{"screen", "window"}},
                 {"thumbnailSize", QVariantMap{{"width", 320}, {"height", 180}}}})
            .toMap()
            .value("sources")
            .toList();
    // A lower bound, since other windows on the display may be listed besides the test's own
    // window and the screen.
    QVERIFY(sources.size() >= 2);
    // Windows come first, then the screens.
    const QVariantMap first = sources.first().toMap();
    QCOMPARE(first.value("type").toString(), QString("window"));
    QCOMPARE(sources.last().toMap().value("type").toString(), QString("screen"));
    QVariantMap ours;
    // If the window is missing from the list, `ours` stays empty and the name check fails. The
    // listing itself reports a thumbnail size of 0 x 0, because the pictures come with the events.
    for (const QVariant& s : sources)
        if (s.toMap().value("id").toString() == QString::number(window))
            ours = s.toMap();
    QCOMPARE(ours.value("name").toString(), QString("Kelvo test window"));
    QCOMPARE(ours.value("thumbnailSize").toMap(), (QVariantMap{{"width", 0}, {"height", 0}}));

    // Each listed source arrives as an added event with a 320 x 180 thumbnail.
    QVERIFY(spinUntil([&] { return global->named("desktopSourceAdded").size() >= sources.size(); },
                      5000));
    for (const QVariant& e : global->named("desktopSourceAdded")) {
        const QImage thumb = QImage::fromData(e.toMap().value("thumbnail").toByteArray(), "TIFF");
        QCOMPARE(thumb.size(), QSize(320, 180));
    }

    const QByteArray tiff =
        c.value("getDesktopSourceThumbnail", {{"sourceId", QString::number(window)}}).toByteArray();
    const QImage windowThumb = QImage::fromData(tiff, "TIFF");
    QCOMPARE(windowThumb.size(), QSize(320, 180));
    // To cover 320 x 180, the 400 x 300 window is scaled to 320 x 240 and loses 30 rows at either
    // edge. The middle is inside the window in any case.
    QVERIFY2(near(windowThumb.pixel(160, 90), QColor(220, 20, 220)),
             qPrintable(describeColour(windowThumb.pixel(160, 90))));
    QString screenId;
    for (const QVariant& s : sources)
        if (s.toMap().value("type") == "screen")
            screenId = s.toMap().value("id").toString();
    const QImage screenThumb = QImage::fromData(
        c.value("getDesktopSourceThumbnail", {{"sourceId", screenId}}).toByteArray(), "TIFF");
    QCOMPARE(screenThumb.size(), QSize(320, 180));
    // A point near the lower right corner, clear of the test window. On a 1920 x 1080 screen the
    // window takes up about x 17 to 83 and y 17 to 66 of the thumbnail.
    QVERIFY(near(screenThumb.pixel(300, 170), QColor(10, 200, 10)));
    // An unknown id is answered with an ordinary value, a map holding the error, and not with a
    // failed call.
    QCOMPARE(c.value("getDesktopSourceThumbnail", {{"sourceId", "nope"}}).toMap().value("error"),
             QVariant("No source found"));

    // A listed window can be shared: its own pixels, at its size.
    MethodResponse failed;
    const QVariantMap stream = displayMedia(
        c, QVariantMap{{"deviceId", QVariantMap{{"exact", QString::number(window)}}}}, &failed);
    QVERIFY2(!stream.isEmpty(), qPrintable(failed.message));
    const QString trackId =
        stream.value("videoTracks").toList().value(0).toMap().value("id").toString();
    QVERIFY(!trackId.isEmpty());
    const QImage frame = grab(c, trackId, "window.png");
    // The frame has the window's size and not the screen's; both sides are even, so nothing is
    // rounded off.
    QCOMPARE(frame.size(), QSize(400, 300));
    QVERIFY(near(frame.pixel(200, 150), QColor(220, 20, 220)));
    QVERIFY(PeerPair::ok(c.call("streamDispose", {{"streamId", stream.value("streamId")}})));

    // A listing of screens only replaces the last one: the window is no longer a source.
    QCOMPARE(c.value("updateDesktopSources", {{"types", QVariantList{"screen"}}})
                 .toMap()
                 .value("result"),
             QVariant(true));
    // The window is still open on the server. The request fails because its id is not in the
    // newest listing, so a listing decides what may be shared.
    MethodResponse r;
    QVERIFY(displayMedia(
                c, QVariantMap{{"deviceId", QVariantMap{{"exact", QString::number(window)}}}}, &r)
                .isEmpty());
    QCOMPARE(r.message, "No source found for id: " + QString::number(window));
}

void TestDisplayCapture::fitThumbnailCoversTheBox_data() {
    QTest::addColumn<QSize>("input");
    QTest::newRow("2560 x 1600 cropped top and bottom") << QSize(2560, 1600);
    QTest::newRow("1920 x 1080 exact") << QSize(1920, 1080);
    QTest::newRow("tall window cropped left and right") << QSize(300, 900);
    QTest::newRow("already the box") << QSize(320, 180);
}

void TestDisplayCapture::fitThumbnailCoversTheBox() {
    QFETCH(QSize, input);
    // Red bands of one twentieth at the top and bottom: a 16:10 picture loses exactly those.
    // (2560 x 1600 becomes 320 x 200, and 10 rows go at either edge.)
    QImage image(input, QImage::Format_RGB32);
    image.fill(QColor(0, 0, 255));
    // In 2560 x 1600 the band is 80 rows, which scaling by 1/8 turns into the 10 rows that are
    // cropped. In 1920 x 1080 it is 54 rows, or 9 in the thumbnail, and stays visible.
    const int band = input.height() / 20;
    for (int y = 0; y < band; ++y)
        for (int x = 0; x < input.width(); ++x) {
            image.setPixel(x, y, qRgb(255, 0, 0));
            image.setPixel(x, input.height() - 1 - y, qRgb(255, 0, 0));
        }
    const QImage fitted = native::fitThumbnail(image);
    QCOMPARE(fitted.size(), QSize(320, 180));
    // In the cropped picture blue must begin right at the top. The two sizes of exactly 16:9 lose
    // nothing, so their top row is still red. For the tall window just the size and the middle are
    // checked.
    if (input == QSize(2560, 1600))
        QVERIFY2(near(fitted.pixel(160, 2), QColor(0, 0, 255), 40),
                 qPrintable(describeColour(fitted.pixel(160, 1))));
    else if (input == QSize(1920, 1080) || input == QSize(320, 180))
        QVERIFY(near(fitted.pixel(160, 0), QColor(255, 0, 0), 40));
    QVERIFY(near(fitted.pixel(160, 90), QColor(0, 0, 255), 40));
}

void TestDisplayCapture::secondOutputIsCapturedAndAnUnpluggedOneFails() {
    // A server of the test's own, so outputs can be switched on and off without touching $DISPLAY.
    // Where it cannot be started the test is skipped and does not fail.
    XorgDummyDisplay server;
    if (!server.start())
        QSKIP(qPrintable("no dummy Xorg: " + server.error()));
    QVERIFY2(server.xrandr({"--output", "DUMMY0", "--mode", "1920x1080", "--primary"}),
             qPrintable(server.error()));
    // The mode has to be added to the second output before xrandr can select it. Placing it to the
    // right of the first makes it start at x = 1920, which the fills and the search by geometry
    // rely on.
    QVERIFY(server.xrandr({"--addmode", "DUMMY1", "1920x1080"}));
    QVERIFY(server.xrandr({"--output", "DUMMY1", "--mode", "1920x1080", "--right-of", "DUMMY0"}));
    XColourPainter painter(server.displayName());
    QVERIFY(painter.isOpen());
    QVERIFY(painter.fill(QRect(0, 0, 1920, 1080), QColor(230, 230, 20)));
    QVERIFY(painter.fill(QRect(1920, 0, 1920, 1080), QColor(30, 60, 220)));

    MessengerLink link;
    native::MediaBridgePlugin plugin(link.nativeEnd());
    // Set before the first request, so the listing and the capture use the dummy server and not
    // $DISPLAY.
    plugin.setDisplayName(server.displayName());

    BridgeClient c(link.appEnd());
    const QVariantList sources = c.value("getDesktopSources", {{"types", QVariantList{"screen"}}})
                                     .toMap()
                                     .value("sources")
                                     .toList();
    QCOMPARE(sources.size(), 2);
    QString secondId;
    const auto monitors = native::listMonitors(server.displayName());
    QVERIFY(monitors);
    // The second output is found by its place and not by a guessed id. The id is then expected in
    // the bridge's listing, so both must name monitors alike.
    for (const auto& m : *monitors)
        if (m.geometry.x() == 1920)
            secondId = m.id;
    QVERIFY(!secondId.isEmpty());
    bool listed = false;
    for (const QVariant& s : sources) {
        const QVariantMap map = s.toMap();
        QCOMPARE(map.value("type").toString(), QString("screen"));
        QCOMPARE(map.value("thumbnailSize").toMap().value("width").toInt(), 0);
        listed = listed || map.value("id").toString() == secondId;
    }
    QVERIFY(listed);

    // The frame rate is fractional on purpose: the request must be accepted with it. The same map
    // is sent again after the unplugging.
    const QVariantMap video{{"deviceId", QVariantMap{{"exact", secondId}}},
                            {"mandatory", QVariantMap{{"frameRate", 29.97}}},
                            {"cursor", "always"}};
    const QVariantMap stream = displayMedia(c, video);
    const QString trackId =
        stream.value("videoTracks").toList().value(0).toMap().value("id").toString();
    QVERIFY(!trackId.isEmpty());
    const QImage frame = grab(c, trackId, "second.png");
    QCOMPARE(frame.size(), QSize(1920, 1080));
    // Both outputs are 1920 x 1080, so the size cannot tell them apart. The blue shows that the
    // second was captured and not the yellow first.
    QVERIFY2(near(frame.pixel(960, 540), QColor(30, 60, 220)),
             qPrintable(describeColour(frame.pixel(960, 540))));
    QVERIFY(PeerPair::ok(c.call("streamDispose", {{"streamId", stream.value("streamId")}})));

    // Unplugged since the listing: the request fails instead of sharing the other screen.
    QVERIFY(server.xrandr({"--output", "DUMMY1", "--off"}));
    // No new listing has been made, so the id is still in the old one. The request has to check
    // that the output is there now.
    MethodResponse r;
    QVERIFY(displayMedia(c, video, &r).isEmpty());
    QCOMPARE(r.message, "No source found for id: " + secondId);
    QCOMPARE(plugin.localTrackCount(), 0);
}

void TestDisplayCapture::captureFrameOfASilentTrackTimesOut() {
    MessengerLink link;
    native::MediaBridgePlugin plugin(link.nativeEnd());
    // Shortened so that the failure comes quickly. It must be set before the grab that is meant to
    // run into it.
    plugin.setCaptureFrameTimeoutMs(300);
    BridgeClient c(link.appEnd());
    const QVariantMap stream = displayMedia(c, true);
    const QString trackId =
        stream.value("videoTracks").toList().value(0).toMap().value("id").toString();
    QVERIFY(!trackId.isEmpty());
    // A disabled track delivers no frames: the grab must give up, not wait forever.
    QVERIFY(PeerPair::ok(
        c.call("mediaStreamTrackSetEnable", {{"trackId", trackId}, {"enabled", false}})));
    // Lets frames that were already under way drain, so the grab below does not catch one of them.
    QTest::qWait(100);
    const MethodResponse r =
        c.call("captureFrame", {{"trackId", trackId}, {"path", dir_.filePath("never.png")}});
    QCOMPARE(r.code, QString("CaptureFrameFailed"));
    // A grab that gives up leaves no file at its path.
    QVERIFY(!QFile::exists(dir_.filePath("never.png")));
}

void TestDisplayCapture::captureReachesThePeerWithFrameCounters() {
    if (currentNetworkNamespace().isEmpty())
        QSKIP("needs a network namespace (run as root)");
    XColourPainter painter(qgetenv("DISPLAY"));
    const QRect screen = native::mainMonitorArea(qgetenv("DISPLAY"));
    QVERIFY(!screen.isEmpty());
    QVERIFY(painter.fill(screen, QColor(240, 120, 10)));

    PeerPair p;
    QVERIFY(p.create());
    const QVariantMap stream = displayMedia(*p.host.client, true);
    const QString trackId =
        stream.value("videoTracks").toList().value(0).toMap().value("id").toString();
    QVERIFY(!trackId.isEmpty());
    const MethodResponse sender = p.host.client->call(
        "addTrack",
        PeerPair::withPc(
            p.host, {{"trackId", trackId}, {"streamIds", QVariantList{stream.value("streamId")}}}));
    QVERIFY(PeerPair::ok(sender));
    // Kept for the change of the encoding at the end, which addresses the sender and not the
    // track.
    const QString senderId = sender.value.toMap().value("senderId").toString();
    QCOMPARE(sender.value.toMap().value("track").toMap().value("id").toString(), trackId);
    QCOMPARE(p.host.client->value("getSenders", PeerPair::withPc(p.host, {}))
                 .toMap()
                 .value("senders")
                 .toList()
                 .size(),
             1);
    // The order matters: the track is added first so that the offer contains it, then the
    // connection has to stand, and after that the viewer is expected to report the track.
    QVERIFY(p.negotiate());
    QVERIFY(p.bothConnected(20000));
    QVERIFY(spinUntil([&] { return !p.viewer.events->named("onTrack").isEmpty(); }, 10000));
    const QVariantMap onTrack = p.viewer.events->named("onTrack").first().toMap();
    const QString remoteId = onTrack.value("track").toMap().value("id").toString();
    QCOMPARE(onTrack.value("track").toMap().value("kind").toString(), QString("video"));
    // The received stream is marked with the viewer's own connection id.
    QCOMPARE(onTrack.value("streams").toList().value(0).toMap().value("ownerTag").toString(),
             p.viewer.pcId);

    // Returns the value from the first report of the given type that has the key. Without such a
    // report the answer is -1, which fails a "more than" test, so a caller that polls simply goes
    // on waiting.
    auto statValue = [](BridgePeer& peer, const QString& type, const QString& key) {
        const QVariantList stats = peer.client->value("getStats", PeerPair::withPc(peer, {}))
                                       .toMap()
                                       .value("stats")
                                       .toList();
        for (const QVariant& s : stats) {
            const QVariantMap m = s.toMap();
            if (m.value("type").toString() == type && m.value("values").toMap().contains(key))
                return m.value("values").toMap().value(key).toDouble();
        }
        return -1.0;
    };
    QVERIFY(
        spinUntil([&] { return statValue(p.viewer, "inbound-rtp", "framesDecoded") > 10; }, 15000));
    // No waiting is needed here: the viewer has decoded more than 10 frames, so the host must have
    // sent at least that many.
    QVERIFY(statValue(p.host, "outbound-rtp", "framesSent") > 10);

    // The viewer's connection id is needed to find a received track. The tolerance is wider than
    // for local grabs because the picture went through a lossy video codec.
    const QImage remote = grab(*p.viewer.client, remoteId, "remote.png", p.viewer.pcId);
    QVERIFY(!remote.isNull());
    QVERIFY2(near(remote.pixel(remote.width() / 2, remote.height() / 2), QColor(240, 120, 10), 32),
             qPrintable(describeColour(remote.pixel(remote.width() / 2, remote.height() / 2))));

    // Halving the resolution reaches the viewer without a new negotiation.
    QVERIFY(PeerPair::ok(p.host.client->call(
        "rtpSenderSetParameters",
        PeerPair::withPc(
            p.host,
            {{"rtpSenderId", senderId},
             {"parameters", QVariantMap{{"encodings", QVariantList{QVariantMap{
                                                          {"maxBitrate", 1000000},
                                                          {"scaleResolutionDownBy", 2.0}}}}}}}))));
    QVERIFY(spinUntil(
        [&] {
            // Frames of the old size may still arrive for a while, so it grabs until the width
            // fits. A failed grab gives a null image of width 0, which does not match either and
            // leads to another try.
            const QImage f = grab(*p.viewer.client, remoteId, "half.png", p.viewer.pcId);
            return f.width() == remote.width() / 2;
        },
        10000));
}

namespace {

// Returns what the tool prints about the file. When it is not installed or takes longer than 30
// seconds the result is empty, so the checks for its contents fail.
QString discover(const QString& file) {
    QProcess p;
    p.start("gst-discoverer-1.0", {file});
    if (!p.waitForFinished(30000))
        return {};
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Returns an empty string on success and "code: message" otherwise, so comparing with QString()
// prints the reason when a start fails. The empty connection id goes with a local track.
QString startRecording(BridgeClient& c, const QString& trackId, const QString& path, int id) {
    const MethodResponse r = c.call(
        "startRecordToFile",
        {{"path", path}, {"videoTrackId", trackId}, {"recorderId", id}, {"peerConnectionId", ""}});
    return r.kind == MethodResponse::Kind::Value ? QString() : r.code + ": " + r.message;
}

}  // namespace

void TestDisplayCapture::recordingIsAPlayableMp4() {
    XColourPainter painter(qgetenv("DISPLAY"));
    const QRect screen = native::mainMonitorArea(qgetenv("DISPLAY"));
    QVERIFY(!screen.isEmpty());
    QVERIFY(painter.fill(screen, QColor(90, 90, 200)));
    MessengerLink link;
    native::MediaBridgePlugin plugin(link.nativeEnd());
    BridgeClient c(link.appEnd());
    const QVariantMap stream = displayMedia(c, true);
    const QString trackId =
        stream.value("videoTracks").toList().value(0).toMap().value("id").toString();
    QVERIFY(!trackId.isEmpty());
    // The bridge takes a recording only under these terms: a folder in the temporary directory
    // with this prefix, and the file name session.mp4. recordingInputIsChecked() tries what
    // happens without them.
    QTemporaryDir folder(QDir::tempPath() + "/kelvo-recording-XXXXXX");
    QVERIFY(folder.isValid());
    const QString path = folder.filePath("session.mp4");
    QCOMPARE(startRecording(c, trackId, path, 7), QString());
    QTemporaryDir other(QDir::tempPath() + "/kelvo-recording-XXXXXX");
    // A different id, folder and file do not help: while one recording runs, a second is refused.
    QCOMPARE(startRecording(c, trackId, other.filePath("session.mp4"), 8),
             QString("RECORDING_BUSY: Finish the current local recording first."));
    // Six rounds of half a second make about 3 seconds of recording, with a new colour in each so
    // that the picture keeps changing. The duration check below asks for at least 2, which leaves
    // a margin.
    for (int i = 0; i < 6; ++i) {
        QTest::qWait(500);
        painter.recolour(i % 2 ? QColor(90, 90, 200) : QColor(200, 90, 90));
    }
    QVERIFY(PeerPair::ok(c.call("stopRecordToFile", {{"recorderId", 7}}, 30000)));
    // Stopping removes the recording from the table, so a second stop with the same id finds
    // nothing.
    const MethodResponse again = c.call("stopRecordToFile", {{"recorderId", 7}});
    QCOMPARE(again.code, QString("RECORDING_MISSING"));
    QCOMPARE(again.message, QString("The local recording is unavailable."));

    const QString info = discover(path);
    QVERIFY2(info.contains("Width: 1920") && info.contains("Height: 1080"), qPrintable(info));
    QVERIFY2(info.contains("H.264"), qPrintable(info));
    // The discoverer may name the container by its media type or by a description in different
    // spellings; any of them will do.
    QVERIFY2(info.contains("video/quicktime") || info.contains("Quicktime") ||
                 info.contains("QuickTime"),
             qPrintable(info));
    // Captures the last digit of the seconds, so the pattern fits durations below ten seconds:
    // "0:00:03" gives 3.
    const QRegularExpression duration("Duration: 0:00:0(\\d)");
    const auto match = duration.match(info);
    QVERIFY2(match.hasMatch() && match.captured(1).toInt() >= 2, qPrintable(info));
    QVERIFY(PeerPair::ok(c.call("streamDispose", {{"streamId", stream.value("streamId")}})));
}

// `where` names the one thing that is wrong in a row; the test builds valid arguments and spoils
// just that part. The rows about the path or the track share one message.
void TestDisplayCapture::recordingInputIsChecked_data() {
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("expected");
    const QString choose =
        "RECORDING_INPUT: Choose an active screen track and a new owned recording file.";
    QTest::newRow("outside the temporary folder") << "outside" << choose;
    QTest::newRow("folder without the prefix") << "plain" << choose;
    QTest::newRow("another file name") << "name" << choose;
    QTest::newRow("existing file") << "existing" << choose;
    QTest::newRow("unknown track") << "track" << choose;
    QTest::newRow("not a map") << "nomap"
                               << QString("RECORDING_INPUT: Expected a recording object.");
    QTest::newRow("path not text")
        << "nopath" << QString("RECORDING_INPUT: Expected a recording path and video track.");
}

void TestDisplayCapture::recordingInputIsChecked() {
    QFETCH(QString, where);
    QFETCH(QString, expected);
    MessengerLink link;
    native::MediaBridgePlugin plugin(link.nativeEnd());
    BridgeClient c(link.appEnd());
    const QVariantMap stream = displayMedia(c, true);
    QString trackId = stream.value("videoTracks").toList().value(0).toMap().value("id").toString();
    QTemporaryDir owned(QDir::tempPath() + "/kelvo-recording-XXXXXX");
    QTemporaryDir plain(QDir::tempPath() + "/elsewhere-XXXXXX");
    QString path = owned.filePath("session.mp4");
    if (where == "outside")
        path = dir_.filePath("kelvo-recording-x/session.mp4");
    // When dir_ itself lies in the temporary directory, which is the usual case, a path inside it
    // would not be outside. The replacement in /var still has the right folder prefix and file
    // name, so the location is what is wrong.
    if (where == "outside" && dir_.path().startsWith(QDir::tempPath()))
        path = "/var/kelvo-recording-x/session.mp4";
    if (where == "plain")
        path = plain.filePath("session.mp4");
    if (where == "name")
        path = owned.filePath("other.mp4");
    // The file is created first. A recording must refuse it and not overwrite it.
    if (where == "existing") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    if (where == "track")
        trackId = "NO-SUCH-TRACK";
    MethodResponse r;
    if (where == "nomap")
        r = c.call("startRecordToFile", {});
    else
        r = c.call("startRecordToFile",
                   {{"path", where == "nopath" ? QVariant(12) : QVariant(path)},
                    {"videoTrackId", trackId},
                    {"recorderId", 1}});
    if (where == "nomap") {
        // The bridge client always sends a map; an argument that is not one is a list here.
        MethodChannel channel(link.appEnd(), "VelmoWebRTC.Method");
        QString code, message;
        bool done = false;
        channel.invokeMethod("startRecordToFile", QVariantList{1, 2}, [&](const MethodResponse& m) {
            code = m.code;
            message = m.message;
            done = true;
        });
        QVERIFY(spinUntil([&] { return done; }, 5000));
        QCOMPARE(code + ": " + message, expected);
        return;
    }
    QCOMPARE(r.code + ": " + r.message, expected);
    // A refused start must not create its file. The "existing" row is left out, as the test made
    // that file itself.
    if (where != "existing")
        QVERIFY(!QFile::exists(path));
}

void TestDisplayCapture::recordingWithoutFramesFails() {
    MessengerLink link;
    native::MediaBridgePlugin plugin(link.nativeEnd());
    BridgeClient c(link.appEnd());
    const QVariantMap stream = displayMedia(c, true);
    const QString trackId =
        stream.value("videoTracks").toList().value(0).toMap().value("id").toString();
    QVERIFY(PeerPair::ok(
        c.call("mediaStreamTrackSetEnable", {{"trackId", trackId}, {"enabled", false}})));
    // Waits for frames that were under way when the track was disabled, so that the recording
    // really gets none.
    QTest::qWait(100);
    QTemporaryDir folder(QDir::tempPath() + "/kelvo-recording-XXXXXX");
    const QString path = folder.filePath("session.mp4");
    // The start succeeds even though no frame will come; the lack of frames is reported by the
    // stop.
    QCOMPARE(startRecording(c, trackId, path, 3), QString());
    QTest::qWait(300);
    const MethodResponse r = c.call("stopRecordToFile", {{"recorderId", 3}});
    QCOMPARE(r.code, QString("RECORDING_FAILED"));
    QCOMPARE(r.message, QString("This computer did not produce playable video frames."));
    // A failed recording leaves no file. This is also what lets the start below use the same path
    // again, since an existing file would be refused.
    QVERIFY(!QFile::exists(path));
    // The table is free again at once.
    QCOMPARE(startRecording(c, trackId, path, 4), QString());
}

void TestDisplayCapture::audioCrossesTheLinkAndMuteGivesSilence() {
    if (currentNetworkNamespace().isEmpty())
        QSKIP("needs a network namespace (run as root)");
    // Started before the peers are made, so the microphone is there when getUserMedia looks for
    // one, and declared before them, so it is destroyed after them.
    ToneMicrophone microphone;
    QString why;
    QVERIFY2(microphone.start(&why), qPrintable(why));
    PeerPair p;
    QVERIFY(p.create());
    const QVariantMap media =
        p.host.client
            ->value("getUserMedia",
                    {{"constraints", QVariantMap{{"audio", true}, {"video", false}}}})
            .toMap();
    const QVariantMap track = media.value("audioTracks").toList().value(0).toMap();
    QCOMPARE(track.value("kind").toString(), QString("audio"));
    QCOMPARE(track.value("settings").toMap().value("kind").toString(), QString("audioinput"));
    QCOMPARE(media.value("videoTracks").toList().size(), 0);
    const QString trackId = track.value("id").toString();
    QVERIFY(PeerPair::ok(p.host.client->call(
        "addTrack",
        PeerPair::withPc(p.host, {{"trackId", trackId},
                                  {"streamIds", QVariantList{media.value("streamId")}}}))));
    QVERIFY(p.negotiate());
    QVERIFY(p.bothConnected(20000));
    QVERIFY(spinUntil([&] { return !p.viewer.events->named("onTrack").isEmpty(); }, 10000));
    QCOMPARE(p.viewer.events->named("onTrack")
                 .first()
                 .toMap()
                 .value("track")
                 .toMap()
                 .value("kind")
                 .toString(),
             QString("audio"));
    // The received level as the viewer's statistics report it. It is -1 while there is no inbound
    // report with a level, so a missing report is neither sound nor silence.
    auto level = [&] {
        const QVariantList stats =
            p.viewer.client->value("getStats", PeerPair::withPc(p.viewer, {}))
                .toMap()
                .value("stats")
                .toList();
        for (const QVariant& s : stats) {
            const QVariantMap v = s.toMap().value("values").toMap();
            if (s.toMap().value("type") == "inbound-rtp" && v.contains("audioLevel"))
                return v.value("audioLevel").toDouble();
        }
        return -1.0;
    };
    QVERIFY(spinUntil([&] { return level() > 0.05; }, 10000));
    QVERIFY(PeerPair::ok(
        p.host.client->call("setMicrophoneMute", {{"trackId", trackId}, {"mute", true}})));
    QVERIFY(spinUntil(
        [&] {
            const double l = level();
            // The lower bound matters: without it the -1 of a missing report would pass for
            // silence.
            return l >= 0 && l < 0.001;
        },
        10000));
    QVERIFY(PeerPair::ok(
        p.host.client->call("setMicrophoneMute", {{"trackId", trackId}, {"mute", false}})));
    // Unmuting brings the tone back over the same connection, without another negotiation.
    QVERIFY(spinUntil([&] { return level() > 0.05; }, 10000));
    // No camera on this side.
    QCOMPARE(p.host.client->call("getUserMedia", {{"constraints", QVariantMap{{"video", true}}}})
                 .message,
             QString("NotFoundError"));
}

// The application object and the tests are created inside the callback, so they come into being
// after the helper has done its preparations. The arguments handed to the callback are used and
// not those of main.
int main(int argc, char** argv) {
    return runInNetworkNamespace(argc, argv, [](int c, char** v) {
        QGuiApplication app(c, v);
        TestDisplayCapture test;
        return QTest::qExec(&test, c, v);
    });
}

#include "tst_display_capture.moc"
