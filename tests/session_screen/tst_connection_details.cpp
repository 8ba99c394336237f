// Connection details as values: the dialog's lines, the copied request, the report file's bytes
// and the input status sentence; then the screen's step over real sessions whose media bridge
// end is scripted: the dialog opened with what the session measured, a failing statistics call
// that opens nothing, the report saved (and a cancelled save), the copy step's refusal.
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>
#include <limits>

#include "app/core/widgets/text_export.h"
#include "app/session_screen/connection_details.h"
#include "app/session_screen/session_sheets.h"
#include "app/session_screen/session_view_state.h"
#include "tests/session/tst_session_call_pair.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// Wraps the text in the Unicode left-to-right isolate and its closing mark, the form in which
// Arabic lines must carry their numbers.
QString ltr(const QString& s) {
    return QChar(0x2066) + s + QChar(0x2069);
}

// The tables carry the round trip as text, so a row asks for not-a-number with this word; lines()
// compares against it before it tries to read a number.
const QString kNaN = QStringLiteral("nan");

// The common starting point of the value tests: a connected 1920 × 1080 session with automatic
// quality. Round trip, frame rate, packet loss, desktop state and input issue are left unset, so a
// test sets just what it is about, and the lines show how a missing value reads.
DiagnosticsFacts facts(const QStringList& candidateTypes = {}) {
    DiagnosticsFacts f;
    f.diagnostics = QVariantMap{{"candidateTypes", candidateTypes},
                                {"videoWidth", 1920},
                                {"videoHeight", 1080},
                                {"connected", true},
                                {"quality", "Auto"},
                                {"effectiveQuality", "High detail"}};
    return f;
}

// A viewer's link as the session measures it: 30 frames a second, 2 of 100 packets lost, a
// 41.6 ms round trip and 2.5 Mbit/s available.
QList<StatsReport> measuredLink() {
    // The keys follow the WebRTC statistics, where the round trip is in seconds: 0.0416 becomes
    // 41.6 ms and is shown as 42. packetsReceived doesn't count the lost ones, so the loss is 2 /
    // (2 + 98) = 0.02, shown as 2.0%.
    return {
        {QStringLiteral("IN"),
         QStringLiteral("inbound-rtp"),
         {{"kind", "video"},
          {"framesPerSecond", 30.0},
          {"packetsLost", 2},
          {"packetsReceived", 98}}},
        {QStringLiteral("CP"),
         QStringLiteral("candidate-pair"),
         {{"state", "succeeded"},
          {"currentRoundTripTime", 0.0416},
          {"availableOutgoingBitrate", 2500000.0}}},
    };
}

}  // namespace

// The first group fills in facts by hand and needs no session; the second opens the dialog on a
// SessionPair. The save chooser and the clipboard writer are hooks outside any one screen, so a
// test that sets one has to clear it again before its locals go.
class TestConnectionDetails : public QObject {
    Q_OBJECT
private slots:
    void lines_data();
    void lines();
    void statusLine_data();
    void statusLine();
    void arabicLinesIsolateTheirNumbers();
    void promptIsTheSentenceThenTheLines();
    void reportBytes_data();
    void reportBytes();
    void reportKeepsItsOrderWhateverTheMapsOrder();

    void dialogOpensWithWhatTheSessionMeasured();
    void failingStatisticsOpenNoDialog();
    void savedReportCarriesTheQualityOfTheSave();
    void cancelledSaveShowsNothing();
    void refusedCopyShowsItsNotice();
    void toolsOpenTheDetailsAsASheet();
};

