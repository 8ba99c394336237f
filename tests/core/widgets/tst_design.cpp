/*
 * Pins the design values of the app: the four colour sets, the themes built from them, the type
 * scale, and the fade between two themes. Most tests build a value and compare it with fixed
 * numbers, so a changed colour or size shows up here first. The fade test is the exception: it
 * drives a style object through a fake clock that is shared by the whole class and has to be taken
 * away again at the end.
 */
#include <QtTest>

#include "app/core/design/kelvo_theme.h"
#include "toolkit/fake_clock.h"

using namespace kelvo::app;

class TestDesign : public QObject {
    Q_OBJECT
private slots:
    void colourSets_data();
    void colourSets();
    void tonesMapToTheirPairs();
    void colorsOfAThemeWithoutTheExtension();
    void lerpInterpolatesEveryColour();
    void themes_data();
    void themes();
    void styleFadesColoursBetweenThemes();
    void typeScale_data();
    void typeScale();
};

// The field is a position in KelvoColors::at. The tones come first as pairs, foreground on the
// even number and background on the odd one: warning background is 3, danger background 5, neutral
// 8 and 9. The rail colours and focus follow.
void TestDesign::colourSets_data() {
    QTest::addColumn<int>("set");  // 0 light, 1 dark, 2 high-contrast light, 3 high-contrast dark
    QTest::addColumn<int>("field");
    QTest::addColumn<quint32>("argb");
    QTest::newRow("light success fg") << 0 << 0 << 0xFF166534u;
    QTest::newRow("dark danger bg") << 1 << 5 << 0xFF3B1513u;
    QTest::newRow("hc light info fg") << 2 << 6 << 0xFF14206Fu;
    QTest::newRow("hc light warning bg is white") << 2 << 3 << 0xFFFFFFFFu;
    QTest::newRow("hc dark neutral fg is white") << 3 << 8 << 0xFFFFFFFFu;
    QTest::newRow("hc dark neutral bg is black") << 3 << 9 << 0xFF000000u;
    QTest::newRow("dark rail background") << 1 << 10 << 0xFF050C17u;
    QTest::newRow("hc rail selected fg") << 3 << 13 << 0xFF000000u;
    QTest::newRow("hc rail hover") << 2 << 14 << 0xFF2C3552u;
    QTest::newRow("light focus") << 0 << 15 << 0xFF0B62A8u;
    QTest::newRow("dark focus") << 1 << 15 << 0xFF8CC8F7u;
    QTest::newRow("hc dark focus") << 3 << 15 << 0xFFFFFFFFu;
}

void TestDesign::colourSets() {
    QFETCH(int, set);
    QFETCH(int, field);
    QFETCH(quint32, argb);
    // The order must match the numbering of the "set" column.
    const KelvoColors sets[] = {KelvoColors::light(), KelvoColors::dark(),
                                KelvoColors::highContrastLight(), KelvoColors::highContrastDark()};
    // rgba() gives 0xAARRGGBB, so the leading FF in each row also demands an opaque colour.
    QCOMPARE(sets[set].at(field).rgba(), argb);
}

void TestDesign::tonesMapToTheirPairs() {
    const KelvoColors c = KelvoColors::light();
    QCOMPARE(c.foreground(KelvoTone::Success), c.successForeground);
    QCOMPARE(c.background(KelvoTone::Warning), c.warningBackground);
    QCOMPARE(c.foreground(KelvoTone::Danger), c.dangerForeground);
    QCOMPARE(c.background(KelvoTone::Info), c.infoBackground);
    QCOMPARE(c.foreground(KelvoTone::Neutral), c.neutralForeground);
    // The number itself is part of the contract: as the fifth tone, Neutral lines up with the pair
    // at positions 8 and 9.
    QCOMPARE(int(KelvoTone::Neutral), 4);
}

