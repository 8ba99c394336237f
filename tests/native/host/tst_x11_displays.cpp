/*
 * Runs the display and input code against an X server that the test starts itself, with two 1920
 * by 1080 outputs laid out through xrandr. Displays are read directly through X11Displays and also
 * through host calls, and pointer positions are read back from the server over a separate
 * connection. The server is shared by all the tests while each builds its own host. Qt Test runs
 * the slots in the order they are declared, and the last one switches the left output off without
 * restoring it, so tests that need both outputs must come before it.
 */
#include <QtTest>

#include "native/host/host_context.h"
#include "native/platform/x11/x11_connection.h"
#include "native/platform/x11/x11_displays.h"
#include "tests/native/host/host_harness.h"
#include "tests/support/xorg_dummy_display.h"
// Xlib last: its macros clash with Qt's names.
#include <X11/Xlib.h>

using namespace kelvo;
using namespace kelvo::test;

namespace {

// The left edge alone tells the two monitors apart because they sit side by side. Positions are
// whole pixels, so comparing doubles for equality is exact. An inactive output never matches,
// whatever its bounds are.
std::optional<platform::DisplayInfo> activeAt(platform::Displays& displays, double x) {
    for (const auto& d : displays.displays())
        if (d.active && d.bounds.x() == x)
            return d;
    return std::nullopt;
}

// Opens a connection of its own, so the answer is the server's pointer position and not something
// the host remembers. The result is in root coordinates, which start at the left monitor.
QPoint rootPointer(const QByteArray& name) {
    Display* dpy = XOpenDisplay(name.constData());
    Window root = 0, child = 0;
    int rx = -1, ry = -1, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    XCloseDisplay(dpy);
    return QPoint(rx, ry);
}

}  // namespace

// Two monitors side by side on an X server with the dummy driver: the main one (primary) and
// one to its left, which is later switched off as if unplugged.
class TestX11Displays : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void displaysAndIdentity();
    void inputLandsOnTheApprovedDisplay();
    void unpluggedDisplayIsRefused();

private:
    XorgDummyDisplay server_;
    FakeClock clock_;
};

void TestX11Displays::initTestCase() {
    QVERIFY2(server_.start(), qPrintable(server_.error()));
    QVERIFY2(server_.xrandr({"--output", "DUMMY0", "--mode", "1920x1080", "--primary"}),
             qPrintable(server_.error()));
    // The output has to have the mode in its list before the next command can select it.
    QVERIFY2(server_.xrandr({"--addmode", "DUMMY1", "1920x1080"}), qPrintable(server_.error()));
    QVERIFY2(server_.xrandr({"--output", "DUMMY1", "--mode", "1920x1080", "--left-of", "DUMMY0"}),
             qPrintable(server_.error()));
}

void TestX11Displays::displaysAndIdentity() {
    auto connection = platform::x11::X11Connection::open(server_.displayName());
    QVERIFY(connection);
    platform::x11::X11Displays displays(connection);
    const auto main = activeAt(displays, 0);
    const auto left = activeAt(displays, -1920);
    QVERIFY(main && left);
    QCOMPARE(displays.mainDisplayId(), main->id);
    QCOMPARE(left->bounds, QRectF(-1920, 0, 1920, 1080));
    // Root coordinates start at the left edge of DUMMY1, so the main display begins at 1920.
    // Bounds are reported relative to the main display instead: 0 - 1920 puts the left one at
    // -1920.
    QCOMPARE(displays.mainOrigin(), QPoint(1920, 0));
    // 32 hex digits and 4 hyphens, without braces.
    QCOMPARE(main->uuid.size(), 36);
    QCOMPARE(main->uuid, main->uuid.toUpper());
    QVERIFY(main->uuid != left->uuid);
    // Stable: the same output gives the same identity on a new connection.
    platform::x11::X11Displays again(platform::x11::X11Connection::open(server_.displayName()));
    QCOMPARE(again.display(left->id)->uuid, left->uuid);

    HostHarness h(platform::createSystemPlatform(clock_, server_.displayName()));
    QCOMPARE(h.call("primaryDisplay", QVariantMap{}).response.value,
             QVariant(QString::number(main->id)));
    // The identity joins the uuid and the bounds, each number with one decimal, so the same
    // monitor at another place or size gets a different string.
    QCOMPARE(h.call("displayIdentity", QVariantMap{{"sourceId", QString::number(left->id)}})
                 .response.value,
             QVariant(left->uuid + ":(-1920.0, 0.0, 1920.0, 1080.0)"));
    QCOMPARE(h.call("displayIdentity", QVariantMap{{"sourceId", QString::number(main->id)}})
                 .response.value,
             QVariant(main->uuid + ":(0.0, 0.0, 1920.0, 1080.0)"));
    // A disconnected output has no identity.
    for (const auto& d : displays.displays()) {
        if (d.active)
            continue;
        QVERIFY(!h.call("displayIdentity", QVariantMap{{"sourceId", QString::number(d.id)}})
                     .response.value.isValid());
        // One disconnected output is enough for this check.
        break;
    }
}

