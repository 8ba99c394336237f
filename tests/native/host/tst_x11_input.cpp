/*
 * Sends key, pointer, text and scroll actions through the host and compares them with the X events
 * an ordinary client receives. Before each test, init builds a new host, puts a focused window
 * over the whole screen and authorizes input; cleanup takes both down again, so held keys and
 * unread events do not carry over. Each test sends its actions first and then collects events with
 * take, which waits for a minimum count or a timeout and hands over whatever has arrived. Indexes
 * into that list follow the order of sending.
 */
#include <QtTest>

#include "native/platform/x11/x11_connection.h"
#include "native/platform/x11/x11_displays.h"
#include "native/platform/x11/x11_input.h"
#include "tests/native/host/host_harness.h"
// Xlib last: its macros clash with Qt's names.
#include "tests/native/host/x_test_window.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

QVariantMap key(const QString& name, bool down) {
    return {{"action", "key"}, {"key", name}, {"down", down}};
}
// x and y are fractions of the display, from 0 to 1. Buttons are numbered 0 left, 1 right and 2
// middle, unlike X, where those are 1, 3 and 2.
QVariantMap pointer(double x, double y, const QString& phase, qint64 button = 0) {
    return {{"action", "pointer"}, {"x", x}, {"y", y}, {"phase", phase}, {"button", button}};
}

}  // namespace

// Injection into the real X display the suite runs under (Xvfb, one 1920 by 1080 screen), seen
// by an ordinary X client window.
class TestX11Input : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void clickAtTheFarCorner();
    void doubleClickAndButtons();
    void shiftedKeyTypesCapital();
    void textOutsideTheKeyboard();
    void mixedText();
    void scrollSteps();
    void releaseLiftsHeldInput();

private:
    FakeClock clock_;
    std::unique_ptr<HostHarness> host_;
    std::unique_ptr<XTestWindow> window_;
};

void TestX11Input::initTestCase() {
    QVERIFY2(!qgetenv("DISPLAY").isEmpty(), "these tests need the X display of scripts/test");
}

void TestX11Input::init() {
    host_ = std::make_unique<HostHarness>(platform::createSystemPlatform(clock_));
    window_ = std::make_unique<XTestWindow>(QRect(0, 0, 1920, 1080));
    QVERIFY(window_->ok());
    const QVariantMap permissions = host_->call("permissions").response.value.toMap();
    // Without this permission the later tests could not inject anything, so the failure is
    // reported here.
    QCOMPARE(permissions.value("input"), QVariant(true));
    QVERIFY(host_->call("authorize", QVariantMap{{"enabled", true}}).isValue());
    window_->take(0, 50);
}

void TestX11Input::cleanup() {
    host_.reset();
    window_.reset();
}

void TestX11Input::clickAtTheFarCorner() {
    QVERIFY(host_->call("input", pointer(1, 1, "down")).isValue());
    QVERIFY(host_->call("input", pointer(1, 1, "up")).isValue());
    const auto events = window_->take(2);
    QCOMPARE(events.size(), 2);
    QCOMPARE(events[0].type, ButtonPress);
    QCOMPARE(events[0].button, 1u);
    // 1 maps to the last pixel and not to the width: 1919 and 1079, since 1920 and 1080 would lie
    // outside the screen.
    QCOMPARE(events[0].root, QPoint(1919, 1079));
    QCOMPARE(events[1].type, ButtonRelease);
}

void TestX11Input::doubleClickAndButtons() {
    for (int i = 0; i < 2; ++i) {
        QVERIFY(host_->call("input", pointer(0.25, 0.5, "down")).isValue());
        QVERIFY(host_->call("input", pointer(0.25, 0.5, "up")).isValue());
    }
    QVERIFY(host_->call("input", pointer(0.5, 0.5, "down", 1)).isValue());
    QVERIFY(host_->call("input", pointer(0.5, 0.5, "up", 1)).isValue());
    QVERIFY(host_->call("input", pointer(0.5, 0.5, "down", 2)).isValue());
    QVERIFY(host_->call("input", pointer(0.5, 0.5, "up", 2)).isValue());
    // Four clicks give a press and a release each, so presses sit at the even indexes 0, 2, 4 and
    // 6.
    const auto events = window_->take(8);
    QCOMPARE(events.size(), 8);
    // 0.25 * 1920 = 480 and 0.5 * 1080 = 540.
    QCOMPARE(events[0].root, QPoint(480, 540));
    QCOMPARE(events[2].type, ButtonPress);  // the second click of the pair
    QCOMPARE(events[2].button, 1u);
    QCOMPARE(events[4].button, 3u);  // right
    QCOMPARE(events[6].button, 2u);  // middle
}

