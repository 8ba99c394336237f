// The window driver against the real kelvo-remote: signed out, in a network namespace of its
// own, on an Xvfb of its own, reaching the test server through the namespace's loopback.
#include <QDir>
#include <QFile>
#include <QtTest>
#include <memory>

#include <X11/Xlib.h>

#include "tests/support/network_namespace.h"
#include "tests/support/test_server_process.h"
#include "tests/support/window_driver.h"
#include "tests/support/xvfb_display.h"

using namespace kelvo::test;

namespace {

// Xlib's default error handler ends the process. A window can vanish between being listed and
// being queried, and with this handler that query just fails and the window is skipped.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

// Whether a mapped window titled "Kelvo Remote" is on the display (no window manager there:
// the app's windows are the root's children).
bool appWindowShown(const QByteArray& displayName) {
    // Every call opens and closes a connection of its own, so the function can be polled. A
    // display that can't be opened counts as "not shown".
    Display* d = XOpenDisplay(displayName.constData());
    if (!d)
        return false;
    // The handler is set for the whole process and stays in place after the return.
    XSetErrorHandler(ignoreXErrors);
    Window root = DefaultRootWindow(d), parent = 0, rootOut = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    bool shown = false;
    if (XQueryTree(d, root, &rootOut, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n && !shown; ++i) {
            char* name = nullptr;
            XWindowAttributes attrs;
            if (XFetchName(d, children[i], &name) && name) {
                // The title is compared first, so attributes are read only for a matching window.
                // IsViewable rather than "exists": a window that was created but not yet mapped
                // doesn't count.
                shown = QByteArray(name) == "Kelvo Remote" &&
                        XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable;
                XFree(name);
            }
        }
        // Xlib hands over the child list as one allocation, and null when the root has no
        // children.
        if (children)
            XFree(children);
    }
    XCloseDisplay(d);
    return shown;
}

// The temporary folder is used only when the variable is unset. mkpath also succeeds when the
// folder is already there, so repeated runs share it.
QString screensDir() {
    const QString dir = qEnvironmentVariable("KELVO_SCREENS_DIR", QDir::temp().filePath("kelvo-screens"));
    QDir().mkpath(dir);
    return dir;
}

}  // namespace

// The slots run in the order they are declared and share one running app, so each has to leave it
// signed out, with no dialog open and "shellSignIn" in reach. Only noSocketWithoutTheVariable
// starts an app of its own.
class TestWindowDriver : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void findsClicksTypesAndCloses();
    void keysCarryTheServersKeyCodes();
    void missingNamesAreClearErrors();
    void grabsTheWindowAsPng();
    void movesThePointerInAndOut();
    void savePathMustBeAbsolute();
    void noSocketWithoutTheVariable_data();
    void noSocketWithoutTheVariable();
    void cleanupTestCase();

private:
    // Members are destroyed from the last to the first, so the window goes before the display, the
    // namespace and the server it depends on.
    std::unique_ptr<TestServerProcess> server_;
    std::unique_ptr<NetworkNamespace> namespace_;
    std::unique_ptr<XvfbDisplay> display_;
    std::unique_ptr<WindowDriver> window_;
};

void TestWindowDriver::initTestCase() {
    QString why;
    // A skip here skips all the tests and leaves the members null; cleanupTestCase still runs.
    if (!NetworkNamespace::available(&why))
        QSKIP(qPrintable(why));
    server_ = std::make_unique<TestServerProcess>();
    QVERIFY2(server_->start(), qPrintable(server_->errorOutput()));
    namespace_ = NetworkNamespace::create(&why);
    QVERIFY2(namespace_, qPrintable(why));
    display_ = std::make_unique<XvfbDisplay>();
    QVERIFY2(display_->start(), qPrintable(display_->error()));

    window_ = std::make_unique<WindowDriver>();
    WindowOptions options;
    options.networkNamespace = namespace_->name();
    options.serverPort = server_->port();
    options.display = display_->displayName();
    QVERIFY2(window_->start(options), qPrintable(window_->error() + "\n" + window_->output()));
    // No geometry argument was passed, so this is the size the app opens with.
    QCOMPARE(window_->windowSize(), QSize(1100, 720));
    // Signed out once the workspace has asked the test server (through the namespace's relay).
    QVERIFY2(window_->waitForVisible("shellSignIn", 30000), qPrintable(window_->error()));
}

