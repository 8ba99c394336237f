// The host tools and the call card: the tools' rows as values for each state of the session, the
// call's one line; then the tools over two real sessions whose main channels carry each other's
// messages (the media bridge end scripted): a call placed, answered, muted and ended; "Clear
// marks"; the switching chip's confirmation declined; a folder chosen, a chooser closed.
#include <QTemporaryDir>
#include <QtTest>

#include "app/session/session_displays.h"
#include "app/session_screen/host_screens.h"
#include "app/session_screen/host_tools.h"
#include "app/session_screen/session_sheets.h"
#include "app/session_screen/session_view_state.h"
#include "app/session_services/session_folders.h"
#include "tests/session/tst_session_call_pair.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// Wraps a name in U+2068 (first strong isolate) and U+2069 (pop directional isolate), so that a
// right-to-left name cannot reorder the words around it. The two characters are invisible, so an
// expected text typed without this helper would look right and still not compare equal.
QString named(const QString& name) {
    return QChar(0x2068) + name + QChar(0x2069);
}

// "id label" for each tool, with "(off)" for a disabled one and "(on)" for a selected chip.
QStringList describe(const QList<HostToolRow>& rows) {
    QStringList out;
    // The two suffixes are independent: a row both disabled and selected reads "id label (off)
    // (on)". Icon and action are left out, so tests that care about them read the row itself.
    for (const HostToolRow& r : rows)
        out << r.id + QLatin1Char(' ') + r.label +
                   (r.enabled ? QString() : QStringLiteral(" (off)")) +
                   (r.selected ? QStringLiteral(" (on)") : QString());
    return out;
}

// What the host sent of the given types, in order (a session also announces other things of
// its own, such as its actions).
QStringList sentOf(const QList<Json>& sent, const QStringList& types) {
    // Repeats are kept, so a message sent twice gives two entries and fails a comparison with a
    // list of one.
    QStringList out;
    for (const QString& type : SessionPair::types(sent))
        if (types.contains(type))
            out << type;
    return out;
}

// A host that may call and whose session is ready. The other fields keep their defaults, which the
// first data row relies on: no call, no marks, nothing shared, and a quality line of "Automatic ·
// High detail".
HostToolFacts readyFacts() {
    HostToolFacts f;
    f.canCall = true;
    f.ready = true;
    return f;
}

}  // namespace

// The data-driven slots pass plain facts to hostToolRows() and callStatusText(). The others press
// tools by id on a HostTools bound to the host of a SessionPair, then check three places: the
// rows, the messages in hostSent, and the state of the session at either end.
class TestHostTools : public QObject {
    Q_OBJECT
private slots:
    void rows_data();
    void rows();
    void arabicRows();
    void callStatus_data();
    void callStatus();

    void callPlacedAnsweredMutedEnded();
    void clearMarksEmptiesBothSides();
    void declinedSwitchingSendsNothing();
    void folderChosenThenStopped();
    void closedFolderChooserDoesNothing();
    void recordWaitsForConsent();
    void clipboardAndReportOpenTheirSheets();
    void qualityThroughThePicker_data();
    void qualityThroughThePicker();
};