void TestX11Input::shiftedKeyTypesCapital() {
    QVERIFY(host_->call("input", key("ShiftLeft", true)).isValue());
    QVERIFY(host_->call("input", key("KeyA", true)).isValue());
    QVERIFY(host_->call("input", key("KeyA", false)).isValue());
    QVERIFY(host_->call("input", key("ShiftLeft", false)).isValue());
    QVERIFY(host_->call("input", key("KeyA", true)).isValue());
    QVERIFY(host_->call("input", key("KeyA", false)).isValue());
    const auto events = window_->take(6);
    QCOMPARE(events.size(), 6);
    QCOMPARE(events[1].type, KeyPress);
    // Index 0 is the Shift press, so 1 is the first A press. Shift goes up at 3, and the press at
    // 4 must give the small letter again.
    QCOMPARE(events[1].text, QString("A"));
    QCOMPARE(events[4].text, QString("a"));
}

void TestX11Input::textOutsideTheKeyboard() {
    // Typed as themselves, even while Shift is held.
    QVERIFY(host_->call("input", key("ShiftLeft", true)).isValue());
    // Four characters, the second of them outside the 16-bit range and so two QChars long. The
    // literal is split because the b after it would otherwise be read as part of the hex escape.
    const QString text = QString::fromUtf8(
        "\xC3\xA9\xF0\x9D\x84\x9E"
        "b\xC3\xA9");
    QVERIFY(host_->call("input", QVariantMap{{"action", "text"}, {"text", text}}).isValue());
    QVERIFY(host_->call("input", key("ShiftLeft", false)).isValue());
    QList<char32_t> typed;
    // At least ten events are due: two for Shift and two for each of the four characters. Shift's
    // own presses are left out of the comparison.
    for (const auto& e : window_->take(10))
        if (e.type == KeyPress && e.keysym != 0xffe1)
            typed.append(keysymCharacter(e.keysym));
    QCOMPARE(typed, (QList<char32_t>{0xe9, 0x1d11e, 'b', 0xe9}));
}

void TestX11Input::mixedText() {
    // Keys of the keyboard (with Shift where needed) and borrowed codes, in one text.
    const QString text = QString::fromUtf8("Hi, World! ~{x}=42 \xC3\xBC\xC3\xB1 \xCE\xA9\xD0\x96 \"q\" a-Z");
    QVERIFY(host_->call("input", QVariantMap{{"action", "text"}, {"text", text}}).isValue());
    QList<char32_t> typed;
    // The text has 32 characters, so this asks for 32 * 2 + 40 = 104 events, leaving room for
    // modifier presses. If fewer come, the wait ends after 1000 ms. The filter drops modifier
    // keysyms but keeps Latin-1 ones and those that carry a code point.
    for (const auto& e : window_->take(int(text.size()) * 2 + 40, 1000))
        if (e.type == KeyPress && !(e.keysym >= 0xfe00 && e.keysym < 0x01000000))
            typed.append(keysymCharacter(e.keysym));
    QList<char32_t> expected;
    for (char32_t c : text.toUcs4()) expected.append(c);
    QCOMPARE(typed, expected);
    // Nothing stays held after typing.
    QVERIFY(host_->call("input", key("KeyA", true)).isValue());
    QVERIFY(host_->call("input", key("KeyA", false)).isValue());
    const auto after = window_->take(2);
    // A Shift left down would make this a capital A. With no event at all, value(0) gives an empty
    // one and the comparison fails instead of reading past the end.
    QCOMPARE(after.value(0).text, QString("a"));
}

void TestX11Input::scrollSteps() {
    const int step = platform::x11::X11Input::kPixelsPerStep;
    QVERIFY(host_->call("input", QVariantMap{{"action", "scroll"}, {"delta", 2 * step}}).isValue());
    QVERIFY(
        host_->call("input", QVariantMap{{"action", "scroll"}, {"delta", -step}, {"deltaX", step}})
            .isValue());
    QList<unsigned> pressed;
    // Each wheel step is a button press and release, so four steps make eight events. Only the
    // presses are counted.
    for (const auto& e : window_->take(8))
        if (e.type == ButtonPress)
            pressed.append(e.button);
    // Down twice, then up once and left once.
    QCOMPARE(pressed, (QList<unsigned>{5, 5, 4, 7}));
}

void TestX11Input::releaseLiftsHeldInput() {
    QVERIFY(host_->call("input", key("ControlLeft", true)).isValue());
    QVERIFY(host_->call("input", pointer(0.5, 0.5, "down")).isValue());
    // Takes the two presses out of the queue, so the next take sees only what release causes.
    QCOMPARE(window_->take(2).size(), 2);
    QVERIFY(host_->call("release").isValue());
    const auto events = window_->take(2);
    QCOMPARE(events.size(), 2);
    // Keys are lifted before buttons, and the order is part of what is checked.
    QCOMPARE(events[0].type, KeyRelease);
    QCOMPARE(events[1].type, ButtonRelease);
    QVERIFY(host_->call("input", key("KeyA", true)).isError("CONTROL_DISABLED"));
}

QTEST_MAIN(TestX11Input)
#include "tst_x11_input.moc"