// Six lines without a link sample, one more for each of its frame rate and packet loss; the
// round trip rounded, "—" when unknown or not a number; the route by the candidate types.
void TestConnectionDetails::lines_data() {
    QTest::addColumn<QStringList>("types");
    QTest::addColumn<QString>("roundTrip");  // "" none, "nan", "inf", or a number
    QTest::addColumn<QString>("fps");
    QTest::addColumn<QString>("loss");
    QTest::addColumn<QStringList>("lines");
    // These four lines are the same in the rows that use them because facts() fixes the size, the
    // connection and the quality. Only the round trip, the optional lines and the route change
    // from row to row.
    const QString res = QStringLiteral("Screen resolution  1920 × 1080");
    const QString conn = QStringLiteral("Connection  Good");
    const QString quality = QStringLiteral("Video quality  Automatic · High detail");
    const QString viewOnly =
        QStringLiteral("The session is view-only. The host can choose to allow control.");
    QTest::newRow("no sample: six lines")
        << QStringList{} << ""
        << ""
        << ""
        << QStringList{res, "Network round trip  —", conn, quality, "Route unavailable", viewOnly};
    // 41.6 rounds to 42 and 29.6 to 30, while the loss is a fraction, 0.02, shown as a percentage
    // with one decimal. Neither "host" nor "srflx" is a relay, so the route is direct.
    QTest::newRow("sample with both: eight lines") << QStringList{"host", "srflx"} << "41.6"
                                                   << "29.6"
                                                   << "0.02"
                                                   << QStringList{res,
                                                                  "Network round trip  42 ms",
                                                                  conn,
                                                                  quality,
                                                                  "Frames per second  30",
                                                                  "Packets lost  2.0%",
                                                                  "Direct connection",
                                                                  viewOnly};
    // A loss of zero is a measured value and keeps its line; the missing frame rate drops its own.
    // That makes seven lines.
    QTest::newRow("no loss reads 0.0")
        << QStringList{"host"} << "12"
        << ""
        << "0" << QStringList{res,     "Network round trip  12 ms", conn,
                              quality, "Packets lost  0.0%",        "Direct connection",
                              viewOnly};
    // One "relay" among the candidate types is enough, even beside a "host". Here the frame rate
    // is known and the loss isn't, the reverse of the row above.
    QTest::newRow("a relay on either side is a relay")
        << QStringList{"host", "relay"} << ""
        << "60"
        << "" << QStringList{res,     "Network round trip  —", conn,
                             quality, "Frames per second  60", "Relay connection",
                             viewOnly};
    // Neither this value nor the infinite one below can be rounded to whole milliseconds, so both
    // must read like a missing round trip.
    QTest::newRow("a round trip that is not a number")
        << QStringList{} << "nan"
        << ""
        << ""
        << QStringList{res, "Network round trip  —", conn, quality, "Route unavailable", viewOnly};
    QTest::newRow("an infinite round trip")
        << QStringList{} << "inf"
        << ""
        << ""
        << QStringList{res, "Network round trip  —", conn, quality, "Route unavailable", viewOnly};
}

void TestConnectionDetails::lines() {
    QFETCH(QStringList, types);
    QFETCH(QString, roundTrip);
    QFETCH(QString, fps);
    QFETCH(QString, loss);
    QFETCH(QStringList, lines);
    DiagnosticsFacts f = facts(types);
    if (roundTrip == kNaN)
        f.roundTripMs = std::numeric_limits<double>::quiet_NaN();
    else if (roundTrip == QLatin1String("inf"))
        f.roundTripMs = std::numeric_limits<double>::infinity();
    else if (!roundTrip.isEmpty())
        f.roundTripMs = roundTrip.toDouble();
    if (!fps.isEmpty())
        f.framesPerSecond = fps.toDouble();
    if (!loss.isEmpty())
        f.packetLoss = loss.toDouble();
    // The second argument chooses Arabic, so false asks for English. Comparing whole lists checks
    // the count and the order as well as the texts.
    QCOMPARE(diagnosticLines(f, false), lines);
}