// The expected lists fix the order of the tools as well as their texts. Later tests depend on that
// order when they read rows by position, such as the folder at 4 and the quality at 5.
void TestHostTools::rows_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<QStringList>("rows");
    const QString call = QStringLiteral("call Start a voice call");
    const QString change = QStringLiteral("changeScreen Change screen");
    const QString switching = QStringLiteral("switching Let them switch screens");
    const QString clip = QStringLiteral("clipboard Clipboard");
    const QString folder = QStringLiteral("folder Share folder");
    const QString quality = QStringLiteral("quality Automatic · High detail");
    const QString record = QStringLiteral("record Record");
    const QString report = QStringLiteral("report Report a problem");
    QTest::newRow("ready, no call")
        << "ready" << QStringList{call, change, switching, clip, folder, quality, record, report};
    QTest::newRow("anytime access: no call, no chip")
        << "unattended" << QStringList{change, clip, folder, quality, record, report};
    // The three phases share one expected list: the call tool is already gone while the call is
    // only being placed, and the other seven tools stay.
    for (const char* phase : {"calling", "ringing", "active"})
        QTest::newRow(qPrintable(QStringLiteral("call %1: no call tool").arg(phase)))
            << phase << QStringList{change, switching, clip, folder, quality, record, report};
    // While recording, the screen cannot be changed, but the record tool stays enabled because it
    // is now the way to stop.
    QTest::newRow("recording") << "recording"
                               << QStringList{
                                      call,    change + " (off)",       switching, clip, folder,
                                      quality, "record Stop recording", report};
    // The record tool keeps its place and is disabled, so the row tells the user what is being
    // waited for.
    QTest::newRow("consent awaited")
        << "consent"
        << QStringList{
               call,  change, switching, clip, folder, quality, "record Waiting for consent (off)",
               report};
    QTest::newRow("a finished recording waits: no recording tool")
        << "recorded" << QStringList{call, change, switching, clip, folder, quality, report};
    // The extra tool goes between record and report. clearMarksEmptiesBothSides() finds it by that
    // place, second from the end.
    QTest::newRow("a mark") << "marks"
                            << QStringList{call,   change,  switching, clip,
                                           folder, quality, record,    "clearMarks Clear marks",
                                           report};
    // Four facts change at once, and each alters only its own row: the switching chip is selected,
    // and clipboard, folder and quality get new labels. The clipboard row keeps its id, so
    // pressing it is still the same tool.
    QTest::newRow("switching allowed, folder shared, clipboard item, data saver")
        << "allowed"
        << QStringList{call,
                       change,
                       switching + " (on)",
                       "clipboard Clipboard item received",
                       "folder Stop folder sharing",
                       "quality Data saver",
                       record,
                       report};
    // Switching, clipboard and folder stay in the list but are disabled, while changing the
    // screen, quality and record remain usable. The call tool is absent because this state also
    // sets canCall to false.
    QTest::newRow("not ready") << "notReady" << QStringList{change,          switching + " (off)",
                                                            clip + " (off)", folder + " (off)",
                                                            quality,         record,
                                                            report};
}

void TestHostTools::rows() {
    QFETCH(QString, state);
    QFETCH(QStringList, rows);
    // A state with no branch below, such as "ready", leaves these facts untouched, so a new data
    // row that needs other facts also needs its own branch.
    HostToolFacts f = readyFacts();
    if (state == "unattended") {
        // It is this fact that removes the switching chip: the "notReady" state also clears
        // canCall and still shows the chip, though disabled.
        f.unattended = true;
        f.canCall = false;
    } else if (state == "calling") {
        f.callPhase = CallPhase::calling;
    } else if (state == "ringing") {
        f.callPhase = CallPhase::ringing;
    } else if (state == "active") {
        f.callPhase = CallPhase::active;
    } else if (state == "recording") {
        f.recording = true;
    } else if (state == "consent") {
        f.recordingRequestPending = true;
    } else if (state == "recorded") {
        f.recordingWaits = true;
    } else if (state == "marks") {
        f.marks = 1;
    } else if (state == "allowed") {
        f.displaySwitchAllowed = true;
        f.folderShared = true;
        f.clipboardReceived = true;
        f.quality = QStringLiteral("Data saver");
    } else if (state == "notReady") {
        f.ready = false;
        f.canCall = false;
    }
    // The second argument selects Arabic; arabicRows() passes true.
    QCOMPARE(describe(hostToolRows(f, false)), rows);
}

void TestHostTools::arabicRows() {
    HostToolFacts f = readyFacts();
    f.folderShared = true;
    // With the call tool present the positions are call 0, changeScreen 1, switching 2, clipboard
    // 3, folder 4 and quality 5.
    const QList<HostToolRow> rows = hostToolRows(f, true);
    QCOMPARE(rows.first().label, QString::fromUtf8("بدء مكالمة صوتية"));
    QCOMPARE(rows.at(4).label, QString::fromUtf8("إيقاف مشاركة المجلد"));
    // The icon changes along with the label once a folder is shared. describe() does not show
    // icons, so rows() would not notice a wrong one.
    QCOMPARE(rows.at(4).icon, QStringLiteral("folderOff"));
    QCOMPARE(rows.at(5).label, QString::fromUtf8("تلقائية · تفاصيل عالية"));
}

