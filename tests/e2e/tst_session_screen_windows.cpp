// A whole support session through two real kelvo-remote windows. Each window runs in a network
// namespace of its own on an Xvfb of its own; the two namespaces are joined by a veth pair, so
// the screen picture and the input cross between them as they would between two computers. The
// person being helped has an ordinary X client window on their screen; what the technician sees
// of it and does to it through the stage is checked in that window itself.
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
// A picture through the encoder and the colour conversions keeps a solid colour this close.
constexpr int kColourTolerance = 60;

// The helped person's screen and what is on it: their own window leaves the bottom-right corner
// free (it opens at 1100 x 720 in the top-left corner), where the test window sits on a frame
// of another colour.
const QSize kHostScreen(1600, 900);
const QRect kTestWindow(1200, 560, 340, 250);
const QColor kTestColour(255, 136, 0);
const QColor kFrameColour(20, 60, 200);
constexpr int kFrame = 60;
// How far outside the test window the "just outside" points lie, in the host's pixels.
constexpr int kOutside = 22;

QString screenshot(const QString& name) {
    return QDir(screensDir()).filePath(QStringLiteral("session-e2e-%1.png").arg(name));
}

// Where the remote screen is drawn in the viewer's window: the stage's picture item, with the
// host's picture fitted inside it (the identity when the item is the picture itself).
std::optional<QRectF> pictureRect(WindowDriver& viewer, QString* why) {
    const std::optional<ItemInfo> video = viewer.find(QStringLiteral("stageVideo"));
    if (!video || !video->found || !video->visible || video->geometry.isEmpty()) {
        *why = QStringLiteral("no stage picture: ") + viewer.error();
        return std::nullopt;
    }
    const QRectF box = video->geometry;
    const double aspect = double(kHostScreen.width()) / kHostScreen.height();
    QSizeF size(box.width(), box.width() / aspect);
    if (size.height() > box.height())
        size = QSizeF(box.height() * aspect, box.height());
    return QRectF(box.center() - QPointF(size.width() / 2, size.height() / 2), size);
}

// A point of the host's screen (the centre of its pixel) in the viewer's window.
QPointF onStage(const QRectF& picture, QPoint host) {
    return QPointF(picture.left() + (host.x() + 0.5) * picture.width() / kHostScreen.width(),
                   picture.top() + (host.y() + 0.5) * picture.height() / kHostScreen.height());
}

// The host pixel a point of the viewer's window stands for.
QPointF onHost(const QRectF& picture, QPointF window) {
    return QPointF(
        std::floor((window.x() - picture.left()) / picture.width() * kHostScreen.width()),
        std::floor((window.y() - picture.top()) / picture.height() * kHostScreen.height()));
}

struct Probe {
    QPoint host;
    QColor expected;
    const char* where;
};

// Three points well inside the test window, two just outside it on the frame.
QList<Probe> probes() {
    const QRect r = kTestWindow;
    return {
        {r.center(), kTestColour, "centre"},
        {r.topLeft() + QPoint(30, 30), kTestColour, "near the top-left corner"},
        {r.bottomRight() - QPoint(30, 30), kTestColour, "near the bottom-right corner"},
        {QPoint(r.left() - kOutside, r.center().y()), kFrameColour, "left of it"},
        {QPoint(r.center().x(), r.bottom() + kOutside), kFrameColour, "below it"},
    };
}