void TestWindowDriver::findsClicksTypesAndCloses() {
    const std::optional<ItemInfo> button = window_->find("shellSignIn");
    QVERIFY2(button && button->found, qPrintable(window_->error()));
    QVERIFY(button->visible);
    QVERIFY(button->enabled);
    QCOMPARE(button->text, QString("Sign in"));
    QVERIFY(button->geometry.width() > 0 && button->geometry.height() > 0);
    // Item geometry is in window coordinates, with the origin at the top left, so the whole button
    // must lie within 1100 x 720.
    QVERIFY(QRectF(QPointF(0, 0), QSizeF(window_->windowSize())).contains(button->geometry));

    QVERIFY2(window_->click("shellSignIn"), qPrintable(window_->error()));
    QVERIFY2(window_->waitForVisible("authDialog"), qPrintable(window_->error()));
    const std::optional<ItemInfo> dialog = window_->find("authDialog");
    QVERIFY(dialog && dialog->found);
    QVERIFY(dialog->geometry.width() > 0);

    // The path form looks for the field inside the dialog; further down the bare name "authEmail"
    // reaches the same field.
    QVERIFY2(window_->focus("authDialog/authEmail"), qPrintable(window_->error()));
    const QString email = QStringLiteral("Hana.K+test@example.test");  // Shift for "H", "K", "+"
    QVERIFY2(window_->typeText(email), qPrintable(window_->error()));
    // Typed keys reach the app through its event queue, so the text is waited for, not read once.
    QVERIFY2(window_->waitFor("authDialog/authEmail", "text", email), qPrintable(window_->error()));
    // Backspace as a key, then the last letter again.
    QVERIFY2(window_->pressKey(Qt::Key_Backspace), qPrintable(window_->error()));
    // After Backspace the text ends in ".tes"; typing "t" makes it whole again.
    QVERIFY2(window_->waitFor("authEmail", "text", email.chopped(1)), qPrintable(window_->error()));
    QVERIFY2(window_->typeText("t"), qPrintable(window_->error()));
    QVERIFY2(window_->waitFor("authEmail", "text", email), qPrintable(window_->error()));

    // Escape closes the dialog (asking first when something was typed); afterwards the sign-in
    // button is back in reach.
    QVERIFY2(window_->pressKey(Qt::Key_Escape), qPrintable(window_->error()));
    // Either outcome ends the wait: the dialog has gone, or the question about discarding the
    // typed text has appeared. The text typed above makes the second one possible.
    QTRY_VERIFY_WITH_TIMEOUT(!window_->find("authDialog")->visible ||
                                 window_->find("authConfirmCancel")->visible,
                             20000);
    if (window_->find("authConfirmCancel")->visible) {
        QVERIFY2(window_->pressKey(Qt::Key_Escape), qPrintable(window_->error()));
    }
    // A closed dialog may remain as an invisible item or be removed altogether. waitFor can't
    // succeed on a removed item, so that case is accepted separately.
    QVERIFY2(window_->waitFor("authDialog", "visible", false) ||
                 !window_->find("authDialog")->found,
             qPrintable(window_->error()));
}

// Uses call() directly because the key code is only visible in the raw reply. X key codes are the
// evdev codes plus 8: Escape is 1 + 8 = 9 and "a" is 30 + 8 = 38.
void TestWindowDriver::keysCarryTheServersKeyCodes() {
    // Keys are looked up on the app's own X server; on its evdev keyboard Escape is 9, "a" 38.
    const QJsonObject escape = window_->call({{"cmd", "key"}, {"key", int(Qt::Key_Escape)}});
    QVERIFY2(escape.value("ok").toBool(), qPrintable(window_->error()));
    QCOMPARE(escape.value("code").toInt(), 9);
    const QJsonObject a = window_->call({{"cmd", "key"}, {"key", int(Qt::Key_A)}});
    QVERIFY(a.value("ok").toBool());
    QCOMPARE(a.value("code").toInt(), 38);
    // A code the test names goes as it is.
    const QJsonObject named = window_->call({{"cmd", "key"}, {"key", int(Qt::Key_A)}, {"code", 133}});
    QCOMPARE(named.value("code").toInt(), 133);
}

