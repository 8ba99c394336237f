// A recording of the shared screen through two real kelvo-remote windows, each in a network
// namespace of its own on an Xvfb of its own, joined by a veth pair: the host asks to record, the
// viewer allows it on the stage and stops it there, and the host's "Save recording" banner writes
// kelvo-session.mp4 where the test control said: a playable MP4 with an H.264 video stream.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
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

using namespace kelvo::test;

namespace {

constexpr int kStepMs = kWindowStepMs;
// The first picture needs the connection, the encoder and the first key frame.
constexpr int kPictureMs = 90000;
// How long the recording runs: pictures come at least once a second on a still screen.
constexpr int kRecordMs = 4000;

QString screenshot(const QString& name) {
    return QDir(screensDir()).filePath(QStringLiteral("session-e2e-recording-%1.png").arg(name));
}

}  // namespace

class TestRecordingWindows : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void recordAllowStopAndSave();
    void cleanup();

private:
    bool startBoth(QString* why);

    std::unique_ptr<TestServerProcess> server_;
    std::unique_ptr<NetworkNamespace> nsTech_, nsHelped_;
    std::unique_ptr<XvfbDisplay> displayTech_, displayHelped_;
    std::unique_ptr<WindowDriver> tech_, helped_;
};

void TestRecordingWindows::initTestCase() {
    QString why;
    if (!NetworkNamespace::available(&why))
        QSKIP(qPrintable(why));
    server_ = std::make_unique<TestServerProcess>();
    QVERIFY2(server_->start(), qPrintable(server_->errorOutput()));
}

bool TestRecordingWindows::startBoth(QString* why) {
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

void TestRecordingWindows::recordAllowStopAndSave() {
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

    // The host asks to record; the viewer's stage asks whether it may.
    STEP(scrollIntoView(helped, QStringLiteral("hostToolRecord"), &why), "helped");
    HELPED(helped.waitFor("hostToolRecord", "enabled", true, kStepMs));
    HELPED(helped.click("hostToolRecord"));
    TECH(tech.waitForVisible("notice_recordingRequest", kStepMs));
    TECH(tech.waitFor("noticeButton_allowRecording", "enabled", true, kStepMs));
    TECH(tech.grabTo(screenshot("viewer-asked")));
    TECH(tech.click("noticeButton_allowRecording"));
    // Allowed: the viewer is told the screen is being recorded and can stop it.
    TECH(tech.waitForVisible("notice_peerRecording", kStepMs));
    QVERIFY2(
        pollUntil([&] { return hidden(tech, QStringLiteral("notice_recordingRequest")); }, kStepMs),
        "the viewer's question stays");
    TECH(tech.grabTo(screenshot("viewer-recorded")));
    // A few seconds of pictures go into the clip.
    QTest::qWait(kRecordMs);
    TECH(tech.click("noticeButton_stopRecording"));
    QVERIFY2(
        pollUntil([&] { return hidden(tech, QStringLiteral("notice_peerRecording")); }, kStepMs),
        "the viewer's recording notice stays");

    // The host's banner offers the recording; saved where the test control says.
    HELPED(helped.waitForVisible("banner_savedRecording", kStepMs));
    HELPED(helped.grabTo(screenshot("host-ready")));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kelvo-session.mp4"));
    HELPED(helped.answerNextSave(path));
    HELPED(helped.click("bannerButton_saveRecording"));
    QVERIFY2(
        pollUntil([&] { return hidden(helped, QStringLiteral("banner_savedRecording")); }, kStepMs),
        "the saved recording's banner stays");
    QVERIFY2(QFile::exists(path), "no recording was saved");
    QVERIFY(QFileInfo(path).size() > 0);

    // A player finds a video stream of some length in it.
    QProcess discoverer;
    discoverer.start(QStringLiteral("gst-discoverer-1.0"), {path});
    QVERIFY(discoverer.waitForFinished(60000));
    const QString told = QString::fromUtf8(discoverer.readAllStandardOutput());
    QVERIFY2(discoverer.exitStatus() == QProcess::NormalExit && discoverer.exitCode() == 0,
             qPrintable(told));
    QVERIFY2(told.contains(QStringLiteral("H.264")), qPrintable(told));
    const QRegularExpressionMatch duration =
        QRegularExpression(QStringLiteral("Duration: (\\d+):(\\d+):(\\d+)\\.(\\d+)")).match(told);
    QVERIFY2(duration.hasMatch(), qPrintable(told));
    const double seconds = duration.captured(1).toInt() * 3600 + duration.captured(2).toInt() * 60 +
                           duration.captured(3).toInt() +
                           QStringLiteral("0.%1").arg(duration.captured(4)).toDouble();
    QVERIFY2(seconds > 0.5, qPrintable(told));
#undef TECH
#undef HELPED
#undef STEP
}

void TestRecordingWindows::cleanup() {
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

QTEST_GUILESS_MAIN(TestRecordingWindows)
#include "tst_recording_windows.moc"