// Whether the viewer's window shows every probe in its colour; `report` says what it saw.
bool stageShowsTestWindow(WindowDriver& viewer, QString* report) {
    QString why;
    const std::optional<QRectF> picture = pictureRect(viewer, &why);
    if (!picture) {
        *report = why;
        return false;
    }
    const QImage image = viewer.grab();
    if (image.isNull()) {
        *report = viewer.error();
        return false;
    }
    const double scale = double(image.width()) / viewer.windowSize().width();
    bool all = true;
    QStringList seen;
    for (const Probe& probe : probes()) {
        const QPointF at = onStage(*picture, probe.host) * scale;
        const QPoint pixel(int(at.x()), int(at.y()));
        if (!image.rect().contains(pixel)) {
            seen << QStringLiteral("%1 outside the picture").arg(QLatin1String(probe.where));
            all = false;
            continue;
        }
        const QRgb c = image.pixel(pixel);
        const bool near = colourNear(c, probe.expected, kColourTolerance);
        all = all && near;
        seen << QStringLiteral("%1 at (%2, %3): %4 for %5")
                    .arg(QLatin1String(probe.where))
                    .arg(pixel.x())
                    .arg(pixel.y())
                    .arg(describeColour(c), describeColour(probe.expected.rgb()));
    }
    *report = QStringLiteral("picture %1,%2 %3x%4; ")
                  .arg(picture->x())
                  .arg(picture->y())
                  .arg(picture->width())
                  .arg(picture->height()) +
              seen.join(QStringLiteral("; "));
    return all;
}

// The six digits of a security code item, read from its `code`.
QString sixDigits(WindowDriver& window, const QString& name) {
    const std::optional<QJsonValue> code = window.property(name, QStringLiteral("code"));
    if (!code || !code->isString())
        return {};
    QString digits = code->toString();
    digits.remove(QRegularExpression(QStringLiteral("\\D")));
    return digits;
}

}  // namespace

// What the windows say, in the language each row runs in.
struct Texts {
    QString startSupport, requestControl, youHaveControl, sessionClosed, duration;
};

Texts textsFor(bool arabic) {
    if (arabic)
        return {QStringLiteral("بدء جلسة دعم"), QStringLiteral("طلب التحكم"),
                QStringLiteral("لديك التحكم"), QStringLiteral("انتهت الجلسة"),
                QStringLiteral("المدة")};
    return {QStringLiteral("Start a support session"), QStringLiteral("Request control"),
            QStringLiteral("You have control"), QStringLiteral("Session closed"),
            QStringLiteral("Duration")};
}

class TestSessionScreenWindows : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void supportSessionThroughBothWindows_data();
    void supportSessionThroughBothWindows();
    void cleanup();

private:
    bool startBoth(bool arabic, QString* why);

    std::unique_ptr<TestServerProcess> server_;
    std::unique_ptr<NetworkNamespace> nsTech_, nsHelped_;
    std::unique_ptr<XvfbDisplay> displayTech_, displayHelped_;
    std::unique_ptr<XColourPainter> painter_;
    std::unique_ptr<XInputRecorder> testWindow_;
    std::unique_ptr<WindowDriver> tech_, helped_;
};

void TestSessionScreenWindows::initTestCase() {
    QString why;
    if (!NetworkNamespace::available(&why))
        QSKIP(qPrintable(why));
    server_ = std::make_unique<TestServerProcess>();
    QVERIFY2(server_->start(), qPrintable(server_->errorOutput()));
}

// Fresh namespaces, screens and windows for each row: the language is read at start.
bool TestSessionScreenWindows::startBoth(bool arabic, QString* why) {
    nsTech_ = NetworkNamespace::createLinkedPair(&nsHelped_, why);
    if (!nsTech_ || !nsHelped_)
        return false;
    displayTech_ = std::make_unique<XvfbDisplay>();
    displayHelped_ = std::make_unique<XvfbDisplay>();
    if (!displayTech_->start() || !displayHelped_->start(kHostScreen)) {
        *why = displayTech_->error() + displayHelped_->error();
        return false;
    }
    // The frame first, then the test window on it.
    painter_ = std::make_unique<XColourPainter>(displayHelped_->displayName());
    if (!painter_->isOpen() ||
        !painter_->fill(kTestWindow.adjusted(-kFrame, -kFrame, kFrame, kFrame), kFrameColour)) {
        *why = QStringLiteral("nothing painted on the helped person's screen");
        return false;
    }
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
        if (!(*window)->start(options)) {
            *why = QString::fromLatin1(who) + (*window)->error() + QStringLiteral("\n") +
                   (*window)->output().right(4000);
            return false;
        }
    }
    // The helped person's window must leave the test window uncovered.
    if (!QRect(QPoint(0, 0), helped_->windowSize())
             .intersected(kTestWindow.adjusted(-kFrame, -kFrame, kFrame, kFrame))
             .isEmpty()) {
        *why = QStringLiteral("the helped person's window is %1 x %2")
                   .arg(helped_->windowSize().width())
                   .arg(helped_->windowSize().height());
        return false;
    }
    return true;
}