// A theme without its own colour set falls back on its dark flag alone. The high contrast is lost
// on the way: the first theme gives highContrastDark while it has its set, and plain dark after
// the reset.
void TestDesign::colorsOfAThemeWithoutTheExtension() {
    KelvoTheme dark = KelvoTheme::make(true, true);
    QCOMPARE(kelvoColorsOf(dark), KelvoColors::highContrastDark());
    dark.colors.reset();
    QCOMPARE(kelvoColorsOf(dark), KelvoColors::dark());
    KelvoTheme light = KelvoTheme::make(false, false);
    light.colors.reset();
    QCOMPARE(kelvoColorsOf(light), KelvoColors::light());
}

// Both ends must be exact, so that a finished fade equals its target, and a missing partner leaves
// the colours as they are.
void TestDesign::lerpInterpolatesEveryColour() {
    const KelvoColors a = KelvoColors::light();
    const KelvoColors b = KelvoColors::dark();
    QCOMPARE(a.lerp(&b, 0), a);
    QCOMPARE(a.lerp(&b, 1), b);
    QCOMPARE(a.lerp(nullptr, 0.5), a);
    const KelvoColors mid = a.lerp(&b, 0.5);
    for (int i = 0; i < KelvoColors::kColorCount; ++i) {
        // The integer division here cuts off halves that lerp rounds up: 161.5 becomes 161 on one
        // side and 162 on the other. A difference of one is therefore allowed.
        QVERIFY(qAbs(mid.at(i).red() - (a.at(i).red() + b.at(i).red()) / 2) <= 1);
        QVERIFY(qAbs(mid.at(i).blue() - (a.at(i).blue() + b.at(i).blue()) / 2) <= 1);
    }
    // 0x65 to 0xDE halfway is 161.5, rounded away from zero.
    QCOMPARE(mid.successForeground, QColor(0x30, 0xA2, 0x5A));
}

void TestDesign::themes_data() {
    QTest::addColumn<bool>("dark");
    QTest::addColumn<bool>("highContrast");
    QTest::addColumn<quint32>("page");
    QTest::addColumn<quint32>("border");
    QTest::addColumn<quint32>("primary");
    QTest::newRow("light") << false << false << 0xFFF5F8FBu << 0xFFD5DFEAu << 0xFF0B62A8u;
    QTest::newRow("dark") << true << false << 0xFF07101Du << 0xFF2A3E5Au << 0xFF7CC0F5u;
    QTest::newRow("high-contrast light")
        << false << true << 0xFFFFFFFFu << 0xFF000000u << 0xFF0A3F6Eu;
    QTest::newRow("high-contrast dark")
        << true << true << 0xFF000000u << 0xFFFFFFFFu << 0xFFD4EBFDu;
}

void TestDesign::themes() {
    QFETCH(bool, dark);
    QFETCH(bool, highContrast);
    QFETCH(quint32, page);
    QFETCH(quint32, border);
    QFETCH(quint32, primary);
    const KelvoTheme t = KelvoTheme::make(dark, highContrast);
    QCOMPARE(t.background.rgba(), page);
    QCOMPARE(t.border.rgba(), border);
    QCOMPARE(t.scheme.primary.rgba(), primary);
    // In high contrast, surfaces do not stand out from the page by colour, which leaves that job
    // to the border.
    if (highContrast)
        QCOMPARE(t.background, t.scheme.surface);
    // rgb() leaves out the transparency, so this compares only the tint; the strength is checked
    // next.
    QCOMPARE(t.focusOverlay.rgb(), t.scheme.primary.rgb());
    // Alpha is stored in finite steps and does not come back as exactly 0.14, so it is rounded to
    // whole percent.
    QCOMPARE(qRound(t.focusOverlay.alphaF() * 100), 14);
    QCOMPARE(qRound(t.hoverOverlay.alphaF() * 100), 5);
    QCOMPARE(t.minTarget, 48);
    QCOMPARE(t.focusRingWidth, 2);
    QVERIFY(t.colors.has_value());
    QCOMPARE(t.colors->focus, t.colorsOrDefault().focus);
}