void TestWindowDriver::missingNamesAreClearErrors() {
    // Asking for a missing item is not a failure: the optional has a value whose found is false.
    // Acting on the same name, as click does next, is an error.
    const std::optional<ItemInfo> none = window_->find("noSuchItem");
    QVERIFY(none.has_value());
    QVERIFY(!none->found);
    QVERIFY(!window_->click("noSuchItem"));
    QVERIFY2(window_->error().contains("no item named \"noSuchItem\""), qPrintable(window_->error()));
    QVERIFY(!window_->focus("shellSignIn/noSuchItem"));
    QVERIFY2(window_->error().contains("shellSignIn/noSuchItem"), qPrintable(window_->error()));
    QVERIFY(!window_->property("shellSignIn", "noSuchProperty").has_value());
    QVERIFY2(window_->error().contains("noSuchProperty"), qPrintable(window_->error()));
    // The timeout has to run out in full here, so it is kept short.
    QVERIFY(!window_->waitForVisible("noSuchItem", 300));
    QVERIFY2(window_->error().contains("timed out") && window_->error().contains("noSuchItem"),
             qPrintable(window_->error()));
    QVERIFY(!window_->clickPoint(QPointF(5000, 5000)));
    QVERIFY2(window_->error().contains("outside the window"), qPrintable(window_->error()));
    // An unknown command is refused by name, and the window keeps answering.
    const QJsonObject unknown = window_->call({{"cmd", "dance"}});
    // The default of true makes a reply without "ok" fail the check: the refusal must be explicit.
    QCOMPARE(unknown.value("ok").toBool(true), false);
    QVERIFY(unknown.value("error").toString().contains("dance"));
    QVERIFY(window_->find("shellSignIn")->found);
}

void TestWindowDriver::grabsTheWindowAsPng() {
    const QJsonObject raw = window_->call({{"cmd", "grab"}});
    QVERIFY(raw.value("ok").toBool());
    // The eight bytes are the PNG signature, so the reply holds a real PNG file before the driver
    // decodes anything.
    QVERIFY(QByteArray::fromBase64(raw.value("png").toString().toLatin1()).startsWith("\x89PNG\r\n\x1a\n"));
    const QImage image = window_->grab();
    QVERIFY2(!image.isNull(), qPrintable(window_->error()));
    // Equal sizes mean one image pixel per window unit, which lets the button's geometry below
    // serve directly as a pixel rectangle.
    QCOMPARE(image.size(), window_->windowSize());
    // A picture of the screen, not an empty surface: the button's text differs from its face.
    const std::optional<ItemInfo> button = window_->find("shellSignIn");
    QVERIFY(button && button->visible);
    const QImage part = image.copy(button->geometry.toRect());
    QSet<QRgb> colours;
    for (int y = 0; y < part.height(); ++y)
        for (int x = 0; x < part.width(); ++x)
            colours.insert(part.pixel(x, y));
    // A blank surface would give one colour and a flat face with a border only a few; smoothed
    // text adds many shades between.
    QVERIFY2(colours.size() > 4, qPrintable(QString::number(colours.size())));
    QVERIFY(window_->grabTo(QDir(screensDir()).filePath("window_driver_signed_out.png")));
}

