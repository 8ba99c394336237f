// The host's voice call and the viewer's connection report through two real kelvo-remote
// windows, each in a network namespace of its own on an Xvfb of its own, joined by a veth pair:
// the host's call rings the viewer, Answer puts both on the call, End the call brings both back;
// the viewer's "Save report" writes kelvo-connection.json where the test control said.
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <tuple>

#include "tests/support/network_namespace.h"
#include "tests/support/pulse_server.h"
#include "tests/support/test_server_process.h"
#include "tests/support/window_driver.h"
#include "tests/support/window_steps.h"
#include "tests/support/xvfb_display.h"
#include "toolkit/json.h"

using namespace kelvo::test;

namespace {

constexpr int kStepMs = kWindowStepMs;
// The first picture needs the connection, the encoder and the first key frame.
constexpr int kPictureMs = 90000;
const QString kTechName = QStringLiteral("Amal");
const QString kHelpedName = QStringLiteral("Basel");

QString screenshot(const QString& name) {
    return QDir(screensDir()).filePath(QStringLiteral("session-e2e-call-%1.png").arg(name));
}

// A name as the texts carry it: isolated, so any run of marks may stand around it.
QRegularExpression sentence(const QString& before, const QString& name, const QString& after) {
    return QRegularExpression(QStringLiteral("^%1\\W*%2\\W*%3$")
                                  .arg(QRegularExpression::escape(before),
                                       QRegularExpression::escape(name),
                                       QRegularExpression::escape(after)));
}

}  // namespace

class TestCallAndDetailsWindows : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void callAndReportThroughBothWindows();
    void hostCallsAndHangsUpBeforeAnAnswer();
    void viewerSavesTheConnectionReport();
    void cleanup();

private:
    bool startBoth(QString* why);
    // Both windows through a support session to the technician's stage showing the picture.
    bool connectToStage(QString* why);
    // The viewer opens "Connection details" from the toolbar and saves the report where the
    // test control says; the file's keys, platform and build are checked.
    void saveReportThroughTheDetails();
    bool saveReportThroughTheDetails(QString* why);

    std::unique_ptr<TestServerProcess> server_;
    // The microphones the calls open: a private sound server both apps reach by its socket.
    std::unique_ptr<PulseServer> pulse_;
    std::unique_ptr<NetworkNamespace> nsTech_, nsHelped_;
    std::unique_ptr<XvfbDisplay> displayTech_, displayHelped_;
    std::unique_ptr<WindowDriver> tech_, helped_;
};

void TestCallAndDetailsWindows::initTestCase() {
    QString why;
    if (!NetworkNamespace::available(&why))
        QSKIP(qPrintable(why));
    if (!PulseServer::available())
        QSKIP("no pulseaudio: a call cannot open its microphone");
    pulse_ = std::make_unique<PulseServer>();
    QVERIFY2(pulse_->start(), qPrintable(pulse_->error()));
    server_ = std::make_unique<TestServerProcess>();
    QVERIFY2(server_->start(), qPrintable(server_->errorOutput()));
}

bool TestCallAndDetailsWindows::startBoth(QString* why) {
    nsTech_ = NetworkNamespace::createLinkedPair(&nsHelped_, why);
    if (!nsTech_ || !nsHelped_)
        return false;
    displayTech_ = std::make_unique<XvfbDisplay>();
    displayHelped_ = std::make_unique<XvfbDisplay>();
    if (!displayTech_->start() || !displayHelped_->start()) {
        *why = displayTech_->error() + displayHelped_->error();
        return false;
    }
    for (auto [window, ns, display, who] :
         {std::tuple{&tech_, nsTech_.get(), displayTech_.get(), "technician: "},
          std::tuple{&helped_, nsHelped_.get(), displayHelped_.get(), "helped: "}}) {
        *window = std::make_unique<WindowDriver>();
        if (!startWindowIn(**window, *ns, *display, server_->port(), why)) {
            *why = QString::fromLatin1(who) + *why;
            return false;
        }
    }
    return true;
}