void TestSessionScreenWindows::supportSessionThroughBothWindows_data() {
    QTest::addColumn<bool>("arabic");
    QTest::newRow("English") << false;
    QTest::newRow("Arabic") << true;
}

void TestSessionScreenWindows::supportSessionThroughBothWindows() {
    QFETCH(bool, arabic);
    const Texts texts = textsFor(arabic);
    const QString language = arabic ? QStringLiteral("ar-") : QStringLiteral("en-");
    {
        QString why;
        QVERIFY2(startBoth(arabic, &why), qPrintable(why));
    }
    WindowDriver& tech = *tech_;
    WindowDriver& helped = *helped_;
    XInputRecorder& testWindow = *testWindow_;
    QString why;
#define TECH(x) QVERIFY2((x), qPrintable(QStringLiteral("technician: ") + tech.error()))
#define HELPED(x) QVERIFY2((x), qPrintable(QStringLiteral("helped: ") + helped.error()))
#define STEP(x, who) QVERIFY2((x), qPrintable(QStringLiteral(who ": ") + why))

    // The technician signs in through their window and starts support.
    const QString base = server_->baseUrl().toString(QUrl::StripTrailingSlash);
    const std::optional<QString> email = makeAccount(base, QStringLiteral("Amal"), &why);
    QVERIFY2(email, qPrintable(why));
    STEP(signInThroughWindow(tech, *email, accountPassword(), &why), "technician");
    STEP(scrollIntoView(tech, QStringLiteral("homeStartSupport"), &why), "technician");
    TECH(tech.waitFor("homeStartSupport", "text", texts.startSupport, kStepMs));
    TECH(tech.waitFor("homeStartSupport", "enabled", true, kStepMs));
    TECH(tech.click("homeStartSupport"));

    // The support code as the technician's window shows it.
    TECH(tech.waitForVisible("viewerWaiting", kStepMs));
    TECH(tech.waitForVisible("waitingViewA", kStepMs));
    const std::optional<QString> shown =
        waitForText(tech, QStringLiteral("supportCode"),
                    QRegularExpression(QStringLiteral("^\\D*(\\d\\D*){9}$")), kStepMs, &why);
    STEP(shown, "technician");
    QString digits = *shown;
    digits.remove(QRegularExpression(QStringLiteral("\\D")));
    QCOMPARE(digits.size(), 9);
    TECH(tech.grabTo(screenshot(language + "technician-code")));

    // The helped person types it as read out under Get help, with their name.
    HELPED(helped.waitForVisible("homeHelpCode", kStepMs));
    HELPED(helped.focus("homeHelpCode"));
    HELPED(helped.typeText(*shown));
    HELPED(helped.waitFor("homeHelpCode", "text", *shown, kStepMs));
    const QString name = QStringLiteral("Basel");
    HELPED(helped.focus("homeHelpName"));
    HELPED(helped.typeText(name));
    HELPED(helped.waitFor("homeHelpName", "text", name, kStepMs));
    STEP(scrollIntoView(helped, QStringLiteral("homeContinue"), &why), "helped");
    HELPED(helped.click("homeContinue"));

    // They allow the technician in, then share their one screen.
    HELPED(helped.waitForVisible("consentScreen", kStepMs));
    HELPED(helped.waitFor("consentAllow", "enabled", true, kStepMs));
    HELPED(helped.grabTo(screenshot(language + "helped-consent")));
    HELPED(helped.click("consentAllow"));
    HELPED(helped.waitForVisible("chooseScreen", kStepMs));
    HELPED(helped.waitFor("shareMyScreen", "enabled", true, kStepMs));
    HELPED(helped.click("shareMyScreen"));

    // Both windows show the same six digits; the helped person says they match.
    HELPED(helped.waitForVisible("hostSharingScreen", kStepMs));
    HELPED(helped.waitForVisible("hostSecurityCode", kStepMs));
    TECH(tech.waitForVisible("securityCode", kStepMs));
    QString hostCode, viewerCode;
    QVERIFY2(pollUntil(
                 [&] {
                     hostCode = sixDigits(helped, QStringLiteral("hostSecurityCode"));
                     viewerCode = sixDigits(tech, QStringLiteral("securityCode"));
                     return hostCode.size() == 6 && viewerCode.size() == 6;
                 },
                 kStepMs),
             qPrintable(QStringLiteral("codes \"%1\" and \"%2\"").arg(hostCode, viewerCode)));
    QCOMPARE(viewerCode, hostCode);
    TECH(tech.grabTo(screenshot(language + "technician-security-code")));
    HELPED(helped.grabTo(screenshot(language + "helped-security-code")));
    HELPED(helped.waitFor("codeMatches", "enabled", true, kStepMs));
    HELPED(helped.click("codeMatches"));

    // The technician's stage shows the test window in its place.
    TECH(tech.waitForVisible("viewerStage", kPictureMs));
    TECH(tech.waitForVisible("stageVideo", kStepMs));
    QString seen;
    QVERIFY2(pollUntil([&] { return stageShowsTestWindow(tech, &seen); }, kPictureMs),
             qPrintable(seen));
    TECH(tech.grabTo(screenshot(language + "technician-stage")));
    HELPED(helped.grabTo(screenshot(language + "helped-sharing")));

    // The toolbar hides 4 s after the screen opened: shown again and pinned for what follows.
    if (!hidden(tech, QStringLiteral("showToolbar")))
        TECH(tech.click("showToolbar"));
    TECH(tech.waitForVisible("toolbarPin", kStepMs));
    TECH(tech.click("toolbarPin"));
    TECH(tech.waitFor("toolbarPin", "selected", true, kStepMs));

    // Control: asked for on the stage, allowed by the helped person.
    TECH(tech.waitFor("requestControl", "text", texts.requestControl, kStepMs));
    TECH(tech.waitFor("requestControl", "enabled", true, kStepMs));
    TECH(tech.click("requestControl"));
    HELPED(helped.waitForVisible("controlRequestCard", kStepMs));
    HELPED(helped.waitFor("allowControl", "enabled", true, kStepMs));
    HELPED(helped.click("allowControl"));
    TECH(tech.waitFor("requestControl", "text", texts.youHaveControl, kStepMs));

    // Typed right after the grant, without a click on the picture first: the stage has the
    // keys again, and the word arrives as typed, key by key with the keys' own codes.
    testWindow.takeFocus();
    testWindow.clear();
    const QString word = QStringLiteral("Kelvo");
    TECH(tech.typeText(word));
    QVERIFY2(pollUntil([&] { return testWindow.typed().size() >= word.size(); }, kStepMs),
             qPrintable(QStringLiteral("typed so far: \"%1\"").arg(testWindow.typed())));
    QCOMPARE(testWindow.typed(), word);
    QStringList codes;
    for (const XInputRecorder::Key& key : testWindow.keys())
        if (!key.text.isEmpty())
            codes << QString::number(key.keycode);
    QStringList wanted;
    for (const QChar c : word)
        wanted << QString::number(testWindow.keycodeOf(c));
    QCOMPARE(codes, wanted);
    TECH(tech.waitFor("stageInput", "activeFocus", true, kStepMs));
    // Escape is the host's too: it reaches the test window and asks nothing here.
    TECH(tech.pressKey(Qt::Key_Escape));
    constexpr unsigned kEscapeKeysym = 0xff1b;
    QVERIFY2(pollUntil(
                 [&] {
                     for (const XInputRecorder::Key& key : testWindow.keys())
                         if (key.keysym == kEscapeKeysym)
                             return true;
                     return false;
                 },
                 kStepMs),
             "Escape did not reach the host");
    QVERIFY(hidden(tech, QStringLiteral("questionConfirm")));

    // A click on the stage lands where the stage maps it, within a pixel.
    testWindow.clear();
    std::optional<QRectF> picture = pictureRect(tech, &why);
    STEP(picture, "technician");
    const QPointF target = onStage(*picture, kTestWindow.topLeft() + QPoint(97, 141));
    const QPointF clickAt(std::round(target.x()), std::round(target.y()));
    const QPointF expected = onHost(*picture, clickAt);
    TECH(tech.clickPoint(clickAt));
    QVERIFY2(pollUntil([&] { return !testWindow.presses().isEmpty(); }, kStepMs),
             "no press reached the test window");
    const XInputRecorder::Press press = testWindow.presses().first();
    QCOMPARE(press.button, 1u);
    QVERIFY2(std::abs(press.root.x() - expected.x()) <= 1 &&
                 std::abs(press.root.y() - expected.y()) <= 1,
             qPrintable(QStringLiteral("pressed at (%1, %2), the stage maps the click to (%3, %4)")
                            .arg(press.root.x())
                            .arg(press.root.y())
                            .arg(expected.x())
                            .arg(expected.y())));

    // The technician ends; both see the session closed, with how long it lasted.
    TECH(tech.click("stageEnd"));
    QVERIFY2(pollUntil(
                 [&] {
                     if (!hidden(tech, QStringLiteral("questionConfirm")))
                         tech.click(QStringLiteral("questionConfirm"));
                     return !hidden(tech, QStringLiteral("endSummary"));
                 },
                 kStepMs),
             qPrintable(tech.error()));
    HELPED(helped.waitForVisible("endSummary", kStepMs));
    const QRegularExpression closed(QRegularExpression::escape(texts.sessionClosed));
    // The time is isolated left to right inside an Arabic line.
    const QRegularExpression duration(
        QStringLiteral("^%1: \\x{2066}?(\\d+:)?\\d{1,2}:\\d{2}\\x{2069}?$")
            .arg(QRegularExpression::escape(texts.duration)));
    for (WindowDriver* window : {&tech, &helped}) {
        const char* who = window == &tech ? "technician" : "helped";
        QVERIFY2(waitForText(*window, QStringLiteral("endOutcome"), closed, kStepMs, &why),
                 qPrintable(QString::fromLatin1(who) + ": " + why));
        QVERIFY2(waitForText(*window, QStringLiteral("endDuration"), duration, kStepMs, &why),
                 qPrintable(QString::fromLatin1(who) + ": " + why));
    }
    TECH(tech.grabTo(screenshot(language + "technician-ended")));
    HELPED(helped.grabTo(screenshot(language + "helped-ended")));

    // Done: both are back home.
    TECH(tech.click("endDone"));
    HELPED(helped.click("endDone"));
    TECH(tech.waitForVisible("homeStartSupport", kStepMs));
    HELPED(helped.waitForVisible("homeHelpCode", kStepMs));
    QVERIFY2(pollUntil([&] { return hidden(tech, QStringLiteral("sessionView")); }, kStepMs),
             "the technician's session screen stays");
    QVERIFY2(pollUntil([&] { return hidden(helped, QStringLiteral("sessionView")); }, kStepMs),
             "the helped person's session screen stays");
#undef TECH
#undef HELPED
#undef STEP
}

void TestSessionScreenWindows::cleanup() {
    // Both windows quit, and both logs are read, before either failure is told.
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

QTEST_GUILESS_MAIN(TestSessionScreenWindows)
#include "tst_session_screen_windows.moc"