// The last line: the host's desktop first, then the input's state, then control. A sentence
// that names Windows only for a Windows host.
void TestConnectionDetails::statusLine_data() {
    QTest::addColumn<int>("desktop");  // -1 none, 0 false, 1 true
    QTest::addColumn<int>("issue");    // -1 none, else NativeInputIssue
    QTest::addColumn<bool>("recovering");
    QTest::addColumn<bool>("control");
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("status");
    // Issues travel through the table as plain ints so that -1 can stand for no issue at all.
    const int blocked = int(NativeInputIssue::Blocked);
    QTest::newRow("control on") << -1 << -1 << false << true << "windows"
                                << "The host has allowed control.";
    // A desktop known to be available adds no sentence of its own: the line falls through to the
    // control state, as it does when nothing is known about the desktop.
    QTest::newRow("desktop said available") << 1 << -1 << false << false << "windows"
                                            << "The session is view-only. The host can choose to "
                                               "allow control.";
    // Everything is set at once here, a blocked input, a recovery and allowed control, and the
    // unavailable desktop still wins.
    QTest::newRow("desktop unavailable, Windows host")
        << 0 << blocked << true << true << "windows"
        << "Handle any security prompt or unlock Windows on the host PC. Kelvo resumes when the "
           "desktop is available again.";
    QTest::newRow("desktop unavailable, another host")
        << 0 << -1 << false << true << "linux"
        << "Handle any security prompt or unlock the host computer. Kelvo resumes when the "
           "desktop is available again.";
    // Control is allowed in this row, yet the recovery is told first; "The host has allowed
    // control." appears only once nothing is wrong with the input.
    QTest::newRow("recovering without an issue") << -1 << -1 << true << true << "windows"
                                                 << "Restoring remote controls…";
    QTest::newRow("blocked, Windows host") << -1 << blocked << false << true << "windows"
                                           << "Windows didn’t accept the mouse input.";
    QTest::newRow("blocked, macOS host") << -1 << blocked << false << true << "macos"
                                         << "The remote device didn’t accept the mouse input.";
    // An empty platform is treated like any host that isn't Windows and gets the sentence that
    // names no system.
    QTest::newRow("blocked, unknown host") << -1 << blocked << false << true << ""
                                           << "The remote device didn’t accept the mouse input.";
    QTest::newRow("elevated window, Windows host")
        << -1 << int(NativeInputIssue::ElevatedWindow) << false << true << "windows"
        << "A Windows administrator window is active. Switch to a regular window on that PC to "
           "resume control.";
    QTest::newRow("elevated window, Linux host")
        << -1 << int(NativeInputIssue::ElevatedWindow) << false << true << "linux"
        << "An administrator window is active on the remote device. Switch to a regular window "
           "there to resume control.";
    // Control is off here, but the issue outranks the view-only sentence.
    QTest::newRow("display changed, Windows host")
        << -1 << int(NativeInputIssue::DisplayChanged) << false << false << "windows"
        << "The shared display changed. Share it again from the PC to restore control.";
    QTest::newRow("display changed, Linux host")
        << -1 << int(NativeInputIssue::DisplayChanged) << false << false << "linux"
        << "The shared display changed. Share it again on the remote device to restore control.";
    QTest::newRow("disarmed") << -1 << int(NativeInputIssue::Disarmed) << false << false << "linux"
                              << "Control stopped on the remote device. Ask the host to allow "
                                 "control again.";
    QTest::newRow("locked") << -1 << int(NativeInputIssue::Locked) << false << false << "ios"
                            << "The remote device is locked. Unlock it on that device.";
}

void TestConnectionDetails::statusLine() {
    QFETCH(int, desktop);
    QFETCH(int, issue);
    QFETCH(bool, recovering);
    QFETCH(bool, control);
    QFETCH(QString, platform);
    QFETCH(QString, status);
    DiagnosticsFacts f = facts();
    // -1 leaves the field unset, which is not the same as false: only a desktop reported
    // unavailable takes over the line.
    if (desktop >= 0)
        f.desktopAvailable = desktop == 1;
    if (issue >= 0)
        f.inputIssue = NativeInputIssue(issue);
    f.recoveringControl = recovering;
    f.control = control;
    f.peerPlatform = platform;
    const QStringList lines = diagnosticLines(f, false);
    // No frame rate and no loss are set, so the list has its shortest form and the status is its
    // sixth line.
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines.last(), status);
    // The sentence function knows the issue and the platform but neither the desktop nor control,
    // so it can be compared only in rows where the input decides the line. The recovering row
    // passes an unset issue and expects "Restoring remote controls…".
    if (desktop != 0 && (issue >= 0 || recovering))
        QCOMPARE(inputStatusSentence(f.inputIssue, platform, false), status);
}