// The phase travels as an int column, and callStatus() casts it back to CallPhase.
void TestHostTools::callStatus_data() {
    QTest::addColumn<int>("phase");
    QTest::addColumn<bool>("peerMuted");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("text");
    const int calling = int(CallPhase::calling);
    const int active = int(CallPhase::active);
    QTest::newRow("calling") << calling << false << "Amal" << false
                             << "Calling " + named("Amal") + "…";
    // peerMuted is true here on purpose: while the call is still being placed, the muted wording
    // must not appear. The empty name is replaced by "The other person", which is isolated just
    // like a real name.
    QTest::newRow("calling without a name")
        << calling << true << "" << false << "Calling " + named("The other person") + "…";
    QTest::newRow("on a call") << active << false << "Amal" << false
                               << "On a call with " + named("Amal");
    QTest::newRow("the other side muted")
        << active << true << "Amal" << false << "On a call. " + named("Amal") + " is muted.";
    // The name is U+202E, "Amal", U+2069, U+2066, and only the four letters may remain. A U+2069
    // left in would close the isolate early, and the U+202E override would show the letters in
    // reverse.
    QTest::newRow("a name's bidirectional controls are dropped")
        << active << false << QString(QChar(0x202E)) + "Amal" + QChar(0x2069) + QChar(0x2066)
        << false << "On a call with " + named("Amal");
    // Once U+202B and U+200F are dropped a single space is left, and that too must count as no
    // name.
    QTest::newRow("a name of controls alone reads the other person")
        << calling << false << QString(QChar(0x202B)) + QChar(0x200F) + " " << false
        << "Calling " + named("The other person") + "…";
    // The limit of 40 characters includes the ellipsis: 60 letters become the first 39 plus
    // U+2026.
    QTest::newRow("a long name is cut")
        << active << false << QString(60, QLatin1Char('a')) << false
        << "On a call with " + named(QString(39, QLatin1Char('a')) + QChar(0x2026));
    QTest::newRow("Arabic calling")
        << calling << false << "Amal" << true
        << QString::fromUtf8("جارٍ الاتصال بـ") + named("Amal") + QString::fromUtf8("…");
    QTest::newRow("Arabic without a name")
        << active << false << "" << true
        << QString::fromUtf8("في مكالمة مع ") + named(QString::fromUtf8("الطرف الآخر"));
    QTest::newRow("Arabic muted") << active << true << "Amal" << true
                                  << QString::fromUtf8("في مكالمة. صوت ") + named("Amal") +
                                         QString::fromUtf8(" مكتوم.");
}

void TestHostTools::callStatus() {
    QFETCH(int, phase);
    QFETCH(bool, peerMuted);
    QFETCH(QString, name);
    QFETCH(bool, arabic);
    QFETCH(QString, text);
    QCOMPARE(callStatusText(CallPhase(phase), peerMuted, name, arabic), text);
}