void TestWindowDriver::movesThePointerInAndOut() {
    // The button's hover follows the pointer: over it, beside it, and out of the window.
    QVERIFY2(window_->moveTo("shellSignIn"), qPrintable(window_->error()));
    QVERIFY2(window_->waitFor("shellSignIn", "hovered", true), qPrintable(window_->error()));
    QVERIFY2(window_->moveOut(), qPrintable(window_->error()));
    QVERIFY2(window_->waitFor("shellSignIn", "hovered", false), qPrintable(window_->error()));
    // Back over the button first, so that the next change to false comes from movePoint and not
    // from the moveOut above.
    QVERIFY2(window_->moveTo("shellSignIn"), qPrintable(window_->error()));
    QVERIFY2(window_->waitFor("shellSignIn", "hovered", true), qPrintable(window_->error()));
    // Near the bottom left corner, (2, 718) in a window 720 high: still inside the window but away
    // from the button, unlike moveOut.
    QVERIFY2(window_->movePoint(QPointF(2, window_->windowSize().height() - 2)),
             qPrintable(window_->error()));
    QVERIFY2(window_->waitFor("shellSignIn", "hovered", false), qPrintable(window_->error()));
    QVERIFY(!window_->movePoint(QPointF(-10, 5)));
    QVERIFY2(window_->error().contains("outside the window"), qPrintable(window_->error()));
    QVERIFY(!window_->moveTo("noSuchItem"));
    QVERIFY2(window_->error().contains("no item named"), qPrintable(window_->error()));
}

void TestWindowDriver::savePathMustBeAbsolute() {
    QVERIFY(!window_->answerNextSave("relative/report.json"));
    QVERIFY2(window_->error().contains("not absolute"), qPrintable(window_->error()));
    // Only the acceptance of an absolute path is checked; nothing in this test triggers a save.
    QVERIFY2(window_->answerNextSave(QDir::temp().filePath("kelvo-driver-save.json")),
             qPrintable(window_->error()));
}

void TestWindowDriver::noSocketWithoutTheVariable_data() {
    QTest::addColumn<bool>("openFolder");
    QTest::newRow("no variable") << false;
    // The variable names a folder others may write to: the app makes no socket there.
    QTest::newRow("folder open to others") << true;
}

// Without a control socket the driver can't ask the app anything, so the checks rely on the X
// display, the process state, its output and the file system.
void TestWindowDriver::noSocketWithoutTheVariable() {
    QFETCH(bool, openFolder);
    QTemporaryDir open;
    WindowOptions options;
    options.networkNamespace = namespace_->name();
    options.serverPort = server_->port();
    // A display of its own: on the shared one, appWindowShown would find the window of the other
    // app and pass at once.
    XvfbDisplay display;
    QVERIFY2(display.start(), qPrintable(display.error()));
    options.display = display.displayName();
    options.controlSocket = false;
    const QString openPath = open.filePath("control.sock");
    if (openFolder) {
        // Qt's permission flags are hexadecimal digits for owner, user, group and other, so 0x7777
        // gives read, write and execute to all of them.
        QVERIFY(QFile::setPermissions(open.path(), QFileDevice::Permissions(0x7777)));
        options.environment.insert("KELVO_TEST_CONTROL", openPath);
    }
    // Declared after the display and the temporary folder, so it is destroyed before them.
    WindowDriver app;
    QVERIFY2(app.start(options), qPrintable(app.error()));
    // The wait also ends when the app dies, so a crash at start-up doesn't cost the full 60 s; the
    // next line tells the two cases apart.
    QTRY_VERIFY_WITH_TIMEOUT(appWindowShown(display.displayName()) || !app.running(), 60000);
    QVERIFY2(app.running(), qPrintable(app.output()));
    // The refusal is printed once the window is up; the app runs on without a socket.
    if (openFolder)
        QTRY_VERIFY2_WITH_TIMEOUT(app.output().contains("no test control socket"), qPrintable(app.output()),
                                  20000);
    QVERIFY(app.running());
    // Neither the driver's usual path nor the one in the open folder may exist. Checked after the
    // window is up, and in the second row after the refusal is printed, so the app has had its
    // chance to create one.
    QVERIFY(!QFile::exists(app.controlPath()));
    QVERIFY(!QFile::exists(openPath));
}

// The window is null when initTestCase skipped or failed early. Otherwise the app must quit
// properly, and a failure to do so fails the run.
void TestWindowDriver::cleanupTestCase() {
    if (window_)
        QVERIFY2(window_->quit(), qPrintable(window_->error()));
    window_.reset();
}

// The test process needs no display: the windows belong to the apps it starts, and QImage works
// without a GUI application.
QTEST_GUILESS_MAIN(TestWindowDriver)
#include "tst_window_driver.moc"