// Each number sits in its own isolate. Without one, right-to-left text would show "1920 × 1080"
// with its two numbers swapped. Lines made of words alone get no marks.
void TestConnectionDetails::arabicLinesIsolateTheirNumbers() {
    DiagnosticsFacts f = facts({"relay"});
    f.roundTripMs = 41.6;
    f.framesPerSecond = 30;
    f.packetLoss = 0.02;
    // A quality chosen by hand stands alone in its line; the effective quality, still "High
    // detail" in these facts, is added only to the automatic one.
    f.quality = QStringLiteral("Data saver");
    f.control = true;
    const QStringList want{
        QString::fromUtf8("دقة الشاشة  ") + ltr(QStringLiteral("1920 × 1080")),
        QString::fromUtf8("زمن استجابة الشبكة  ") + ltr(QStringLiteral("42 ms")),
        QString::fromUtf8("الاتصال  جيد"),
        QString::fromUtf8("جودة الفيديو  توفير البيانات"),
        QString::fromUtf8("الإطارات في الثانية  ") + ltr(QStringLiteral("30")),
        QString::fromUtf8("الحزم المفقودة  ") + ltr(QStringLiteral("2.0%")),
        QString::fromUtf8("اتصال عبر خادم وسيط"),
        QString::fromUtf8("سمح المضيف بالتحكم."),
    };
    QCOMPARE(diagnosticLines(f, true), want);
}

void TestConnectionDetails::promptIsTheSentenceThenTheLines() {
    DiagnosticsFacts f = facts({"host"});
    f.securityCode = QStringLiteral("123 456");
    const QStringList lines = diagnosticLines(f, false);
    const QString prompt = troubleshootingPrompt(lines, false);
    // The sentence, one empty line, then the lines as given, with no line break at the end.
    QCOMPARE(prompt,
             QStringLiteral("Help me diagnose this Kelvo session from the connection details "
                            "below. Suggest checks I can perform and identify what is still "
                            "unknown.\n\n") +
                 lines.join('\n'));
    // The comparison above can't catch a leaked code: its expected text is built from the same
    // lines, so a code among them would be on both sides. This check looks for the code itself.
    QVERIFY(!prompt.contains(QStringLiteral("123 456")));
}

// Byte for byte: the fixed key order, whole real numbers with their fraction, nulls for what is
// missing, the platform and the build last.
void TestConnectionDetails::reportBytes_data() {
    QTest::addColumn<QVariantMap>("diagnostics");
    QTest::addColumn<qint64>("roundTrip");  // -1: none
    QTest::addColumn<QString>("quality");
    QTest::addColumn<QByteArray>("bytes");
    QVariantMap measured{{"candidateTypes", QStringList{"host", "relay"}},
                         {"videoWidth", 1920},
                         {"videoHeight", 1080},
                         {"connected", true},
                         {"framesPerSecond", 30.0},
                         {"packetLoss", 0.02},
                         {"availableBitrate", 2500000.0},
                         {"limitation", "bandwidth"},
                         {"quality", "Auto"},
                         {"effectiveQuality", "Balanced"}};
    // 30.0 and 2500000.0 are real numbers and keep their ".0", while the round trip is an integer
    // and has none. Platform and build are not passed in, so these expected bytes hold only where
    // the program reports exactly those two values.
    QTest::newRow("measured")
        << measured << qint64(42) << "Auto"
        << QByteArray(R"({"candidateTypes":["host","relay"],"videoWidth":1920,)"
                      R"("videoHeight":1080,"connected":true,"framesPerSecond":30.0,)"
                      R"("packetLoss":0.02,"availableBitrate":2500000.0,)"
                      R"("limitation":"bandwidth","quality":"Auto",)"
                      R"("effectiveQuality":"Balanced","roundTripMs":42,)"
                      R"("platform":"linux","build":"20261206-0.2.4-25-9fa64a8"})");
    // Four keys are absent here and must come out as null, but a width of 0, a false and an empty
    // list are values and stay as they are. The map says "Auto" while the argument says "High
    // detail", and the argument is what the report carries.
    QVariantMap bare{{"candidateTypes", QStringList{}},
                     {"videoWidth", 0},
                     {"videoHeight", 0},
                     {"connected", false},
                     {"quality", "Auto"},
                     {"effectiveQuality", "High detail"}};
    QTest::newRow("nothing measured") << bare << qint64(-1) << "High detail"
                                      << QByteArray(R"({"candidateTypes":[],"videoWidth":0,)"
                                                    R"("videoHeight":0,"connected":false,)"
                                                    R"("framesPerSecond":null,"packetLoss":null,)"
                                                    R"("availableBitrate":null,"limitation":null,)"
                                                    R"("quality":"High detail",)"
                                                    R"("effectiveQuality":"High detail",)"
                                                    R"("roundTripMs":null,"platform":"linux",)"
                                                    R"("build":"20261206-0.2.4-25-9fa64a8"})");
}