void TestX11Displays::inputLandsOnTheApprovedDisplay() {
    HostHarness h(platform::createSystemPlatform(clock_, server_.displayName()));
    QVERIFY(h.call("authorize", QVariantMap{{"enabled", true}}).isValue());
    const QVariantMap centre{{"action", "pointer"}, {"x", 0.5}, {"y", 0.5}, {"phase", "move"}};
    QVERIFY(h.call("input", centre).isValue());
    // The fractions apply to the main display, which is the target until another is selected: 1920
    // + 0.5 * 1920 = 2880 across and 0.5 * 1080 = 540 down.
    QCOMPARE(rootPointer(server_.displayName()), QPoint(1920 + 960, 540));

    platform::x11::X11Displays displays(platform::x11::X11Connection::open(server_.displayName()));
    const auto left = activeAt(displays, -1920);
    QVERIFY(left);
    QCOMPARE(h.call("selectDisplay", QVariantMap{{"sourceId", QString::number(left->id)}})
                 .response.value,
             QVariant(true));
    QVERIFY(h.call("authorize", QVariantMap{{"enabled", true}}).isValue());
    QVERIFY(h.call("input", centre).isValue());
    // The same fractions now count from the left display, whose root origin is 0, so the pointer
    // lands at 960 instead of 2880.
    QCOMPARE(rootPointer(server_.displayName()), QPoint(960, 540));
}

void TestX11Displays::unpluggedDisplayIsRefused() {
    HostHarness h(platform::createSystemPlatform(clock_, server_.displayName()));
    platform::x11::X11Displays displays(platform::x11::X11Connection::open(server_.displayName()));
    const auto left = activeAt(displays, -1920);
    QVERIFY(left);
    const QString id = QString::number(left->id);
    QCOMPARE(h.call("selectDisplay", QVariantMap{{"sourceId", id}}).response.value, QVariant(true));
    QVERIFY(h.call("authorize", QVariantMap{{"enabled", true}}).isValue());
    // The button is deliberately left down, so that there is something held when the display goes
    // away.
    QVERIFY(h.call("input",
                   QVariantMap{{"action", "pointer"}, {"x", 0.1}, {"y", 0.1}, {"phase", "down"}})
                .isValue());

    QVERIFY2(server_.xrandr({"--output", "DUMMY1", "--off"}), qPrintable(server_.error()));
    // Pointer input has nowhere sound to go while the approved display is gone.
    QVERIFY(h.call("input",
                   QVariantMap{{"action", "pointer"}, {"x", 0.5}, {"y", 0.5}, {"phase", "move"}})
                .isError("INPUT_REJECTED"));
    QVERIFY(!h.call("displayIdentity", QVariantMap{{"sourceId", id}}).response.value.isValid());
    QCOMPARE(h.call("selectDisplay", QVariantMap{{"sourceId", id}}).response.value,
             QVariant(false));
    // Losing the display has ended the authorization and cleared the held button, without any call
    // to release.
    QVERIFY(!h.host->control().armed);
    QVERIFY(h.host->control().buttons.isEmpty());
    QCOMPARE(h.host->control().display, left->id);  // unchanged by the refusal
    // The key is refused for a different reason than the pointer move above: control is no longer
    // armed, so the error is CONTROL_DISABLED and not INPUT_REJECTED.
    QVERIFY(h.call("input", QVariantMap{{"action", "key"}, {"key", "KeyA"}, {"down", true}})
                .isError("CONTROL_DISABLED"));
    // The remaining display is now the main one, at the origin.
    platform::x11::X11Displays after(platform::x11::X11Connection::open(server_.displayName()));
    // A new connection is opened after the change. DUMMY0 was at 0 before as well, being the main
    // display, so it is the missing entry at -1920 that shows the change.
    QVERIFY(activeAt(after, 0));
    QVERIFY(!activeAt(after, -1920));
}

QTEST_MAIN(TestX11Displays)
#include "tst_x11_displays.moc"