void TestHostTools::callPlacedAnsweredMutedEnded() {
    // The pair is declared first so that it is destroyed last: the screen and the tools are given
    // plain pointers to its host and go before it.
    SessionPair p;
    QVERIFY(p.connectHost());
    // The name the call card shows is taken from the host's session context, as the status checks
    // below confirm.
    p.host->context().peerName = QStringLiteral("Basel");
    SessionViewState screen(p.clock);
    screen.setSession(p.host.get());
    HostTools tools;
    tools.setScreen(&screen);
    tools.setSession(p.host.get());
    QVERIFY(!tools.showCallCard());
    QCOMPARE(tools.toolRows().first().id, QStringLiteral("call"));

    tools.press(QStringLiteral("call"));
    // Placing a call is not finished when press() returns, so the card is waited for. It appears
    // before the other side has answered, which is why callActive() is still false.
    QVERIFY(QTest::qWaitFor([&]() { return tools.showCallCard(); }, 5000));
    QCOMPARE(tools.callStatus(), "Calling " + named("Basel") + "…");
    QVERIFY(!tools.callActive());
    QVERIFY(tools.toolRows().first().id != QStringLiteral("call"));
    // The viewer must have received the call before it can answer, so its ringing is awaited
    // first.
    QVERIFY(QTest::qWaitFor([&]() { return p.viewer->callPhase() == CallPhase::ringing; }, 5000));

    QVERIFY(waitUntilReady(startTask(p.viewer->answerCall(true))));
    // The viewer's answer being complete does not mean the host has heard it; the host becomes
    // active once the message has crossed.
    QVERIFY(QTest::qWaitFor([&]() { return tools.callActive(); }, 5000));
    QCOMPARE(tools.callStatus(), "On a call with " + named("Basel"));
    QCOMPARE(tools.micTooltip(), QStringLiteral("Mute my microphone"));

    // Muting has two results: the host's own flag and tooltip, and the notice to the viewer, which
    // shows as peerMicMuted() there.
    tools.toggleMic();
    p.settle();
    QVERIFY(tools.micMuted());
    QCOMPARE(tools.micTooltip(), QStringLiteral("Unmute my microphone"));
    QVERIFY(QTest::qWaitFor([&]() { return p.viewer->peerMicMuted(); }, 5000));

    tools.hangUp();
    QVERIFY(QTest::qWaitFor([&]() { return !tools.showCallCard(); }, 5000));
    // Hanging up at the host must end the call at the viewer too, and only then is the call tool
    // checked to be back in first place.
    QVERIFY(QTest::qWaitFor([&]() { return p.viewer->callPhase() == CallPhase::idle; }, 5000));
    QCOMPARE(tools.toolRows().first().id, QStringLiteral("call"));
    // An empty notice text shows that no step of the call reported anything to the user.
    QCOMPARE(screen.notices()->text(), QString());
    // The microphones' stops are answered before the sessions go.
    p.settle();
}

void TestHostTools::clearMarksEmptiesBothSides() {
    SessionPair p;
    SessionViewState screen(p.clock);
    screen.setSession(p.host.get());
    HostTools tools;
    tools.setScreen(&screen);
    tools.setSession(p.host.get());
    // send() puts the mark on the host's side and appendAnnotation() on the viewer's own, so both
    // lists hold something for the clearing to remove.
    p.viewer->send(Json{{"type", "annotation"}, {"x", 0.25}, {"y", 0.5}});
    p.viewer->appendAnnotation(0.25, 0.5);
    QVERIFY(QTest::qWaitFor([&]() { return !p.host->annotationList().isEmpty(); }, 5000));
    QCOMPARE(tools.toolRows().at(tools.toolRows().size() - 2).id, QStringLiteral("clearMarks"));
    int changes = 0;
    connect(&tools, &HostTools::changed, this, [&]() { ++changes; });
    // Emptied just before the press, so that only what the press causes is counted.
    p.hostSent.clear();
    tools.press(QStringLiteral("clearMarks"));
    // The host's own list is empty as soon as press() returns, with no wait, and the changed
    // signal must have fired by then for the rows to be read again.
    QVERIFY(p.host->annotationList().isEmpty());
    QVERIFY(changes > 0);
    p.settle();
    // "annotation" is in the filter as well, so a mark sent again alongside the clearing would
    // fail the comparison.
    QCOMPARE(sentOf(p.hostSent, {"annotation", "annotation.clear"}),
             QStringList{"annotation.clear"});
    QVERIFY(QTest::qWaitFor([&]() { return p.viewer->annotationList().isEmpty(); }, 5000));
    for (const HostToolRow& r : tools.toolRows())
        QVERIFY(r.id != QStringLiteral("clearMarks"));
}

void TestHostTools::declinedSwitchingSendsNothing() {
    SessionPair p;
    SessionViewState screen(p.clock);
    screen.setSession(p.host.get());
    HostShareState share;
    share.setScreen(&screen);
    share.setSession(p.host.get());
    HostTools tools;
    tools.setScreen(&screen);
    tools.setSession(p.host.get());
    // The switching tool puts its question through the share state, which must therefore be handed
    // to the tools before the press.
    tools.setShare(&share);
    p.hostSent.clear();
    tools.press(QStringLiteral("switching"));
    QVERIFY(share.confirmingDisplays());
    share.answerDisplaySharing(false);
    // Gives a message sent by mistake time to show up; without it the empty list below would prove
    // little.
    p.settle();
    QCOMPARE(sentOf(p.hostSent, {"display.access"}), QStringList{});
    QVERIFY(!p.host->displays()->displaySwitchAllowed());
    for (const HostToolRow& r : tools.toolRows())
        if (r.id == QStringLiteral("switching"))
            QVERIFY(!r.selected);
    QCOMPARE(screen.notices()->text(), QString());
}