bool TestCallAndDetailsWindows::connectToStage(QString* why) {
    WindowDriver& tech = *tech_;
    WindowDriver& helped = *helped_;
#define TECH_STEP(x)                                          \
    if (!(x)) {                                               \
        *why = QStringLiteral("technician: ") + tech.error(); \
        return false;                                         \
    }
#define HELPED_STEP(x)                                      \
    if (!(x)) {                                             \
        *why = QStringLiteral("helped: ") + helped.error(); \
        return false;                                       \
    }
#define STEP_(x) \
    if (!(x))    \
        return false;
    // The technician signs in and starts support; the helped person types the code, allows and
    // shares their screen; the codes match; the technician's stage shows the picture.
    const QString base = server_->baseUrl().toString(QUrl::StripTrailingSlash);
    const std::optional<QString> email = makeAccount(base, kTechName, why);
    if (!email)
        return false;
    STEP_(signInThroughWindow(tech, *email, accountPassword(), why));
    STEP_(scrollIntoView(tech, QStringLiteral("homeStartSupport"), why));
    TECH_STEP(tech.waitFor("homeStartSupport", "enabled", true, kStepMs));
    TECH_STEP(tech.click("homeStartSupport"));
    TECH_STEP(tech.waitForVisible("waitingViewA", kStepMs));
    const std::optional<QString> shown =
        waitForText(tech, QStringLiteral("supportCode"),
                    QRegularExpression(QStringLiteral("^\\D*(\\d\\D*){9}$")), kStepMs, why);
    STEP_(shown);
    HELPED_STEP(helped.waitForVisible("homeHelpCode", kStepMs));
    HELPED_STEP(helped.focus("homeHelpCode"));
    HELPED_STEP(helped.typeText(*shown));
    HELPED_STEP(helped.waitFor("homeHelpCode", "text", *shown, kStepMs));
    HELPED_STEP(helped.focus("homeHelpName"));
    HELPED_STEP(helped.typeText(kHelpedName));
    HELPED_STEP(helped.waitFor("homeHelpName", "text", kHelpedName, kStepMs));
    STEP_(scrollIntoView(helped, QStringLiteral("homeContinue"), why));
    HELPED_STEP(helped.click("homeContinue"));
    HELPED_STEP(helped.waitFor("consentAllow", "enabled", true, kStepMs));
    HELPED_STEP(helped.click("consentAllow"));
    HELPED_STEP(helped.waitFor("shareMyScreen", "enabled", true, kStepMs));
    HELPED_STEP(helped.click("shareMyScreen"));
    HELPED_STEP(helped.waitForVisible("hostSharingScreen", kStepMs));
    HELPED_STEP(helped.waitFor("codeMatches", "enabled", true, kStepMs));
    HELPED_STEP(helped.click("codeMatches"));
    TECH_STEP(tech.waitForVisible("viewerStage", kPictureMs));
    TECH_STEP(tech.waitForVisible("stageVideo", kPictureMs));

#undef TECH_STEP
#undef HELPED_STEP
#undef STEP_
    return true;
}