void TestConnectionDetails::reportBytes() {
    QFETCH(QVariantMap, diagnostics);
    QFETCH(qint64, roundTrip);
    QFETCH(QString, quality);
    QFETCH(QByteArray, bytes);
    // The table has no way to say "none" for a number, so -1 becomes an empty optional, written as
    // null.
    const auto rt = roundTrip < 0 ? std::nullopt : std::optional<qint64>(roundTrip);
    QCOMPARE(connectionReport(diagnostics, rt, quality), bytes);
}

// A QVariantMap iterates its keys sorted; the report keeps the diagnostics' own order.
void TestConnectionDetails::reportKeepsItsOrderWhateverTheMapsOrder() {
    // Sorted keys would begin with "availableBitrate"; the report has to begin with
    // "candidateTypes". These facts lack the frame rate, the loss, the bitrate and the limitation,
    // yet all thirteen keys must be there.
    const QByteArray bytes = connectionReport(facts().diagnostics, 7, QStringLiteral("Auto"));
    const auto parsed = parseJson(bytes);
    QVERIFY(parsed && parsed->is_object());
    QStringList keys;
    // This walk shows the report's order only because the parsed object keeps its keys as they
    // were read.
    for (auto it = parsed->begin(); it != parsed->end(); ++it)
        keys << QString::fromStdString(it.key());
    QCOMPARE(keys,
             (QStringList{"candidateTypes", "videoWidth", "videoHeight", "connected",
                          "framesPerSecond", "packetLoss", "availableBitrate", "limitation",
                          "quality", "effectiveQuality", "roundTripMs", "platform", "build"}));
}

void TestConnectionDetails::dialogOpensWithWhatTheSessionMeasured() {
    SessionPair p;
    // The measurement has to finish before the dialog opens, since the dialog takes its values at
    // that moment.
    QVERIFY(waitUntilReady(startTask(p.viewer->_measure(measuredLink()))));
    // The verification exists but has no code yet, the state the empty securityCode() further down
    // depends on.
    p.viewer->context().verification =
        std::make_unique<SessionVerification>(false, QStringLiteral("rs1"));
    SessionViewState screen(p.clock);
    screen.setSession(p.viewer.get());
    int releases = 0;
    connect(&screen, &SessionViewState::releaseInputRequested, this, [&]() { ++releases; });
    // The task lasts as long as the dialog does. It is therefore started and not waited for here;
    // settle() gives it the chance to open the dialog.
    auto shown = startTask(screen.showDiagnosticsNow());
    p.settle();
    QVERIFY(screen.connectionDetails());
    // Opening the dialog asks exactly once for held input to be released.
    QCOMPARE(releases, 1);
    const QStringList lines = screen.connectionDetails()->lines();
    // Six lines, plus frame rate and packet loss because the measured link has both. That puts
    // them at positions 4 and 5, after the quality.
    QCOMPARE(lines.size(), 8);
    QCOMPARE(lines.at(1), QStringLiteral("Network round trip  42 ms"));
    QCOMPARE(lines.at(4), QStringLiteral("Frames per second  30"));
    QCOMPARE(lines.at(5), QStringLiteral("Packets lost  2.0%"));
    // Before the code is known there is no code line.
    QCOMPARE(screen.connectionDetails()->securityCode(), QString());
    // Still pending while the dialog is open; close() is what lets it finish, and after that the
    // screen no longer holds a dialog.
    QVERIFY(!shown.isReady());
    screen.connectionDetails()->close();
    QVERIFY(waitUntilReady(shown));
    p.settle();
    QVERIFY(!screen.connectionDetails());
}

