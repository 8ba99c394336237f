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
    void cleanup();

private:
    bool startBoth(QString* why);

    std::unique_ptr<TestServerProcess> server_;
    std::unique_ptr<NetworkNamespace> nsTech_, nsHelped_;
    std::unique_ptr<XvfbDisplay> displayTech_, displayHelped_;
    std::unique_ptr<WindowDriver> tech_, helped_;
};

void TestCallAndDetailsWindows::initTestCase() {
    QString why;
    if (!NetworkNamespace::available(&why))
        QSKIP(qPrintable(why));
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

    // The technician signs in and starts support; the helped person types the code, allows and
    // shares their screen; the codes match; the technician's stage shows the picture.
    const QString base = server_->baseUrl().toString(QUrl::StripTrailingSlash);
    const QString techName = QStringLiteral("Amal");
    const QString helpedName = QStringLiteral("Basel");
    const std::optional<QString> email = makeAccount(base, techName, &why);
    QVERIFY2(email, qPrintable(why));
    STEP(signInThroughWindow(tech, *email, accountPassword(), &why), "technician");
    STEP(scrollIntoView(tech, QStringLiteral("homeStartSupport"), &why), "technician");
    TECH(tech.waitFor("homeStartSupport", "enabled", true, kStepMs));
    TECH(tech.click("homeStartSupport"));
    TECH(tech.waitForVisible("waitingViewA", kStepMs));
    const std::optional<QString> shown =
        waitForText(tech, QStringLiteral("supportCode"),
                    QRegularExpression(QStringLiteral("^\\D*(\\d\\D*){9}$")), kStepMs, &why);
    STEP(shown, "technician");
    HELPED(helped.waitForVisible("homeHelpCode", kStepMs));
    HELPED(helped.focus("homeHelpCode"));
    HELPED(helped.typeText(*shown));
    HELPED(helped.waitFor("homeHelpCode", "text", *shown, kStepMs));
    HELPED(helped.focus("homeHelpName"));
    HELPED(helped.typeText(helpedName));
    HELPED(helped.waitFor("homeHelpName", "text", helpedName, kStepMs));
    STEP(scrollIntoView(helped, QStringLiteral("homeContinue"), &why), "helped");
    HELPED(helped.click("homeContinue"));
    HELPED(helped.waitFor("consentAllow", "enabled", true, kStepMs));
    HELPED(helped.click("consentAllow"));
    HELPED(helped.waitFor("shareMyScreen", "enabled", true, kStepMs));
    HELPED(helped.click("shareMyScreen"));
    HELPED(helped.waitForVisible("hostSharingScreen", kStepMs));
    HELPED(helped.waitFor("codeMatches", "enabled", true, kStepMs));
    HELPED(helped.click("codeMatches"));
    TECH(tech.waitForVisible("viewerStage", kPictureMs));
    TECH(tech.waitForVisible("stageVideo", kPictureMs));

    // The host calls: its card says it is calling, the viewer's stage rings.
    STEP(scrollIntoView(helped, QStringLiteral("hostToolCall"), &why), "helped");
    HELPED(helped.waitFor("hostToolCall", "enabled", true, kStepMs));
    HELPED(helped.click("hostToolCall"));
    STEP(waitForText(helped, QStringLiteral("hostCallStatus"),
                     sentence(QStringLiteral("Calling"), techName, QStringLiteral("…")), kStepMs,
                     &why),
         "helped");
    TECH(tech.waitForVisible("noticeButton_answerCall", kStepMs));
    HELPED(helped.grabTo(screenshot("host-calling")));
    TECH(tech.grabTo(screenshot("viewer-ringing")));

    // Answer: both are on the call with the other.
    TECH(tech.click("noticeButton_answerCall"));
    STEP(
        waitForText(helped, QStringLiteral("hostCallStatus"),
                    sentence(QStringLiteral("On a call with"), techName, QString()), kStepMs, &why),
        "helped");
    STEP(waitForText(tech, QStringLiteral("callPill"),
                     sentence(QStringLiteral("On a call with"), helpedName, QString()), kStepMs,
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

    // The connection report, saved where the test control says.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kelvo-connection.json"));
    TECH(tech.answerNextSave(path));
    if (hidden(tech, QStringLiteral("tool_showDiagnostics")))
        TECH(tech.click("showToolbar"));
    TECH(tech.waitFor("tool_showDiagnostics", "enabled", true, kStepMs));
    TECH(tech.click("tool_showDiagnostics"));
    TECH(tech.waitForVisible("detailsSaveReport", kStepMs));
    TECH(tech.waitForVisible("detailsLine5", kStepMs));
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
    // The picture the viewer receives has a size; the compact form has no blanks.
    QVERIFY(kelvo::getInt(*report, "videoWidth").value_or(0) > 0);
    QVERIFY(!bytes.contains(' ') && !bytes.contains('\n'));
    // Saving keeps the dialog; Close takes it away.
    TECH(tech.waitForVisible("detailsClose", kStepMs));
    TECH(tech.click("detailsClose"));
    QVERIFY2(pollUntil([&] { return hidden(tech, QStringLiteral("detailsSaveReport")); }, kStepMs),
             "the details stay open");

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
