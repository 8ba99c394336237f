// The viewer's desktop toolbar in a real support session through two kelvo-remote windows, each
// in a network namespace of its own on an Xvfb of its own, the namespaces joined by a veth pair.
// The technician's window is narrower than 1050, so the tools are in "More session tools". The
// person being helped has an ordinary X client window on their screen, which records every press
// that reaches it: a press outside the open menu must close the menu and reach nothing there.
#include <QDir>
#include <QRegularExpression>
#include <QtTest>
#include <cmath>
#include <memory>
#include <tuple>

#include "tests/support/network_namespace.h"
#include "tests/support/test_server_process.h"
#include "tests/support/window_driver.h"
#include "tests/support/window_steps.h"
#include "tests/support/x_colour_painter.h"
#include "tests/support/x_input_recorder.h"
#include "tests/support/xvfb_display.h"

using namespace kelvo::test;

namespace {

constexpr int kStepMs = kWindowStepMs;
// The first picture needs the connection, the encoder and the first key frame.
constexpr int kPictureMs = 90000;
// The toolbar waits 4 s after the pointer left; a loaded machine adds to it.
constexpr int kHideWaitMs = 30000;

const QSize kHostScreen(1600, 900);
const QRect kTestWindow(1200, 560, 340, 250);
const QColor kTestColour(255, 136, 0);
// The technician's window: narrower than 1050, so the toolbar is the compact one.
const QSize kTechWindow(1000, 700);

QString screenshot(const QString& name) {
    return QDir(screensDir()).filePath(QStringLiteral("toolbar-%1.png").arg(name));
}

QString sixDigits(WindowDriver& window, const QString& name) {
    const std::optional<QJsonValue> code = window.property(name, QStringLiteral("code"));
    if (!code || !code->isString())
        return {};
    QString digits = code->toString();
    digits.remove(QRegularExpression(QStringLiteral("\\D")));
    return digits;
}

// Where the remote screen is drawn in the viewer's window (the host's picture fitted into the
// stage's picture item).
std::optional<QRectF> pictureRect(WindowDriver& viewer) {
    const std::optional<ItemInfo> video = viewer.find(QStringLiteral("stageVideo"));
    if (!video || !video->found || !video->visible || video->geometry.isEmpty())
        return std::nullopt;
    const QRectF box = video->geometry;
    const double aspect = double(kHostScreen.width()) / kHostScreen.height();
    QSizeF size(box.width(), box.width() / aspect);
    if (size.height() > box.height())
        size = QSizeF(box.height() * aspect, box.height());
    return QRectF(box.center() - QPointF(size.width() / 2, size.height() / 2), size);
}

QPointF onStage(const QRectF& picture, QPoint host) {
    return QPointF(picture.left() + (host.x() + 0.5) * picture.width() / kHostScreen.width(),
                   picture.top() + (host.y() + 0.5) * picture.height() / kHostScreen.height());
}

std::optional<QRectF> geometryOf(WindowDriver& window, const QString& name) {
    const std::optional<ItemInfo> info = window.find(name);
    if (!info || !info->found || !info->visible)
        return std::nullopt;
    return info->geometry;
}

bool near(double a, double b) {
    return std::abs(a - b) <= 1;
}

struct Texts {
    QString startSupport, requestControl, youHaveControl;
};

Texts textsFor(bool arabic) {
    if (arabic)
        return {QStringLiteral("بدء جلسة دعم"), QStringLiteral("طلب التحكم"),
                QStringLiteral("لديك التحكم")};
    return {QStringLiteral("Start a support session"), QStringLiteral("Request control"),
            QStringLiteral("You have control")};
}

}  // namespace

class TestViewerToolbarWindows : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void toolbarThroughBothWindows_data();
    void toolbarThroughBothWindows();
    void cleanup();

private:
    bool startBoth(bool arabic, QString* why);
    bool meetWithControl(const Texts& texts, QString* why);

    std::unique_ptr<TestServerProcess> server_;
    std::unique_ptr<NetworkNamespace> nsTech_, nsHelped_;
    std::unique_ptr<XvfbDisplay> displayTech_, displayHelped_;
    std::unique_ptr<XColourPainter> painter_;
    std::unique_ptr<XInputRecorder> testWindow_;
    std::unique_ptr<WindowDriver> tech_, helped_;
};