// The statistics call of the peer connection fails: no dialog, the failure as a notice.
void TestConnectionDetails::failingStatisticsOpenNoDialog() {
    SessionPair p;
    // The host must be connected first, so that there is a peer connection to ask for statistics.
    QVERIFY(p.connectHost());
    // The script answers getStats alone and says so by returning true; for other calls it returns
    // false.
    p.script = [](const MethodCall& call, MethodResult& result) {
        if (call.method != QLatin1String("getStats"))
            return false;
        result.error("statsFailed", "The statistics could not be read.", QVariant());
        return true;
    };
    SessionViewState screen(p.clock);
    screen.setSession(p.host.get());
    // This variant hands back no task to wait for, so the test waits for the notice. Once the
    // notice is there the failure has been handled, and a missing dialog means it was never opened
    // rather than not opened yet.
    screen.showDiagnostics();
    QVERIFY(QTest::qWaitFor([&]() { return !screen.notices()->text().isEmpty(); }, 5000));
    QVERIFY(!screen.connectionDetails());
}

// The saved report: the quality chosen while the dialog was open, every other value as it
// opened (its lines keep the old quality too), through the save dialog's chooser.
void TestConnectionDetails::savedReportCarriesTheQualityOfTheSave() {
    SessionPair p;
    // The viewer gets measurements but is never connected, which is why the expected report has
    // link values beside an empty route and a size of 0 × 0.
    QVERIFY(waitUntilReady(startTask(p.viewer->_measure(measuredLink()))));
    SessionViewState screen(p.clock);
    screen.setSession(p.viewer.get());
    auto shown = startTask(screen.showDiagnosticsNow());
    p.settle();
    ConnectionDetails* details = screen.connectionDetails();
    QVERIFY(details);
    // The quality changes after the dialog has taken its values, so the saved file can tell the
    // one live value from the frozen ones.
    p.viewer->requestQuality(QStringLiteral("Data saver"));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("report.json"));
    QString suggested;
    // Stands in for the file dialog: it notes the suggested name and answers with the path in the
    // temporary directory. It refers to locals of this test and is cleared as soon as the file
    // exists.
    kit::setSaveFileChooser([&](QString name) -> QCoro::Task<std::optional<QString>> {
        suggested = name;
        co_return path;
    });
    details->saveReport();
    QVERIFY(QTest::qWaitFor([&]() { return QFile::exists(path); }, 5000));
    kit::setSaveFileChooser({});
    QCOMPARE(suggested, QStringLiteral("kelvo-connection.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Only "quality" follows the change. The effective quality stays "High detail" as it was on
    // opening, and 41.6 ms is stored as the rounded 42.
    QCOMPARE(file.readAll(),
             QByteArray(R"({"candidateTypes":[],"videoWidth":0,"videoHeight":0,"connected":true,)"
                        R"("framesPerSecond":30.0,"packetLoss":0.02,"availableBitrate":2500000.0,)"
                        R"("limitation":null,"quality":"Data saver",)"
                        R"("effectiveQuality":"High detail","roundTripMs":42,"platform":"linux",)"
                        R"("build":"20261206-0.2.4-25-9fa64a8"})"));
    QCOMPARE(details->lines().at(3), QStringLiteral("Video quality  Automatic · High detail"));
    // Saving leaves the dialog open; nothing is told of the save.
    QCOMPARE(screen.connectionDetails(), details);
    QCOMPARE(screen.notices()->text(), QString());
    details->close();
    QVERIFY(waitUntilReady(shown));
}

void TestConnectionDetails::cancelledSaveShowsNothing() {
    SessionPair p;
    SessionViewState screen(p.clock);
    screen.setSession(p.viewer.get());
    auto shown = startTask(screen.showDiagnosticsNow());
    p.settle();
    ConnectionDetails* details = screen.connectionDetails();
    QVERIFY(details);
    bool asked = false;
    // An empty optional is how a chooser reports that the user cancelled.
    kit::setSaveFileChooser([&](QString) -> QCoro::Task<std::optional<QString>> {
        asked = true;
        co_return std::nullopt;
    });
    details->saveReport();
    p.settle();
    // Cleared before the checks, because a failing check returns from the test at once and would
    // leave behind a chooser that writes to a local.
    kit::setSaveFileChooser({});
    // Without this the checks below would prove nothing: a save that never reached the chooser
    // shows no notice either.
    QVERIFY(asked);
    QCOMPARE(screen.notices()->text(), QString());
    QCOMPARE(screen.connectionDetails(), details);
    details->close();
    QVERIFY(waitUntilReady(shown));
}

// The dialog's copy goes through the screen's one copy step: a good write shows "Copied", a
// refused one the refusal, in the screen's language.
void TestConnectionDetails::refusedCopyShowsItsNotice() {
    // Four rounds, each with its own sessions and screen, so a notice left from one round can't
    // satisfy the next.
    for (const bool refused : {false, true}) {
        for (const bool arabic : {false, true}) {
            SessionPair p;
            SessionViewState screen(p.clock);
            screen.setArabic(arabic);
            screen.setSession(p.viewer.get());
            auto shown = startTask(screen.showDiagnosticsNow());
            p.settle();
            ConnectionDetails* details = screen.connectionDetails();
            QVERIFY(details);
            QStringList written;
            // The writer's return value is the outcome of the copy: false stands for a clipboard
            // that refused the text.
            SessionViewState::setClipboardWriter([&](const QString& text) {
                written << text;
                return !refused;
            });
            details->copyPrompt();
            p.settle();
            // Removed before the comparisons, since a failing one returns and the writer refers to
            // this round's locals.
            SessionViewState::setClipboardWriter(nullptr);
            // One write with the whole prompt in both cases; a refusal isn't tried again.
            QCOMPARE(written, QStringList{details->prompt()});
            const QString want =
                refused ? (arabic ? QString::fromUtf8("تعذّر النسخ، حدّد النص وانسخه يدويًا.")
                                  : QStringLiteral("Couldn’t copy. Select it by hand."))
                        : (arabic ? QString::fromUtf8("تم النسخ") : QStringLiteral("Copied"));
            QCOMPARE(screen.notices()->text(), want);
            details->close();
            QVERIFY(waitUntilReady(shown));
        }
    }
}

// The viewer's tools open "Connection details" by the screen's sheet of that name, which stays
// open until the dialog closes.
void TestConnectionDetails::toolsOpenTheDetailsAsASheet() {
    SessionPair p;
    SessionViewState screen(p.clock);
    screen.setSession(p.viewer.get());
    // The sheet must be known under its name once the screen has a session; opening it goes
    // through that name and not through the screen's own method.
    QVERIFY(screen.sheets()->has(SessionSheets::kDiagnostics));
    auto opening = startTask(screen.sheets()->open(SessionSheets::kDiagnostics));
    p.settle();
    QVERIFY(screen.connectionDetails());
    // The sheet's task follows the dialog: pending while it is open, and true as its result once
    // it is closed.
    QVERIFY(!opening.isReady());
    screen.connectionDetails()->close();
    QVERIFY(waitUntilReady(opening));
    QCOMPARE(opening.get(), true);
}

// Runs without a GUI application, so there is no system clipboard or file dialog here; the copy
// and save tests rely on the hooks they set.
QTEST_GUILESS_MAIN(TestConnectionDetails)
#include "tst_connection_details.moc"