void TestHostTools::folderChosenThenStopped() {
    SessionPair p;
    SessionViewState screen(p.clock);
    screen.setSession(p.host.get());
    HostTools tools;
    tools.setScreen(&screen);
    tools.setSession(p.host.get());
    QTemporaryDir dir;
    QString title;
    // The chooser is set on the class, not on this object, and refers to locals of this test. It
    // is reset at the end so that a later test cannot call it after those locals are gone.
    HostTools::setFolderChooser([&](QString t) -> QCoro::Task<std::optional<QString>> {
        title = t;
        co_return dir.path();
    });
    p.hostSent.clear();
    tools.press(QStringLiteral("folder"));
    QVERIFY(QTest::qWaitFor([&]() { return p.host->folders()->sharedFolder() != nullptr; }, 5000));
    QCOMPARE(title, QStringLiteral("Choose a folder to share with this helper"));
    p.settle();
    // "file.cancel" is watched too: sharing a folder must announce the access once and cancel no
    // transfer.
    QCOMPARE(sentOf(p.hostSent, {"folder.access", "file.cancel"}), QStringList{"folder.access"});
    QCOMPARE(tools.toolRows().at(4).label, QStringLiteral("Stop folder sharing"));

    // Emptied so that a second question, which would fill it again, can be told from the first.
    title.clear();
    tools.press(QStringLiteral("folder"));
    QVERIFY(QTest::qWaitFor([&]() { return p.host->folders()->sharedFolder() == nullptr; }, 5000));
    // Stopping asks nothing.
    QCOMPARE(title, QString());
    QCOMPARE(tools.toolRows().at(4).label, QStringLiteral("Share folder"));
    HostTools::setFolderChooser({});
    QCOMPARE(screen.notices()->text(), QString());
}

void TestHostTools::closedFolderChooserDoesNothing() {
    SessionPair p;
    SessionViewState screen(p.clock);
    screen.setSession(p.host.get());
    HostTools tools;
    tools.setScreen(&screen);
    tools.setSession(p.host.get());
    // Tells a chooser that was shown and closed from a press that did nothing; the remaining
    // checks would pass in both cases.
    bool asked = false;
    HostTools::setFolderChooser([&](QString) -> QCoro::Task<std::optional<QString>> {
        asked = true;
        co_return std::nullopt;
    });
    p.hostSent.clear();
    tools.press(QStringLiteral("folder"));
    p.settle();
    // Reset ahead of the checks, because a failing QVERIFY returns from the test at once and would
    // skip a reset placed after them.
    HostTools::setFolderChooser({});
    QVERIFY(asked);
    QVERIFY(!p.host->folders()->sharedFolder());
    QCOMPARE(sentOf(p.hostSent, {"folder.access"}), QStringList{});
    QCOMPARE(screen.notices()->text(), QString());
}

void TestHostTools::recordWaitsForConsent() {
    SessionPair p;
    SessionViewState screen(p.clock);
    screen.setSession(p.host.get());
    HostTools tools;
    tools.setScreen(&screen);
    tools.setSession(p.host.get());
    p.hostSent.clear();
    tools.press(QStringLiteral("record"));
    p.settle();
    QCOMPARE(sentOf(p.hostSent, {"record.request"}), QStringList{"record.request"});
    // Stays default-made if the list has no record row, and the label comparison then fails.
    HostToolRow record;
    for (const HostToolRow& r : tools.toolRows())
        if (r.id == QStringLiteral("record"))
            record = r;
    QCOMPARE(record.label, QStringLiteral("Waiting for consent"));
    QVERIFY(!record.enabled);
    // A press while disabled asks nothing more.
    tools.press(QStringLiteral("record"));
    p.settle();
    // hostSent was not emptied between the two presses, so a list of one means the second press
    // sent no request.
    QCOMPARE(sentOf(p.hostSent, {"record.request"}), QStringList{"record.request"});
}

