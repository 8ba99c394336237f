/*
 * These tests pin down the geometry that places a remote screen, the stage, inside a window area.
 * Each case builds a constant SessionViewport from a centre, a fill flag, insets, an area size, an
 * aspect ratio and a zoom, then compares its rectangles and point mappings with figures worked out
 * by hand. Methods that return a new centre are checked by building a second viewport from that
 * centre and asking where a point now lies. The band height, screen top, aspect and start centre
 * rules are called directly as free functions. The test object keeps no state, so the cases can
 * run in any order.
 */
#include <QtTest>
#include <cmath>
#include <limits>

#include "app/session_screen/session_viewport.h"

using kelvo::app::SessionViewport;

namespace {

// The tolerance is absolute, so it also works for coordinates at or near 0, where a relative one
// would allow nothing. A NaN coordinate makes the comparison false and so fails the test.
bool near(QPointF a, QPointF b) {
    return std::abs(a.x() - b.x()) < 1e-9 && std::abs(a.y() - b.y()) < 1e-9;
}
// Comparing opposite corners covers the size as well: a wrong width or height shows up as a
// shifted bottom right corner.
bool near(const QRectF& a, const QRectF& b) {
    return near(a.topLeft(), b.topLeft()) && near(a.bottomRight(), b.bottomRight());
}
QString text(const QRectF& r) {
    return QStringLiteral("(%1, %2)-(%3, %4)")
        .arg(r.left())
        .arg(r.top())
        .arg(r.right())
        .arg(r.bottom());
}
QString text(QPointF p) {
    return QStringLiteral("(%1, %2)").arg(p.x()).arg(p.y());
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// QTest runs a slot whose name ends in _data first and then calls the slot without that ending
// once per row, so the two names must stay in step.
class TestSessionViewport : public QObject {
    Q_OBJECT
private slots:
    void construction_data();
    void construction();
    void unusableGeometryGivesAnEmptyStage_data();
    void unusableGeometryGivesAnEmptyStage();
    void fitIgnoresTheCentre();
    void sourceClampsAndStagePointDoesNot();
    void containsTakesLeftAndTopEdgesOnly();
    void panFollowsTheDrag();
    void reveal_data();
    void reveal();
    void centerAfterZoom();
    void bandHeight_data();
    void bandHeight();
    void aspectRatio_data();
    void aspectRatio();
    void filledScreenShowsItsTopOnTheDesktop();
};

void TestSessionViewport::construction_data() {
    QTest::addColumn<QPointF>("centre");
    QTest::addColumn<bool>("fill");
    QTest::addColumn<QMarginsF>("insets");
    QTest::addColumn<QSizeF>("size");
    QTest::addColumn<double>("aspect");
    QTest::addColumn<double>("zoom");
    QTest::addColumn<QRectF>("bounds");
    QTest::addColumn<QRectF>("stage");

    const QMarginsF none;
    // Aspect 2 fills 1000 x 500 exactly, so zoom 2 gives a stage of 2000 x 1000. The centre is the
    // stage fraction placed at the middle of the bounds: left = 500 - 0.25 * 2000 = 0 and top =
    // 250 - 0.5 * 1000 = -250.
    QTest::newRow("example: fit, zoom 2, centre (0.25, 0.5)")
        << QPointF(0.25, 0.5) << false << none << QSizeF(1000, 500) << 2.0 << 2.0
        << QRectF(0, 0, 1000, 500) << QRectF(QPointF(0, -250), QPointF(2000, 750));
    // The height is the limit here: 500 * 4 / 3 = 666.67 wide, with the spare width split equally
    // left and right.
    QTest::newRow("fit at zoom 1 touches top and bottom, centred across")
        << QPointF(0.5, 0.5) << false << none << QSizeF(1000, 500) << (4.0 / 3) << 1.0
        << QRectF(0, 0, 1000, 500) << QRectF(500 - 333.3333333333333, 0, 666.6666666666666, 500);
    // The insets leave 960 x 540. Aspect 2 at full width needs 480 of the height, and the spare 60
    // is halved, which puts the top at 20 + 30 = 50.
    QTest::newRow("fit keeps the insets clear")
        << QPointF(0.5, 0.5) << false << QMarginsF(10, 20, 30, 40) << QSizeF(1000, 600) << 2.0
        << 1.0 << QRectF(QPointF(10, 20), QPointF(970, 560)) << QRectF(10, 50, 960, 480);
    // To cover a height of 600 at aspect 2 the stage must be 1200 wide, so 100 px hang over at the
    // left and at the right.
    QTest::newRow("fill ignores the insets and overflows vertically")
        << QPointF(0.5, 0.5) << true << QMarginsF(10, 20, 30, 40) << QSizeF(1000, 600) << 2.0 << 1.0
        << QRectF(0, 0, 1000, 600) << QRectF(-100, 0, 1200, 600);
    // Unclamped, the left edge would be at 500 - 0 = 500 and leave half the area bare. The clamp
    // pulls it back to 0.
    QTest::newRow("fill, centre 0: left edge flush")
        << QPointF(0, 0.5) << true << none << QSizeF(1000, 600) << 2.0 << 1.0
        << QRectF(0, 0, 1000, 600) << QRectF(0, 0, 1200, 600);
    // The mirrored case: 500 - 1200 = -700 would put the right edge at 500, so the left edge is
    // held at 1000 - 1200 = -200.
    QTest::newRow("fill, centre 1: right edge flush")
        << QPointF(1, 0.5) << true << none << QSizeF(1000, 600) << 2.0 << 1.0
        << QRectF(0, 0, 1000, 600) << QRectF(-200, 0, 1200, 600);
    QTest::newRow("fill, wide window: top edge at centre 0")
        << QPointF(0.5, 0) << true << none << QSizeF(1600, 600) << (16.0 / 9) << 1.0
        << QRectF(0, 0, 1600, 600) << QRectF(0, 0, 1600, 900);
    QTest::newRow("fill, wide window: centre 0.5 cuts both ends")
        << QPointF(0.5, 0.5) << true << none << QSizeF(1600, 600) << (16.0 / 9) << 1.0
        << QRectF(0, 0, 1600, 600) << QRectF(0, -150, 1600, 900);
    // With no overflow there is nothing to pan. Applying the centre would give a left edge of 500
    // - 900 = -400, so an axis that just fits has to ignore it.
    QTest::newRow("exactly as wide as the bounds: centred, not clamped")
        << QPointF(0.9, 0.5) << false << none << QSizeF(1000, 500) << 2.0 << 1.0
        << QRectF(0, 0, 1000, 500) << QRectF(0, 0, 1000, 500);
    // The stage is 3200 x 2400. The raw position (400 - 3200, 300 - 2400) = (-2800, -2100) is
    // clamped to (800 - 3200, 600 - 2400) = (-2400, -1800).
    QTest::newRow("zoom 4 clamped at the far corner")
        << QPointF(1, 1) << false << none << QSizeF(800, 600) << (4.0 / 3) << 4.0
        << QRectF(0, 0, 800, 600) << QRectF(-2400, -1800, 3200, 2400);
}

void TestSessionViewport::construction() {
    QFETCH(QPointF, centre);
    QFETCH(bool, fill);
    QFETCH(QMarginsF, insets);
    QFETCH(QSizeF, size);
    QFETCH(double, aspect);
    QFETCH(double, zoom);
    QFETCH(QRectF, bounds);
    QFETCH(QRectF, stage);
    const SessionViewport v(centre, fill, insets, size, aspect, zoom);
    QVERIFY2(near(v.bounds(), bounds), qPrintable(text(v.bounds())));
    QVERIFY2(near(v.stage(), stage), qPrintable(text(v.stage())));
    QVERIFY(!v.empty());
    // The stage never leaves a gap at an edge of the bounds it overflows.
    if (v.stage().width() > v.bounds().width())
        QVERIFY(v.stage().left() <= v.bounds().left() && v.stage().right() >= v.bounds().right());
    if (v.stage().height() > v.bounds().height())
        QVERIFY(v.stage().top() <= v.bounds().top() && v.stage().bottom() >= v.bounds().bottom());
}

void TestSessionViewport::unusableGeometryGivesAnEmptyStage_data() {
    QTest::addColumn<QSizeF>("size");
    QTest::addColumn<QMarginsF>("insets");
    QTest::addColumn<double>("aspect");
    QTest::newRow("zero width") << QSizeF(0, 500) << QMarginsF() << 2.0;
    QTest::newRow("zero height") << QSizeF(1000, 0) << QMarginsF() << 2.0;
    // The left and right insets add up to the full width of 100, which leaves bounds of zero width
    // although the size itself is usable.
    QTest::newRow("insets eat the area") << QSizeF(100, 100) << QMarginsF(50, 0, 50, 0) << 2.0;
    QTest::newRow("aspect 0") << QSizeF(1000, 500) << QMarginsF() << 0.0;
    QTest::newRow("negative aspect") << QSizeF(1000, 500) << QMarginsF() << -1.5;
    QTest::newRow("infinite aspect") << QSizeF(1000, 500) << QMarginsF() << kInf;
    // Ordered comparisons with NaN are false, so a plain test for zero or less would let this
    // value through.
    QTest::newRow("NaN aspect") << QSizeF(1000, 500) << QMarginsF() << kNaN;
}

void TestSessionViewport::unusableGeometryGivesAnEmptyStage() {
    QFETCH(QSizeF, size);
    QFETCH(QMarginsF, insets);
    QFETCH(double, aspect);
    // The centre is deliberately off the middle and the zoom is not 1, so the 0.5 results below
    // cannot be the constructor's arguments coming back.
    const SessionViewport v({0.3, 0.7}, false, insets, size, aspect, 2);
    QVERIFY(v.empty());
    QCOMPARE(v.stage(), QRectF(0, 0, 0, 0));
    for (const QPointF p : {QPointF(0, 0), QPointF(10, 10), QPointF(-5, 900)}) {
        // Without a stage there is nothing to divide by, so the mapping answers with the middle
        // for any point, near or far.
        QCOMPARE(v.source(p), QPointF(0.5, 0.5));
        QVERIFY(!v.contains(p));
    }
    QCOMPARE(v.centerAfterZoom({10, 10}, 2), QPointF(0.5, 0.5));
}

// At zoom 1 a fitted stage overflows on neither axis: 16:9 in 1000 x 500 is about 889 x 500. Both
// axes are therefore centred, whatever centre is stored.
void TestSessionViewport::fitIgnoresTheCentre() {
    const SessionViewport a({0.5, 0.5}, false, {}, {1000, 500}, 16.0 / 9, 1);
    for (const QPointF c : {QPointF(0, 0), QPointF(1, 1), QPointF(0.2, 0.9)}) {
        const SessionViewport b(c, false, {}, {1000, 500}, 16.0 / 9, 1);
        QVERIFY2(near(a.stage(), b.stage()), qPrintable(text(c)));
    }
    // Two opposite edges touched, inside the bounds.
    QVERIFY(a.bounds().contains(a.stage()));
    // QCOMPARE's tolerance for doubles is relative, so against 0.0 this is in effect an exact
    // comparison.
    QCOMPARE(a.stage().top(), 0.0);
    QCOMPARE(a.stage().bottom(), 500.0);
}

void TestSessionViewport::sourceClampsAndStagePointDoesNot() {
    const SessionViewport v({0.5, 0.5}, false, {}, {1000, 500}, 2, 1);  // stage = bounds
    QCOMPARE(v.source({250, 125}), QPointF(0.25, 0.25));
    // Each axis is clamped by itself: -40 becomes 0, and 600 / 500 = 1.2 becomes 1.
    QCOMPARE(v.source({-40, 600}), QPointF(0, 1));
    QCOMPARE(v.source({5000, -1}), QPointF(1, 0));
    // The inverse mapping extrapolates, 1.5 * 1000 and -0.5 * 500, so a caller can tell how far
    // outside the stage a remote point lies.
    QCOMPARE(v.stagePoint({1.5, -0.5}), QPointF(1500, -250));
    // Round trip inside the stage.
    QVERIFY(near(v.source(v.stagePoint({0.37, 0.81})), QPointF(0.37, 0.81)));
}

// The area is half open: x from 250 up to but not including 750, and y from 0 up to but not
// including 500.
void TestSessionViewport::containsTakesLeftAndTopEdgesOnly() {
    const SessionViewport v({0.5, 0.5}, false, {}, {1000, 500}, 1, 1);  // stage (250,0)-(750,500)
    QVERIFY(v.contains({250, 0}));
    QVERIFY(v.contains({749.9, 499.9}));
    QVERIFY(!v.contains({750, 100}));
    QVERIFY(!v.contains({300, 500}));
    QVERIFY(!v.contains({100, 100}));  // the letterbox
    // A stage beyond its bounds counts only inside the bounds.
    const SessionViewport zoomed({0.5, 0.5}, false, {}, {1000, 500}, 2, 2);
    // The zoomed stage runs from x = -500 to 1500, so x = 1200 lies on the stage but beyond the
    // 1000 px wide bounds.
    QVERIFY(!zoomed.contains({1200, 100}));
    QVERIFY(zoomed.contains({999, 100}));
}

void TestSessionViewport::panFollowsTheDrag() {
    // A drag is divided by the stage size and subtracted from the centre: 100 / 2000 = 0.05 gives
    // 0.45, and -250 / 1000 gives 0.75. A huge drag, 5000 / 2000 = 2.5, ends at 0.
    const SessionViewport v({0.5, 0.5}, false, {}, {1000, 500}, 2, 2);  // stage 2000 x 1000
    // Dragging the picture 100 px right shows what lay to its left.
    QVERIFY(near(v.pan({100, 0}), QPointF(0.45, 0.5)));
    QVERIFY(near(v.pan({0, -250}), QPointF(0.5, 0.75)));
    // A pan centre never leaves 0..1.
    QCOMPARE(v.pan({5000, 5000}), QPointF(0, 0));
}

// The rows expect a margin of 20 px, or half the side where that is smaller. In the first row 15
// px of travel over a stage 1200 wide moves the centre from 0.5 to 0.5125.
void TestSessionViewport::reveal_data() {
    QTest::addColumn<QSizeF>("size");
    QTest::addColumn<QPointF>("layoutPoint");
    QTest::addColumn<QPointF>("wanted");  // where the point lies after the reveal
    // Fill at 1000 x 600 with aspect 2: the stage reaches 100 px beyond each side.
    QTest::newRow("5 px inside the right edge moves to 20 px inside")
        << QSizeF(1000, 600) << QPointF(995, 300) << QPointF(980, 300);
    QTest::newRow("already inside: unchanged")
        << QSizeF(1000, 600) << QPointF(500, 300) << QPointF(500, 300);
    // 1000 x 30: the vertical margin is 15 (half the height).
    QTest::newRow("30 px high: the margin is 15")
        << QSizeF(1000, 30) << QPointF(500, 2) << QPointF(500, 15);
}

void TestSessionViewport::reveal() {
    QFETCH(QSizeF, size);
    QFETCH(QPointF, layoutPoint);
    QFETCH(QPointF, wanted);
    const SessionViewport v({0.5, 0.5}, true, {}, size, 2, 1);
    // The rows give a window position. Turning it into a remote fraction first lets the same
    // remote point be followed into the second viewport.
    const QPointF p = v.source(layoutPoint);
    const QPointF centre = v.reveal(p);
    QVERIFY(centre.x() >= 0 && centre.x() <= 1 && centre.y() >= 0 && centre.y() <= 1);
    const SessionViewport after(centre, true, {}, size, 2, 1);
    QVERIFY2(near(after.stagePoint(p), wanted), qPrintable(text(after.stagePoint(p))));
    // When nothing has to move, the result is the fraction now at the middle of the bounds, which
    // is the centre in effect after clamping.
    if (layoutPoint == wanted)
        QVERIFY(near(centre, v.source(v.bounds().center())));
}

void TestSessionViewport::centerAfterZoom() {
    const SessionViewport v({0.3, 0.6}, false, {}, {1000, 500}, 2, 2);
    // Ratio 1: the point now at the centre, wherever the focal point lies.
    for (const QPointF f : {QPointF(0, 0), QPointF(900, 400), QPointF(123, 45)})
        QVERIFY2(near(v.centerAfterZoom(f, 1), v.source(v.bounds().center())), qPrintable(text(f)));
    // Zooming 2 -> 3 around a focal point keeps the remote point under it.
    const QPointF focal(700, 150);
    // The stage starts at (-100, -350), so the focal point lies over (800 / 2000, 500 / 1000) =
    // (0.4, 0.5).
    const QPointF under = v.source(focal);
    // The argument is a ratio to the current zoom, not a new zoom: 2 * 1.5 = 3. The 3000 x 1500
    // stage must start at 700 - 0.4 * 3000 = -500, which makes the centre x (500 + 500) / 3000 =
    // 0.333.
    const QPointF centre = v.centerAfterZoom(focal, 1.5);
    const SessionViewport zoomed(centre, false, {}, {1000, 500}, 2, 3);
    QVERIFY2(near(zoomed.source(focal), under),
             qPrintable(text(zoomed.source(focal)) + text(under)));
    // Ratio 0 or below: the point at the centre.
    QCOMPARE(v.centerAfterZoom(focal, 0), v.source(v.bounds().center()));
    QCOMPARE(v.centerAfterZoom(focal, -1), v.source(v.bounds().center()));
    // The clamps hold at a corner.
    const QPointF corner = v.centerAfterZoom({0, 0}, 0.5);
    QVERIFY(corner.x() >= 0 && corner.y() >= 0);
}

// The rows fit 32 percent of the height, capped at 70 with the toolbar and 48 without: 100 gives
// 32 either way, and 218.75 * 0.32 meets the cap of 70 exactly.
void TestSessionViewport::bandHeight_data() {
    QTest::addColumn<double>("areaHeight");
    QTest::addColumn<bool>("toolbarShown");
    QTest::addColumn<double>("band");
    QTest::newRow("1000 high, toolbar shown") << 1000.0 << true << 70.0;
    QTest::newRow("1000 high, toolbar hidden") << 1000.0 << false << 48.0;
    QTest::newRow("100 high, shown") << 100.0 << true << 32.0;
    QTest::newRow("100 high, hidden") << 100.0 << false << 32.0;
    QTest::newRow("218.75 high: exactly 70") << 218.75 << true << 70.0;
}

void TestSessionViewport::bandHeight() {
    QFETCH(double, areaHeight);
    QFETCH(bool, toolbarShown);
    QFETCH(double, band);
    QCOMPARE(kelvo::app::stage_rules::bandHeight(areaHeight, toolbarShown), band);
    // The remote screen starts below the band (and the top inset) except in the phone layout.
    QCOMPARE(kelvo::app::stage_rules::screenTop(false, band, 0), band);
    QCOMPARE(kelvo::app::stage_rules::screenTop(false, band, 24), band + 24);
    // The phone layout ignores both the band and the inset, so the screen starts at the very top.
    QCOMPARE(kelvo::app::stage_rules::screenTop(true, band, 24), 0.0);
}

void TestSessionViewport::aspectRatio_data() {
    QTest::addColumn<QSizeF>("video");
    QTest::addColumn<int>("rotation");
    QTest::addColumn<QSizeF>("renderer");
    QTest::addColumn<double>("aspect");
    // A default QSizeF is -1 x -1, not 0 x 0, so an unknown renderer size arrives as negative
    // numbers.
    QTest::newRow("1920 x 1080") << QSizeF(1920, 1080) << 0 << QSizeF() << 1920.0 / 1080;
    QTest::newRow("1920 x 1080 turned 90") << QSizeF(1920, 1080) << 90 << QSizeF() << 0.5625;
    // The renderer's square size has no effect, because a known video size comes first.
    QTest::newRow("turned 270") << QSizeF(1920, 1080) << 270 << QSizeF(10, 10) << 0.5625;
    QTest::newRow("turned 180: as it is") << QSizeF(1920, 1080) << 180 << QSizeF() << 1920.0 / 1080;
    // Fractions are cut off rather than rounded: 800.7 counts as 800, and 600.2 as 600.
    QTest::newRow("no video size: the renderer's whole pixels")
        << QSizeF() << 0 << QSizeF(800.7, 600.2) << 800.0 / 600;
    QTest::newRow("renderer below one pixel: 16 / 9")
        << QSizeF() << 0 << QSizeF(0.5, 600) << 16.0 / 9;
    // One side of zero is enough to make the video size unusable, even though the height is known.
    QTest::newRow("nothing known: 16 / 9") << QSizeF(0, 1080) << 0 << QSizeF() << 16.0 / 9;
}

void TestSessionViewport::aspectRatio() {
    QFETCH(QSizeF, video);
    QFETCH(int, rotation);
    QFETCH(QSizeF, renderer);
    QFETCH(double, aspect);
    QCOMPARE(kelvo::app::stage_rules::aspect(video.width(), video.height(), rotation,
                                             renderer.width(), renderer.height()),
             aspect);
}

void TestSessionViewport::filledScreenShowsItsTopOnTheDesktop() {
    using kelvo::app::stage_rules::centre;
    // A window wider than the remote screen's shape, filled at zoom 1: the top edge at the top
    // of the area, the bottom cut.
    const QPointF c = centre(false, true, 1, {0.5, 0.5});
    // The arguments are phone layout, fill, zoom and the stored centre. Only y is replaced; x
    // stays at the stored 0.5.
    QCOMPARE(c, QPointF(0.5, 0.0));
    const SessionViewport desktop(c, true, {}, {1600, 600}, 16.0 / 9, 1);
    QCOMPARE(desktop.stage().top(), 0.0);
    QVERIFY(desktop.stage().bottom() > 600);
    // In the phone layout the same is cut equally at top and bottom.
    const SessionViewport phone(centre(true, true, 1, {0.5, 0.5}), true, {}, {1600, 600}, 16.0 / 9,
                                1);
    // The stage is 900 high in an area of 600: 300 - 0.5 * 900 = -150.
    QCOMPARE(phone.stage().top(), -150.0);
    // After any pan, or zoomed, or fitted, the stored centre applies.
    QCOMPARE(centre(false, true, 1, {0.5, 0.6}), QPointF(0.5, 0.6));
    // This row and the next each change one condition of the special case, zoom or fill, and get
    // the stored centre back untouched.
    QCOMPARE(centre(false, true, 2, {0.5, 0.5}), QPointF(0.5, 0.5));
    QCOMPARE(centre(false, false, 1, {0.5, 0.5}), QPointF(0.5, 0.5));
}

// Only value types are tested, so a core application is enough and no display is needed.
QTEST_GUILESS_MAIN(TestSessionViewport)
#include "tst_session_viewport.moc"