void TestDesign::styleFadesColoursBetweenThemes() {
    kelvo::FakeClock clock;
    // Set before the style is made, so that its frames run on this clock and not in real time.
    KelvoStyle::setClock(&clock);
    KelvoStyle style;
    QCOMPARE(style.colors(), KelvoColors::light());
    QSignalSpy spy(&style, &KelvoStyle::colorsChanged);
    style.setTheme(KelvoTheme::make(true, false));
    // The theme itself switches at once; only the colours take time.
    QCOMPARE(style.theme().dark, true);
    QCOMPARE(style.colors(), KelvoColors::light());   // nothing moves before the first frame
    // Half of 200 ms plus 4 moves the clock to 104. With a frame every 16 ms, the last one ran at
    // 96 and the next is due at 112, so the fade stands at 96 / 200 = 0.48.
    clock.advance(KelvoStyle::kAnimationMs / 2 + 4);  // frames at 16 .. 96 ms; the last one at 96
    const KelvoColors light = KelvoColors::light(), dark = KelvoColors::dark();
    QCOMPARE(style.colors(), light.lerp(&dark, 96.0 / 200.0));
    clock.advance(KelvoStyle::kAnimationMs);
    QCOMPARE(style.colors(), dark);
    QCOMPARE(clock.pendingTimers(), 0);  // the frames stop at the end
    const int frames = spy.count();
    // Twelve frames of 16 ms fit into 200 ms, the twelfth at 192, and each changes the colours.
    QVERIFY(frames >= 12);
    // A theme with the same colours changes nothing.
    KelvoTheme same = KelvoTheme::make(true, false);
    // Makes the theme differ in something other than colour, so the style cannot skip it merely
    // for being equal; still no fade may start.
    same.minTarget = 50;
    style.setTheme(same);
    QCOMPARE(clock.pendingTimers(), 0);
    // The pointer is static and would otherwise outlive the local clock it refers to.
    KelvoStyle::setClock(nullptr);
}

// The measured values travel in the row beside the expected ones, because a QTest column can't
// easily name a member of the scale.
void TestDesign::typeScale_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("weight");
    QTest::addColumn<double>("lineHeight");
    QTest::addColumn<int>("actualSize");
    QTest::addColumn<int>("actualWeight");
    QTest::addColumn<double>("actualLineHeight");
    const KelvoTypeScale s = KelvoTypeScale::make(Qt::black);
    auto row = [](const char* name, int size, int weight, double lh, const KelvoTextStyle& st) {
        QTest::newRow(name) << size << weight << lh << st.font.pixelSize() << int(st.font.weight())
                            << st.lineHeight;
    };
    row("displayLarge", 44, 700, 1.15, s.displayLarge);
    row("headlineMedium", 26, 700, 1.3, s.headlineMedium);
    row("titleLarge", 19, 600, 1.45, s.titleLarge);
    row("bodyLarge", 16, 400, 1.6, s.bodyLarge);
    row("labelSmall", 12, 600, 1.4, s.labelSmall);
}

// The check of bodyMedium does not depend on the row and repeats with each one. The order of the
// families matters: Qt tries them from the front, so the system fonts serve only when PlexArabic
// is not available.
void TestDesign::typeScale() {
    QFETCH(int, size);
    QFETCH(int, weight);
    QFETCH(double, lineHeight);
    QFETCH(int, actualSize);
    QFETCH(int, actualWeight);
    QFETCH(double, actualLineHeight);
    QCOMPARE(actualSize, size);
    QCOMPARE(actualWeight, weight);
    QCOMPARE(actualLineHeight, lineHeight);
    const KelvoTextStyle st = KelvoTypeScale::make(Qt::black).bodyMedium;
    QCOMPARE(st.font.families(), (QStringList{"PlexArabic", "Segoe UI", "Tahoma"}));
    QCOMPARE(st.font.letterSpacing(), 0.0);
}

QTEST_GUILESS_MAIN(TestDesign)
#include "tst_design.moc"