// The clipboard and report tools run once their sheets are on the screen, and open them.
void TestHostTools::clipboardAndReportOpenTheirSheets() {
    SessionPair p;
    SessionViewState screen(p.clock);
    screen.setSession(p.host.get());
    HostTools tools;
    tools.setScreen(&screen);
    tools.setSession(p.host.get());
    // Builds the rows afresh on each call, so it sees sheets added in between. An unknown id gives
    // a default row, whose empty action would fail the later checks.
    const auto row = [&](const QString& id) {
        for (const HostToolRow& r : tools.toolRows())
            if (r.id == id)
                return r;
        return HostToolRow{};
    };
    // Until a sheet is registered its tool is listed without an action.
    QVERIFY(!row("clipboard").action);
    QVERIFY(!row("report").action);
    QStringList opened;
    // Pressed before the sheet exists. If this press were remembered and carried out later,
    // "report" would appear twice in the final list.
    tools.press(QStringLiteral("report"));
    screen.sheets()->add(SessionSheets::kReport, [&]() -> QCoro::Task<bool> {
        opened << QStringLiteral("report");
        co_return true;
    });
    screen.sheets()->add(SessionSheets::kClipboard, [&]() -> QCoro::Task<bool> {
        opened << QStringLiteral("clipboard");
        co_return true;
    });
    QVERIFY(row("clipboard").action);
    QVERIFY(row("report").action);
    tools.press(QStringLiteral("report"));
    tools.press(QStringLiteral("clipboard"));
    p.settle();
    QCOMPARE(opened, (QStringList{"report", "clipboard"}));
}

void TestHostTools::qualityThroughThePicker_data() {
    QTest::addColumn<int>("choice");  // -1: closed without a choice
    QTest::addColumn<QString>("quality");
    // The choice is an index into the presets: 0 Automatic, 1 High detail, 2 Balanced, 3 Data
    // saver. The session's own value for the first is "Auto", which differs from the label shown.
    QTest::newRow("data saver") << 3 << "Data saver";
    QTest::newRow("high detail") << 1 << "High detail";
    QTest::newRow("closed: nothing changes") << -1 << "Auto";
}

// The quality tool asks "Video quality" among the four presets in their order, the current one
// marked; a choice is set on the host's session, a dismissal changes nothing.
void TestHostTools::qualityThroughThePicker() {
    QFETCH(int, choice);
    QFETCH(QString, quality);
    SessionPair p;
    QVERIFY(p.connectHost());
    SessionViewState screen(p.clock);
    screen.setSession(p.host.get());
    HostTools tools;
    tools.setScreen(&screen);
    tools.setSession(p.host.get());
    tools.press(QStringLiteral("quality"));
    OptionPicker* picker = screen.picker();
    // The question is open as soon as press() returns, so it is read without waiting.
    QVERIFY(picker->open());
    QCOMPARE(picker->title(), QStringLiteral("Video quality"));
    QStringList labels;
    QList<bool> current;
    for (const QVariant& o : picker->options()) {
        labels << o.toMap().value("label").toString();
        current << o.toMap().value("current").toBool();
    }
    QCOMPARE(labels, (QStringList{"Automatic", "High detail", "Balanced", "Data saver"}));
    QCOMPARE(current, (QList<bool>{true, false, false, false}));
    if (choice < 0)
        picker->dismiss();
    else
        picker->choose(choice);
    QVERIFY(QTest::qWaitFor([&]() { return !picker->open(); }, 5000));
    // The picker's answer arrives after choose() has returned, so the session's quality is waited
    // for. After a dismissal this holds at once, and the second check, after settling, is the one
    // that would catch a late change.
    QVERIFY(QTest::qWaitFor([&]() { return p.host->quality() == quality; }, 5000));
    p.settle();
    QCOMPARE(p.host->quality(), quality);
    // The tool shows a chosen preset by its name, while "Auto" reads "Automatic · High detail".
    QCOMPARE(tools.toolRows().at(5).label,
             choice < 0 ? QStringLiteral("Automatic · High detail") : quality);
    QCOMPARE(screen.notices()->text(), QString());
}

// Runs on a QCoreApplication, so the test needs no display. The moc file is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestHostTools)
#include "tst_host_tools.moc"