void TestViewerToolbarWindows::initTestCase() {
    QString why;
    if (!NetworkNamespace::available(&why))
        QSKIP(qPrintable(why));
    server_ = std::make_unique<TestServerProcess>();
    QVERIFY2(server_->start(), qPrintable(server_->errorOutput()));
}

bool TestViewerToolbarWindows::startBoth(bool arabic, QString* why) {
    nsTech_ = NetworkNamespace::createLinkedPair(&nsHelped_, why);
    if (!nsTech_ || !nsHelped_)
        return false;
    displayTech_ = std::make_unique<XvfbDisplay>();
    displayHelped_ = std::make_unique<XvfbDisplay>();
    if (!displayTech_->start() || !displayHelped_->start(kHostScreen)) {
        *why = displayTech_->error() + displayHelped_->error();
        return false;
    }
    painter_ = std::make_unique<XColourPainter>(displayHelped_->displayName());
    testWindow_ =
        std::make_unique<XInputRecorder>(displayHelped_->displayName(), kTestWindow, kTestColour);
    if (!testWindow_->isOpen()) {
        *why = QStringLiteral("no test window");
        return false;
    }
    for (auto [window, ns, display, who] :
         {std::tuple{&tech_, nsTech_.get(), displayTech_.get(), "technician: "},
          std::tuple{&helped_, nsHelped_.get(), displayHelped_.get(), "helped: "}}) {
        *window = std::make_unique<WindowDriver>();
        WindowOptions options;
        options.networkNamespace = ns->name();
        options.serverPort = server_->port();
        options.display = display->displayName();
        options.settings.insert(QStringLiteral("arabic"), arabic);
        if (window == &tech_)
            options.arguments
                << QStringLiteral("-geometry")
                << QStringLiteral("%1x%2+0+0").arg(kTechWindow.width()).arg(kTechWindow.height());
        if (!(*window)->start(options)) {
            *why = QString::fromLatin1(who) + (*window)->error() + QStringLiteral("\n") +
                   (*window)->output().right(4000);
            return false;
        }
    }
    if (tech_->windowSize() != kTechWindow) {
        *why = QStringLiteral("the technician's window is %1 x %2")
                   .arg(tech_->windowSize().width())
                   .arg(tech_->windowSize().height());
        return false;
    }
    return true;
}

// Support started by the technician, consent, sharing, the codes compared, control asked for
// and allowed.
bool TestViewerToolbarWindows::meetWithControl(const Texts& texts, QString* why) {
    WindowDriver& tech = *tech_;
    WindowDriver& helped = *helped_;
    auto fail = [why](const char* who, WindowDriver& w) {
        *why = QString::fromLatin1(who) + w.error();
        return false;
    };
    const QString base = server_->baseUrl().toString(QUrl::StripTrailingSlash);
    const std::optional<QString> email = makeAccount(base, QStringLiteral("Amal"), why);
    if (!email || !signInThroughWindow(tech, *email, accountPassword(), why) ||
        !scrollIntoView(tech, QStringLiteral("homeStartSupport"), why))
        return false;
    if (!tech.waitFor("homeStartSupport", "text", texts.startSupport, kStepMs) ||
        !tech.waitFor("homeStartSupport", "enabled", true, kStepMs) ||
        !tech.click("homeStartSupport") || !tech.waitForVisible("waitingViewA", kStepMs))
        return fail("technician: ", tech);
    const std::optional<QString> shown =
        waitForText(tech, QStringLiteral("supportCode"),
                    QRegularExpression(QStringLiteral("^\\D*(\\d\\D*){9}$")), kStepMs, why);
    if (!shown)
        return false;
    if (!helped.waitForVisible("homeHelpCode", kStepMs) || !helped.focus("homeHelpCode") ||
        !helped.typeText(*shown) || !helped.waitFor("homeHelpCode", "text", *shown, kStepMs) ||
        !helped.focus("homeHelpName") || !helped.typeText(QStringLiteral("Basel")) ||
        !helped.waitFor("homeHelpName", "text", QStringLiteral("Basel"), kStepMs))
        return fail("helped: ", helped);
    if (!scrollIntoView(helped, QStringLiteral("homeContinue"), why))
        return false;
    if (!helped.click("homeContinue") || !helped.waitForVisible("consentScreen", kStepMs) ||
        !helped.waitFor("consentAllow", "enabled", true, kStepMs) ||
        !helped.click("consentAllow") || !helped.waitForVisible("chooseScreen", kStepMs) ||
        !helped.waitFor("shareMyScreen", "enabled", true, kStepMs) ||
        !helped.click("shareMyScreen") || !helped.waitForVisible("hostSecurityCode", kStepMs) ||
        !tech.waitForVisible("securityCode", kStepMs))
        return fail("helped: ", helped);
    QString hostCode, viewerCode;
    if (!pollUntil(
            [&] {
                hostCode = sixDigits(helped, QStringLiteral("hostSecurityCode"));
                viewerCode = sixDigits(tech, QStringLiteral("securityCode"));
                return hostCode.size() == 6 && viewerCode.size() == 6;
            },
            kStepMs) ||
        hostCode != viewerCode) {
        *why = QStringLiteral("codes \"%1\" and \"%2\"").arg(hostCode, viewerCode);
        return false;
    }
    if (!helped.waitFor("codeMatches", "enabled", true, kStepMs) || !helped.click("codeMatches"))
        return fail("helped: ", helped);
    if (!tech.waitForVisible("viewerStage", kPictureMs) ||
        !pollUntil([&] { return pictureRect(tech).has_value(); }, kPictureMs))
        return fail("technician: ", tech);
    // The toolbar may have hidden by now (it waits 4 s from the screen's start): shown again and
    // pinned, so it stays while the test reads it.
    if (!hidden(tech, QStringLiteral("showToolbar")) && !tech.click("showToolbar"))
        return fail("technician: ", tech);
    if (!tech.waitForVisible("toolbarPin", kStepMs) || !tech.click("toolbarPin") ||
        !tech.waitFor("toolbarPin", "selected", true, kStepMs))
        return fail("technician: ", tech);
    if (!tech.waitFor("requestControl", "text", texts.requestControl, kStepMs) ||
        !tech.waitFor("requestControl", "enabled", true, kStepMs) || !tech.click("requestControl"))
        return fail("technician: ", tech);
    if (!helped.waitForVisible("controlRequestCard", kStepMs) ||
        !helped.waitFor("allowControl", "enabled", true, kStepMs) || !helped.click("allowControl"))
        return fail("helped: ", helped);
    if (!tech.waitFor("requestControl", "text", texts.youHaveControl, kStepMs))
        return fail("technician: ", tech);
    return true;
}