void TestCallAndDetailsWindows::callAndReportThroughBothWindows() {
    {
        QString why;
        QVERIFY2(startBoth(&why), qPrintable(why));
    }
    WindowDriver& tech = *tech_;
    WindowDriver& helped = *helped_;
    QString why;
#define TECH(x) QVERIFY2((x), qPrintable(QStringLiteral("technician: ") + tech.error()))
#define HELPED(x) QVERIFY2((x), qPrintable(QStringLiteral("helped: ") + helped.error()))
#define STEP(x, who) QVERIFY2((x), qPrintable(QStringLiteral(who ": ") + why))

    STEP(connectToStage(&why), "setup");

    // The host calls: its card says it is calling, the viewer's stage rings.
    STEP(scrollIntoView(helped, QStringLiteral("hostToolCall"), &why), "helped");
    HELPED(helped.waitFor("hostToolCall", "enabled", true, kStepMs));
    HELPED(helped.click("hostToolCall"));
    STEP(waitForText(helped, QStringLiteral("hostCallStatus"),
                     sentence(QStringLiteral("Calling"), kTechName, QStringLiteral("…")), kStepMs,
                     &why),
         "helped");
    TECH(tech.waitForVisible("noticeButton_answerCall", kStepMs));
    HELPED(helped.grabTo(screenshot("host-calling")));
    TECH(tech.grabTo(screenshot("viewer-ringing")));

    // Answer: both are on the call with the other.
    TECH(tech.click("noticeButton_answerCall"));
    STEP(waitForText(helped, QStringLiteral("hostCallStatus"),
                     sentence(QStringLiteral("On a call with"), kTechName, QString()), kStepMs,
                     &why),
         "helped");
    STEP(waitForText(tech, QStringLiteral("callPill"),
                     sentence(QStringLiteral("On a call with"), kHelpedName, QString()), kStepMs,
                     &why),
         "technician");
    HELPED(helped.waitForVisible("hostCallEnd", kStepMs));
    HELPED(helped.grabTo(screenshot("host-on-call")));
    TECH(tech.grabTo(screenshot("viewer-on-call")));

    // End the call: both are back where they were before it.
    HELPED(helped.click("hostCallEnd"));
    HELPED(helped.waitForVisible("hostToolCall", kStepMs));
    QVERIFY2(pollUntil([&] { return hidden(helped, QStringLiteral("hostCallCard")); }, kStepMs),
             "the host's call card stays");
    QVERIFY2(pollUntil([&] { return hidden(tech, QStringLiteral("callPill")); }, kStepMs),
             "the viewer's call line stays");
    QVERIFY(hidden(tech, QStringLiteral("noticeButton_answerCall")));

    STEP(saveReportThroughTheDetails(&why), "technician");

    // The technician ends the session.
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
#undef TECH
#undef HELPED
#undef STEP
}

// The host's side of a call on its own: the call tool places it, the card says whom it calls,
// "End the call" before an answer takes the card away and brings the call tool back; the
// switching chip asks first, and Cancel leaves it off.
void TestCallAndDetailsWindows::hostCallsAndHangsUpBeforeAnAnswer() {
    {
        QString why;
        QVERIFY2(startBoth(&why), qPrintable(why));
    }
    WindowDriver& helped = *helped_;
    QString why;
    QVERIFY2(connectToStage(&why), qPrintable(why));
#define HELPED(x) QVERIFY2((x), qPrintable(QStringLiteral("helped: ") + helped.error()))
    HELPED(helped.waitForVisible("hostToolsCard", kStepMs));
    QVERIFY(hidden(helped, QStringLiteral("hostCallCard")));
    QVERIFY2(scrollIntoView(helped, QStringLiteral("hostToolCall"), &why), qPrintable(why));
    HELPED(helped.waitFor("hostToolCall", "enabled", true, kStepMs));
    HELPED(helped.click("hostToolCall"));
    QVERIFY2(waitForText(helped, QStringLiteral("hostCallStatus"),
                         sentence(QStringLiteral("Calling"), kTechName, QStringLiteral("…")),
                         kStepMs, &why),
             qPrintable(why));
    QVERIFY(hidden(helped, QStringLiteral("hostToolCall")));
    QVERIFY(hidden(helped, QStringLiteral("hostCallMic")));
    HELPED(helped.grabTo(screenshot("host-calling-alone")));
    HELPED(helped.click("hostCallEnd"));
    HELPED(helped.waitForVisible("hostToolCall", kStepMs));
    QVERIFY2(pollUntil([&] { return hidden(helped, QStringLiteral("hostCallCard")); }, kStepMs),
             "the host's call card stays");

    HELPED(helped.waitFor("hostToolSwitching", "enabled", true, kStepMs));
    HELPED(helped.click("hostToolSwitching"));
    HELPED(helped.waitForVisible("switchScreensCancel", kStepMs));
    HELPED(helped.click("switchScreensCancel"));
    QVERIFY2(
        pollUntil([&] { return hidden(helped, QStringLiteral("switchScreensCancel")); }, kStepMs),
        "the confirmation stays");
    HELPED(helped.waitFor("hostToolSwitching", "checked", false, kStepMs));
#undef HELPED
}

bool TestCallAndDetailsWindows::saveReportThroughTheDetails(QString* why) {
    saveReportThroughTheDetails();
    if (QTest::currentTestFailed()) {
        *why = QStringLiteral("the report was not saved as it should be");
        return false;
    }
    return true;
}