void TestViewerToolbarWindows::toolbarThroughBothWindows_data() {
    QTest::addColumn<bool>("arabic");
    QTest::newRow("English") << false;
    QTest::newRow("Arabic") << true;
}

void TestViewerToolbarWindows::toolbarThroughBothWindows() {
    QFETCH(bool, arabic);
    const Texts texts = textsFor(arabic);
    const QString language = arabic ? QStringLiteral("ar-") : QStringLiteral("en-");
    QString why;
    QVERIFY2(startBoth(arabic, &why), qPrintable(why));
    QVERIFY2(meetWithControl(texts, &why), qPrintable(why));
    WindowDriver& tech = *tech_;
    XInputRecorder& testWindow = *testWindow_;
#define TECH(x) QVERIFY2((x), qPrintable(QStringLiteral("technician: ") + tech.error()))

    // Control granted: the toolbar shows the host's name, a green dot and "You have control".
    TECH(tech.waitFor("stagePeerName", "text", QStringLiteral("Basel"), kStepMs));
    TECH(tech.waitFor("connectionDot", "color", QStringLiteral("#ff4fd69c"), kStepMs));
    TECH(tech.waitFor("requestControl", "text", texts.youHaveControl, kStepMs));

    // The toolbar's place: 6 below the band's top, centred between 8 from each side.
    const std::optional<QRectF> band = geometryOf(tech, QStringLiteral("stageBand"));
    std::optional<QRectF> bar = geometryOf(tech, QStringLiteral("stageToolbar"));
    QVERIFY(band && bar);
    QVERIFY2(near(bar->top(), band->top() + 6), qPrintable(QString::number(bar->top())));
    QVERIFY2(near(bar->height(), band->height() - 6), qPrintable(QString::number(bar->height())));
    QVERIFY2(near(bar->center().x(), (8 + (band->width() - 8)) / 2),
             qPrintable(QString::number(bar->center().x())));
    QVERIFY(bar->left() >= 8 - 1 && bar->right() <= band->width() - 8 + 1);
    // Compact: the tools are in the menu, none inline.
    TECH(tech.waitForVisible("moreTools", kStepMs));
    QVERIFY(hidden(tech, QStringLiteral("tool_togglePanel")));
    TECH(tech.grabTo(screenshot(language + "toolbar")));

    // The menu: opened, then a press outside it on the remote screen closes it and reaches
    // nothing on the host.
    TECH(tech.click("moreTools"));
    TECH(tech.waitForVisible("moreToolsMenu", kStepMs));
    TECH(tech.waitForVisible("moreTool_togglePanel", kStepMs));
    QVERIFY(hidden(tech, QStringLiteral("moreTool_openSendKeys")));
    TECH(tech.waitForVisible("moreTool_openKeyboard", kStepMs));
    TECH(tech.grabTo(screenshot(language + "menu")));
    const std::optional<QRectF> picture = pictureRect(tech);
    QVERIFY(picture);
    const QPointF onTestWindow = onStage(*picture, kTestWindow.center());
    testWindow.clear();
    TECH(tech.clickPoint(QPointF(std::round(onTestWindow.x()), std::round(onTestWindow.y()))));
    QVERIFY2(pollUntil([&] { return hidden(tech, QStringLiteral("moreToolsMenu")); }, kStepMs),
             "the menu stays open");
    // The next press, with the menu closed, does arrive: the one before it would have come first.
    TECH(tech.clickPoint(QPointF(std::round(onTestWindow.x()), std::round(onTestWindow.y()))));
    QVERIFY2(pollUntil([&] { return !testWindow.presses().isEmpty(); }, kStepMs),
             "no press reached the test window");
    QCOMPARE(testWindow.presses().size(), 1);

    // "Chat & files" from the menu opens the side panel: the toolbar's end edge (the left one
    // in Arabic) moves 348 in.
    TECH(tech.click("moreTools"));
    TECH(tech.waitForVisible("moreTool_togglePanel", kStepMs));
    TECH(tech.click("moreTool_togglePanel"));
    QVERIFY2(pollUntil(
                 [&] {
                     bar = geometryOf(tech, QStringLiteral("stageToolbar"));
                     const double centre =
                         arabic ? (348 + (band->width() - 8)) / 2 : (8 + (band->width() - 348)) / 2;
                     return bar && near(bar->center().x(), centre);
                 },
                 kStepMs),
             qPrintable(bar ? QString::number(bar->center().x()) : QStringLiteral("no toolbar")));
    if (arabic)
        QVERIFY(bar->left() >= 348 - 1);
    else
        QVERIFY(bar->right() <= band->width() - 348 + 1);
    TECH(tech.grabTo(screenshot(language + "toolbar-side-panel")));

    // Unpinned, then the pointer out of the window: 4 s later only the handle remains.
    TECH(tech.click("toolbarPin"));
    TECH(tech.waitFor("toolbarPin", "selected", false, kStepMs));
    TECH(tech.moveOut());
    TECH(tech.waitForVisible("stageToolbarHandle", kHideWaitMs));
    QVERIFY2(pollUntil([&] { return hidden(tech, QStringLiteral("stageToolbar")); }, kStepMs),
             "the toolbar stays beside its handle");
    const std::optional<QRectF> handle = geometryOf(tech, QStringLiteral("stageToolbarHandle"));
    const std::optional<QRectF> smallBand = geometryOf(tech, QStringLiteral("stageBand"));
    QVERIFY(handle && smallBand);
    QVERIFY2(near(smallBand->height(), 48), qPrintable(QString::number(smallBand->height())));
    QVERIFY2(near(handle->top(), 6), qPrintable(QString::number(handle->top())));
    // At the start edge: the left in English, the right in Arabic.
    if (arabic)
        QVERIFY2(near(handle->right(), smallBand->width() - 8),
                 qPrintable(QString::number(handle->right())));
    else
        QVERIFY2(near(handle->left(), 8), qPrintable(QString::number(handle->left())));
    // Control is on: no control element beside "Show toolbar".
    QVERIFY(hidden(tech, QStringLiteral("handleControl")));
    TECH(tech.grabTo(screenshot(language + "handle")));
#undef TECH
}

void TestViewerToolbarWindows::cleanup() {
    QStringList failures;
    for (auto [window, who] : {std::pair{&tech_, "technician: "}, std::pair{&helped_, "helped: "}})
        if (*window && !(*window)->quit())
            failures << QString::fromLatin1(who) + (*window)->error();
    tech_.reset();
    helped_.reset();
    testWindow_.reset();
    painter_.reset();
    displayTech_.reset();
    displayHelped_.reset();
    nsTech_.reset();
    nsHelped_.reset();
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(TestViewerToolbarWindows)
#include "tst_viewer_toolbar_windows.moc"