void TestCallAndDetailsWindows::saveReportThroughTheDetails() {
    WindowDriver& tech = *tech_;
#define TECH(x) QVERIFY2((x), qPrintable(QStringLiteral("technician: ") + tech.error()))
    // The connection report, saved where the test control says.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kelvo-connection.json"));
    TECH(tech.answerNextSave(path));
    // The toolbar may have hidden itself by now (or be fading either way): its handle brings it
    // back.
    QVERIFY2(pollUntil(
                 [&] {
                     if (!hidden(tech, QStringLiteral("tool_showDiagnostics")))
                         return true;
                     if (!hidden(tech, QStringLiteral("showToolbar")))
                         tech.click("showToolbar");
                     return false;
                 },
                 kStepMs),
             "technician: the toolbar did not come back");
    TECH(tech.waitFor("tool_showDiagnostics", "enabled", true, kStepMs));
    // The details read the connection's statistics when they open; the first statistics after
    // the picture may not know its size yet ("0 × 0"): opened again until they do.
    const bool sized = pollUntil(
        [&] {
            if (!tech.click("tool_showDiagnostics") || !tech.waitForVisible("detailsLine5", kStepMs))
                return false;
            const std::optional<ItemInfo> size = tech.find("detailsLine0");
            if (size && size->found &&
                !size->text.value_or(QString()).contains(QStringLiteral("0 × 0")))
                return true;
            tech.click("detailsClose");
            tech.waitFor("detailsSaveReport", "visible", false, kStepMs);
            return false;
        },
        kStepMs);
    QVERIFY2(sized, qPrintable(QStringLiteral("technician: the picture's size never came: ") +
                               tech.error()));
    TECH(tech.waitForVisible("detailsSaveReport", kStepMs));
    TECH(tech.grabTo(screenshot("viewer-details")));
    TECH(tech.click("detailsSaveReport"));
    QVERIFY2(pollUntil([&] { return QFile::exists(path); }, kStepMs), "no report was saved");
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const std::optional<kelvo::Json> report = kelvo::parseJson(bytes);
    QVERIFY2(report && report->is_object(), bytes.constData());
    QStringList keys;
    for (auto it = report->begin(); it != report->end(); ++it)
        keys << QString::fromStdString(it.key());
    QCOMPARE(keys,
             (QStringList{"candidateTypes", "videoWidth", "videoHeight", "connected",
                          "framesPerSecond", "packetLoss", "availableBitrate", "limitation",
                          "quality", "effectiveQuality", "roundTripMs", "platform", "build"}));
    QCOMPARE(kelvo::getString(*report, "platform"), QStringLiteral("linux"));
    QCOMPARE(kelvo::getString(*report, "build"), QStringLiteral("20261206-0.2.4-25-9fa64a8"));
    QCOMPARE(kelvo::getBool(*report, "connected"), true);
    // The picture the viewer receives has a size; the compact form has no blanks between tokens.
    QVERIFY(kelvo::getInt(*report, "videoWidth").value_or(0) > 0);
    QVERIFY(!bytes.contains('\n') && !bytes.contains("\": ") && !bytes.contains(", \""));
    // Saving keeps the dialog; Close takes it away.
    TECH(tech.waitForVisible("detailsClose", kStepMs));
    TECH(tech.click("detailsClose"));
    QVERIFY2(pollUntil([&] { return hidden(tech, QStringLiteral("detailsSaveReport")); }, kStepMs),
             "the details stay open");

#undef TECH
}

// The viewer's report on its own: opened from the toolbar, saved where the test control says.
void TestCallAndDetailsWindows::viewerSavesTheConnectionReport() {
    {
        QString why;
        QVERIFY2(startBoth(&why), qPrintable(why));
    }
    QString why;
    QVERIFY2(connectToStage(&why), qPrintable(why));
    saveReportThroughTheDetails();
}

void TestCallAndDetailsWindows::cleanup() {
    QStringList failures;
    for (auto [window, who] : {std::pair{&tech_, "technician: "}, std::pair{&helped_, "helped: "}})
        if (*window && !(*window)->quit())
            failures << QString::fromLatin1(who) + (*window)->error();
    tech_.reset();
    helped_.reset();
    displayTech_.reset();
    displayHelped_.reset();
    nsTech_.reset();
    nsHelped_.reset();
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(TestCallAndDetailsWindows)
#include "tst_call_and_details_windows.moc"
