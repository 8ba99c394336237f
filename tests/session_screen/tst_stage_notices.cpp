// The stage's notices, the peer screen cover, the banners and the overlay's placements as
// values: facts in, rows out, in both languages.
#include <QtTest>

#include "app/session_screen/session_banners.h"
#include "app/session_screen/stage_notices.h"

using namespace kelvo::app;

namespace {

// The sentence without the isolates the catalogue puts around names.
QString plain(QString s) {
    // The first-strong isolate 0x2068 opens around a name, the left-to-right isolate 0x2066 opens
    // around the time in the Arabic reconnect line, and 0x2069 closes either. Removing them here
    // lets the expected sentences be written as ordinary text.
    s.remove(QChar(0x2066));
    s.remove(QChar(0x2068));
    s.remove(QChar(0x2069));
    return s;
}

// Turns rows into their names, keeping order and duplicates, so two file offers give "fileOffer"
// twice. Comparing names rather than enum values makes a failed comparison readable.
QStringList kinds(const QList<StageNotice>& notices) {
    QStringList out;
    for (const StageNotice& n : notices)
        out << noticeKindName(n.kind);
    return out;
}

QStringList bannerKinds(const QList<SessionBanner>& banners) {
    QStringList out;
    for (const SessionBanner& b : banners)
        out << bannerKindName(b.kind);
    return out;
}

// Returns a pointer into the caller's list, so it is valid just as long as that list. Take what is
// needed within the same statement when the list is a temporary. The first match wins, and null
// means that no row of this kind is there.
const StageNotice* find(const QList<StageNotice>& notices, NoticeKind kind) {
    for (const StageNotice& n : notices)
        if (n.kind == kind)
            return &n;
    return nullptr;
}

// Gives the actions in button order, so a comparison also checks which button comes first.
QStringList actions(const QList<NoticeButton>& buttons) {
    QStringList out;
    for (const NoticeButton& b : buttons)
        out << noticeActionName(b.action);
    return out;
}

// A viewer on the stage: connected, the picture there, nothing to tell.
NoticeFacts quietViewer() {
    // The baseline that the viewer rows start from. It has a code and a status text, yet gives no
    // rows: the picture's width is known, which keeps the code away, and the session is connected,
    // which keeps the status away. A row then changes just the facts it is about.
    NoticeFacts f;
    f.connected = true;
    f.peerName = QStringLiteral("Dana");
    f.peerPlatform = QStringLiteral("linux");
    f.videoWidth = 1280;
    f.verificationCode = QStringLiteral("123 456");
    f.status = QStringLiteral("Connected");
    f.desktopAvailable = true;
    return f;
}

}  // namespace

// Lets QtTest carry NoticeFacts in a data column and fetch it again. The macro specialises a Qt
// template, so it has to stand outside the unnamed namespace above.
Q_DECLARE_METATYPE(NoticeFacts)

class TestStageNotices : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls a slot with the _data suffix first to fill a table, then runs the test of the
    // same name once for each row. The two names must stay in step, and the column names must
    // match the QFETCH variables.
    void reconnectTimeRoundsUp_data() {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("two minutes") << qint64(120000) << "2:00";
        // Part of a second counts as a whole one: 61001 ms is 61.001 s, which rounds up to 62 s
        // and reads 1:02. So the display reaches 0:00 when no time is left, not up to a second
        // before.
        QTest::newRow("a millisecond over a minute") << qint64(61001) << "1:02";
        QTest::newRow("nothing left") << qint64(0) << "0:00";
        QTest::newRow("under a second") << qint64(999) << "0:01";
        QTest::newRow("exactly a second") << qint64(1000) << "0:01";
        // A deadline that has already passed is held at zero instead of showing a minus sign.
        QTest::newRow("negative") << qint64(-5000) << "0:00";
        // There is no hours field, so the minutes run on past 59.
        QTest::newRow("an hour, minutes on") << qint64(3600000) << "60:00";
    }
    void reconnectTimeRoundsUp() {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(reconnectTime(ms), text);
    }

    void namesStayIsolatedAndCut_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << "Dana Reyes"
                               << "Dana Reyes";
        // U+202E forces right-to-left order, so "gnp.exe" after it would be displayed as
        // "exe.png". The control is dropped and the letters keep their stored order.
        QTest::newRow("an override that would turn the sentence")
            << QString::fromUtf16(u"\u202Egnp.exe") << "gnp.exe";
        // U+2069 would close the isolate around the name early, and U+202B would then open a
        // right-to-left run in the rest of the sentence. Both go, and the ordinary space between
        // the words stays.
        QTest::newRow("an isolate end that would escape")
            << QString::fromUtf16(u"Dana\u2069\u202B evil") << "Dana evil";
        // A direction mark at the start, a control character inside the word and an Arabic letter
        // mark before the final space all disappear. The letters close up without a gap, and the
        // outer space is trimmed.
        QTest::newRow("marks and controls")
            << QString::fromUtf16(u"\u200FDa\u0007na\u061C ") << "Dana";
        QTest::newRow("only controls") << QString::fromUtf16(u"\u2066\u2069 ") << "";
        // 60 letters become 39 and an ellipsis, 40 characters in all. In the next row a cut after
        // 39 UTF-16 units would keep the first half of the emoji's surrogate pair, so the whole
        // pair goes and 38 letters stay before the ellipsis.
        QTest::newRow("long") << QString(60, QLatin1Char('a'))
                              << QString(39, QLatin1Char('a')) + QChar(0x2026);
        // 38 letters and an emoji: the cut never splits the pair.
        QTest::newRow("long with a pair at the cut")
            << QString(38, QLatin1Char('b')) + QString::fromUtf16(u"\U0001F600") + QString(10, u'c')
            << QString(38, QLatin1Char('b')) + QChar(0x2026);
    }
    void namesStayIsolatedAndCut() {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        QCOMPARE(noticeName(name), shown);
        // In a sentence the name is one isolate: one opening, one closing, the rest intact.
        NoticeFacts f = quietViewer();
        // The raw name goes in, not the expected one, so the sentence builder has to do the
        // cleaning itself.
        f.peerName = name;
        f.controlDenied = true;
        for (bool arabic : {false, true}) {
            // The list is a temporary that dies at the end of this statement, so the text is
            // copied out of the found row here and the pointer is not kept.
            const QString text = find(stageNotices(f, arabic), NoticeKind::ControlDenied)->text;
            // This also holds for the row whose name is cleaned away to nothing: the words that
            // stand in for the name are isolated in the same way.
            QCOMPARE(text.count(QChar(0x2068)), 1);
            QCOMPARE(text.count(QChar(0x2069)), 1);
            // The two counts alone would also accept a closing mark placed before the opening one.
            QVERIFY(text.indexOf(QChar(0x2068)) < text.indexOf(QChar(0x2069)));
            QVERIFY(!text.contains(QChar(0x202E)));
        }
    }

    void columnRows_data() {
        QTest::addColumn<NoticeFacts>("facts");
        QTest::addColumn<QStringList>("kinds");

        QTest::newRow("connected, picture there: nothing") << quietViewer() << QStringList();
        // newRow stores a copy of f, so later changes do not reach rows already added. Changes do
        // carry over into the following rows until f is set to quietViewer() again, so moving a
        // row can change what it tests.
        NoticeFacts f = quietViewer();
        f.videoWidth = 0;
        QTest::newRow("code before the picture's size") << f << QStringList{"securityCode"};
        f = quietViewer();
        // The width is back at 1280 here, so it is the pending request alone that brings the code
        // back.
        f.controlRequestPending = true;
        QTest::newRow("code again while control is asked for") << f << QStringList{"securityCode"};
        f = quietViewer();
        f.videoWidth = 0;
        // The width stays 0, which would call for the code. With the optional empty there is
        // nothing to show, and the row is left out.
        f.verificationCode.reset();
        QTest::newRow("no code, no code notice") << f << QStringList();

        f = quietViewer();
        f.reconnecting = true;
        f.reconnectTimeLeft = 90000;
        // Both facts are set, but the reconnecting row takes precedence and the input status
        // waits.
        f.inputIssue = NativeInputIssue::Blocked;
        QTest::newRow("reconnecting hides the input status") << f << QStringList{"reconnecting"};
        // The 90000 ms are still set. The flag decides whether the reconnecting row appears, not
        // the time left.
        f.reconnecting = false;
        QTest::newRow("after the reconnection the input status") << f << QStringList{"inputStatus"};

        f = quietViewer();
        f.desktopAvailable = false;
        // The input issue is set on purpose, to show that an unavailable desktop suppresses its
        // row. The cover test below expects a cover for that state instead.
        f.inputIssue = NativeInputIssue::Locked;
        QTest::newRow("desktop unavailable: no input status") << f << QStringList();
        f.connected = false;
        QTest::newRow("desktop unavailable, not connected: the status")
            << f << QStringList{"sessionStatus"};

        f = quietViewer();
        // No inputIssue is set: recovering control is enough on its own to bring up the input
        // status row.
        f.recoveringControl = true;
        QTest::newRow("recovering control") << f << QStringList{"inputStatus"};

        f = quietViewer();
        f.offers = {{QStringLiteral("a1"), QStringLiteral("old.txt"), 10},
                    {QStringLiteral("b2"), QStringLiteral("new.txt"), 20}};
        QTest::newRow("two offers") << f << QStringList{"fileOffer", "fileOffer"};

        // Everything at once: the column's order.
        f = quietViewer();
        f.hasReceivedClipboardItem = true;
        f.callPhase = CallPhase::ringing;
        f.callNotice = CallNotice::microphone;
        f.videoWidth = 0;
        f.offers = {{QStringLiteral("a1"), QStringLiteral("f.txt"), 1}};
        f.displayRequestDenied = true;
        f.controlDenied = true;
        f.error = QStringLiteral("Something failed.");
        // Not being connected brings in sessionStatus and keeps the security code out, although
        // the width is 0 and a code is set. The two rows do not appear together in this table.
        f.connected = false;
        f.viewerNotice = QStringLiteral("The shared display changed.");
        f.recordingRequested = true;
        f.peerRecording = true;
        f.drawing = true;
        QTest::newRow("all of them, in order")
            << f
            << QStringList{"clipboard",      "incomingCall",     "callNotice",    "fileOffer",
                           "displaysDenied", "controlDenied",    "error",         "sessionStatus",
                           "viewerNotice",   "recordingRequest", "peerRecording", "drawing"};
        // Two facts flip and two rows change places. The active call puts callPill where
        // incomingCall was, and being connected swaps sessionStatus, which followed the error, for
        // securityCode, which comes before the file offers.
        f.callPhase = CallPhase::active;
        f.videoWidth = 0;
        f.connected = true;
        QTest::newRow("a call on: the pill, and the code while connected")
            << f << QStringList{"clipboard",    "callPill",         "callNotice",    "securityCode",
                                "fileOffer",    "displaysDenied",   "controlDenied", "error",
                                "viewerNotice", "recordingRequest", "peerRecording", "drawing"};
    }
    void columnRows() {
        QFETCH(NoticeFacts, facts);
        QFETCH(QStringList, kinds);
        // The fetched variable is also named kinds and hides the helper, so the helper needs the
        // global scope prefix. Both languages must give the same rows, as just the wording may
        // differ.
        QCOMPARE(::kinds(stageNotices(facts, false)), kinds);
        QCOMPARE(::kinds(stageNotices(facts, true)), kinds);
    }

    void noticeTexts_data() {
        QTest::addColumn<NoticeFacts>("facts");
        // The enum travels as an int, which QtTest can store without a further metatype
        // declaration, and is cast back in the test.
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("arabic");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("actions");
        QTest::addColumn<bool>("closable");

        NoticeFacts f = quietViewer();
        // With no name the sentence falls back to a phrase for the other person. This refusal
        // expects it in lower case, while the declined call further down expects a capital, so the
        // two sentences do not share one fallback form.
        f.peerName.clear();
        f.controlDenied = true;
        QTest::newRow("refusal without a name starts in lower case")
            << f << int(NoticeKind::ControlDenied) << false
            << "the other person did not allow control." << QStringList() << true;
        QTest::newRow("refusal without a name, Arabic")
            << f << int(NoticeKind::ControlDenied) << true << "لم يسمح الطرف الآخر بالتحكم."
            << QStringList() << true;
        f = quietViewer();
        f.displayRequestDenied = true;
        QTest::newRow("other screens refused")
            << f << int(NoticeKind::DisplaysDenied) << false
            << "Dana did not allow seeing other screens." << QStringList() << true;
        f = quietViewer();
        f.peerName.clear();
        f.callNotice = CallNotice::declined;
        QTest::newRow("declined call without a name starts in upper case")
            << f << int(NoticeKind::CallNotice) << false
            << "The other person did not take the call." << QStringList() << true;
        f = quietViewer();
        // A ringing call cannot be closed like the refusals above: it has to be answered or
        // declined, and the decline button comes first.
        f.callPhase = CallPhase::ringing;
        QTest::newRow("ringing")
            << f << int(NoticeKind::IncomingCall) << false
            << "Dana wants to start a voice call. Your microphone stays off unless you answer."
            << QStringList{"declineCall", "answerCall"} << false;
        f.callPhase = CallPhase::calling;
        QTest::newRow("calling") << f << int(NoticeKind::CallPill) << false << "Calling Dana…"
                                 << QStringList() << false;
        f.callPhase = CallPhase::active;
        f.peerMicMuted = true;
        QTest::newRow("on a call, they are muted")
            << f << int(NoticeKind::CallPill) << false << "On a call. Dana is muted."
            << QStringList() << false;
        // Both sides are now muted, as peerMicMuted is still set. The viewer's own mute wins, and
        // the text no longer speaks of the peer.
        f.micMuted = true;
        QTest::newRow("on a call, muted")
            << f << int(NoticeKind::CallPill) << true << "صوتك مكتوم" << QStringList() << false;
        f = quietViewer();
        f.videoWidth = 0;
        QTest::newRow("read the code, Arabic")
            << f << int(NoticeKind::SecurityCode) << true << "اقرأ هذا الرمز على Dana"
            << QStringList() << false;

        // F11: Windows and PCs are named only for a Windows host.
        f = quietViewer();
        f.inputIssue = NativeInputIssue::Blocked;
        // This flag adds the retry button, and the platform changes just the wording: the Windows
        // and Linux rows expect the same button.
        f.canRetryNativeInput = true;
        f.peerPlatform = QStringLiteral("windows");
        QTest::newRow("blocked on Windows")
            << f << int(NoticeKind::InputStatus) << false
            << "Windows didn’t accept the mouse input." << QStringList{"retryNativeInput"} << false;
        f.peerPlatform = QStringLiteral("linux");
        QTest::newRow("blocked on Linux") << f << int(NoticeKind::InputStatus) << false
                                          << "The remote device didn’t accept the mouse input."
                                          << QStringList{"retryNativeInput"} << false;
        f.peerPlatform = QString();
        f.inputIssue = NativeInputIssue::ElevatedWindow;
        // Without the flag the row keeps its text but has no button, so the user is told what to
        // do on the remote device instead.
        f.canRetryNativeInput = false;
        QTest::newRow("administrator window, platform not announced")
            << f << int(NoticeKind::InputStatus) << false
            << "An administrator window is active on the remote device. Switch to a regular window "
               "there to resume control."
            << QStringList() << false;
        f.peerPlatform = QStringLiteral("windows");
        QTest::newRow("administrator window on Windows, Arabic")
            << f << int(NoticeKind::InputStatus) << true
            << "هناك نافذة نشطة تعمل بصلاحيات المسؤول. انتقل إلى نافذة عادية على جهاز Windows "
               "لاستئناف التحكم."
            << QStringList() << false;
        f.peerPlatform = QStringLiteral("macos");
        f.inputIssue = NativeInputIssue::DisplayChanged;
        QTest::newRow("display changed on a Mac")
            << f << int(NoticeKind::InputStatus) << false
            << "The shared display changed. Share it again on the remote device to restore control."
            << QStringList() << false;
        // The issue has to be cleared so that the row can speak of recovery. canRetryNativeInput
        // is still false, and the button is retryNow, a different action from the retryNativeInput
        // used for a blocked input.
        f.inputIssue.reset();
        f.recoveringControl = true;
        QTest::newRow("restoring, try now retries the connection")
            << f << int(NoticeKind::InputStatus) << false << "Restoring remote controls…"
            << QStringList{"retryNow"} << false;

        f = quietViewer();
        // The drawing flag is not set here: a visible guide on the peer's side brings up the
        // Drawing row by itself.
        f.peerGuideVisible = true;
        f.peerPlatform = QStringLiteral("ios");
        QTest::newRow("guide on an iPhone")
            << f << int(NoticeKind::Drawing) << false
            << "They see your marks over any app on their iPhone. Draw to point." << QStringList()
            << false;
        f.peerPlatform = QStringLiteral("android");
        QTest::newRow("guide on another device")
            << f << int(NoticeKind::Drawing) << false
            << "They see your marks over any app on their device. Draw to point." << QStringList()
            << false;

        f = quietViewer();
        // The peer is still named Dana, but this sentence does not use the name. It is also
        // shorter than the host banner's text for the same request, which goes on to say where the
        // clip stays.
        f.recordingRequested = true;
        QTest::newRow("recording asked")
            << f << int(NoticeKind::RecordingRequest) << false
            << "The other person would like to record this shared screen."
            << QStringList{"declineRecording", "allowRecording"} << false;
        f = quietViewer();
        f.peerRecording = true;
        QTest::newRow("being recorded, Arabic")
            << f << int(NoticeKind::PeerRecording) << true << "جارٍ تسجيل هذه الشاشة."
            << QStringList{"stopRecording"} << false;
        f = quietViewer();
        f.connected = false;
        f.status = QStringLiteral("Interrupted");
        QTest::newRow("not connected: the status in the language")
            << f << int(NoticeKind::SessionStatus) << false << "Interrupted" << QStringList()
            << false;
    }
    void noticeTexts() {
        QFETCH(NoticeFacts, facts);
        QFETCH(int, kind);
        QFETCH(bool, arabic);
        QFETCH(QString, text);
        QFETCH(QStringList, actions);
        QFETCH(bool, closable);
        // The list is held in a local because n points into it until the end of the test.
        const QList<StageNotice> notices = stageNotices(facts, arabic);
        const StageNotice* n = find(notices, NoticeKind(kind));
        // Stops the test before n is used if the row is missing, and prints the kinds that did
        // come out, which shows which other row took its place.
        QVERIFY2(n, qPrintable(::kinds(notices).join(',')));
        QCOMPARE(plain(n->text), text);
        QCOMPARE(::actions(n->buttons), actions);
        QCOMPARE(n->closable, closable);
    }

    // Takes one set of facts through three states, each built on the one before: connected with
    // control, the link dropped, then connected and recovering control.
    void reconnectingBubble() {
        NoticeFacts f = quietViewer();
        f.reconnecting = true;
        f.reconnectTimeLeft = 61001;
        // Control is on, yet no line about paused control is expected while connected. The two
        // lines are the service sentence, with 61001 ms shown as 1:02, and the lock warning that
        // locksOnEnd adds.
        f.control = true;
        f.locksOnEnd = true;
        const QList<StageNotice> notices = stageNotices(f, false);
        const StageNotice* n = find(notices, NoticeKind::Reconnecting);
        QVERIFY(n);
        QCOMPARE(n->text, QStringLiteral("Reconnecting…"));
        QCOMPARE(::actions(n->buttons), QStringList{"retryNow"});
        // Connected: only the service is being restored; control holds.
        QCOMPARE(n->lines.size(), 2);
        QCOMPARE(plain(n->lines[0]),
                 QStringLiteral("Your session is still running. Kelvo is reconnecting to the "
                                "service and will keep trying for 1:02."));
        QCOMPARE(n->lines[1],
                 QStringLiteral("If it does not come back, this computer locks itself."));
        // The peer link dropped with control on: control is paused.
        f.connected = false;
        f.reconnectTimeLeft = 120000;
        // Losing the link changes the first sentence and puts the line about paused control
        // between it and the lock warning. The extra parentheses are needed because the macro
        // would otherwise split its arguments at the commas inside the braces.
        QCOMPARE(reconnectLines(f, false),
                 (QStringList{"The connection dropped. Kelvo is reconnecting and will keep trying "
                              "for 2:00.",
                              "Control is paused for now, and comes back with the connection.",
                              "If it does not come back, this computer locks itself."}));
        // The time reads left to right inside the Arabic sentence.
        QCOMPARE(reconnectLines(f, true).first(),
                 QStringLiteral("انقطع الاتصال، ويحاول كلفو استعادته الآن. سيستمر في المحاولة "
                                "لمدة \u20662:00\u2069."));
        f.connected = true;
        f.control = false;
        // With the lock warning switched off, two lines are still expected, so the second cannot
        // be that warning. 999 ms rounds up to 0:01, as in the table for the time.
        f.locksOnEnd = false;
        f.recoveringControl = true;
        f.reconnectTimeLeft = 999;
        QCOMPARE(reconnectLines(f, false).size(), 2);
        QVERIFY(reconnectLines(f, false).first().contains(QStringLiteral("0:01")));
    }

    void callNoticeTexts_data() {
        QTest::addColumn<int>("notice");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("arabic");
        QTest::addColumn<QString>("text");
        QTest::newRow("declined") << int(CallNotice::declined) << "Dana" << false
                                  << "Dana did not take the call.";
        QTest::newRow("declined, no name, Arabic")
            << int(CallNotice::declined) << "" << true << "لم يقبل الطرف الآخر المكالمة.";
        // A name is passed in, but the sentence for an unanswered call does not mention it.
        QTest::newRow("no answer")
            << int(CallNotice::noAnswer) << "Dana" << false << "Nobody answered the call.";
        QTest::newRow("microphone")
            << int(CallNotice::microphone) << "" << false
            << "Kelvo could not use your microphone. Allow it in your device or browser settings, "
               "then try again.";
        QTest::newRow("ended, Arabic")
            << int(CallNotice::ended) << "" << true << "انتهت المكالمة، والجلسة مستمرة.";
    }
    void callNoticeTexts() {
        QFETCH(int, notice);
        QFETCH(QString, name);
        QFETCH(bool, arabic);
        QFETCH(QString, text);
        QCOMPARE(plain(callNoticeText(CallNotice(notice), name, arabic)), text);
    }

    // The rows show that the same screen state can mean different things: Suspended gives a cover
    // on a phone platform, but none on Linux or Windows. f is carried from row to row until it is
    // reset.
    void cover_data() {
        QTest::addColumn<NoticeFacts>("facts");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");

        NoticeFacts f = quietViewer();
        QTest::newRow("a desktop host that announces nothing") << f << ""
                                                               << ""
                                                               << "";
        f.peerScreen = ShareProofState::Sharing;
        QTest::newRow("sharing") << f << ""
                                 << ""
                                 << "";
        // F11: a still desktop's picture is no paused host.
        f.peerScreen = ShareProofState::Suspended;
        QTest::newRow("a Linux host's still picture") << f << ""
                                                      << ""
                                                      << "";
        f.peerPlatform = QStringLiteral("windows");
        QTest::newRow("a Windows host's still picture") << f << ""
                                                        << ""
                                                        << "";
        f.peerPlatform = QStringLiteral("ios");
        QTest::newRow("paused on an iPhone")
            << f << "pause"
            << "The picture from Dana is paused"
            << "iOS paused Kelvo on their iPhone or iPad. Ask them to go back to Kelvo.";
        f.peerPlatform = QStringLiteral("android");
        QTest::newRow("paused on another phone")
            << f << "pause"
            << "The picture from Dana is paused"
            << "Their device paused Kelvo. Ask them to go back "
               "to Kelvo.";
        f.peerScreen = ShareProofState::Stopped;
        f.peerPlatform = QStringLiteral("ios");
        // The title takes the fallback phrase in lower case here too, even though it opens the
        // title.
        f.peerName.clear();
        QTest::newRow("stopped on an iPhone, no name")
            << f << "stopped"
            << "the other person is no longer showing their screen"
            << "The broadcast on their iPhone or iPad ended. They can start it again from Kelvo.";
        f.peerScreen = ShareProofState::Waiting;
        f.peerPlatform = QStringLiteral("android");
        f.peerName = QStringLiteral("Dana");
        QTest::newRow("waiting on another device")
            << f << "hourglass"
            << "Dana has not started showing their screen"
            << "They need to start sharing their screen in Kelvo. You will see it here once they "
               "do.";
        f = quietViewer();
        f.desktopAvailable = false;
        f.peerPlatform = QStringLiteral("windows");
        QTest::newRow("Windows desktop out of reach")
            << f << "shield"
            << "Windows sharing paused"
            << "Handle any security prompt or unlock Windows on the host PC. Kelvo resumes when "
               "the "
               "desktop is available again.";
        // Suspended alone gave no cover on Linux in the earlier row. Here the unavailable desktop
        // brings one, and its shield and text are used rather than the pause cover. Off Windows
        // the wording speaks of a host computer and does not name the system.
        f.peerPlatform = QStringLiteral("linux");
        f.peerScreen = ShareProofState::Suspended;
        QTest::newRow("another desktop out of reach")
            << f << "shield"
            << "Sharing paused"
            << "Handle any security prompt or unlock the host computer. Kelvo resumes when the "
               "desktop is available again.";
    }
    void cover() {
        QFETCH(NoticeFacts, facts);
        QFETCH(QString, icon);
        QFETCH(QString, title);
        QFETCH(QString, text);
        const std::optional<PeerScreenCover> c = peerScreenCover(facts, false);
        // The icon column doubles as the flag for whether a cover is expected, so a row without an
        // icon requires that there is none, not a blank one.
        QCOMPARE(c.has_value(), !icon.isEmpty());
        // An absent cover has no icon, title or text to compare, and reading them through the
        // empty optional would be undefined.
        if (!c)
            return;
        QCOMPARE(c->icon, icon);
        QCOMPARE(plain(c->title), title);
        // Compared without plain(), so the text must hold no isolates. The peer's name appears in
        // the title alone.
        QCOMPARE(c->text, text);
        // The Arabic cover is the same cover.
        QCOMPARE(peerScreenCover(facts, true)->icon, icon);
    }

    void bannersInOrder_data() {
        QTest::addColumn<NoticeFacts>("facts");
        QTest::addColumn<QStringList>("kinds");
        // f is never reset in this table: each row adds to or changes the facts of the row before
        // it, so the order of the rows matters.
        NoticeFacts f;
        f.isHost = true;
        QTest::newRow("nothing") << f << QStringList();
        f.reconnecting = true;
        f.reconnectTimeLeft = 5000;
        f.error = QStringLiteral("Something failed.");
        QTest::newRow("reconnecting above the error") << f << QStringList{"reconnect", "error"};
        f.callPhase = CallPhase::ringing;
        f.callNotice = CallNotice::ended;
        f.recordingRequested = true;
        f.recordedBytes = true;
        QTest::newRow("all six") << f << QStringList{"reconnect",        "error",
                                                     "incomingCall",     "callNotice",
                                                     "recordingRequest", "savedRecording"};
        // The reconnection, error and call facts are all still set. The end of the session hides
        // their banners, while the two about recordings stay.
        f.terminal = true;
        QTest::newRow("after the end only the recording")
            << f << QStringList{"recordingRequest", "savedRecording"};
        f.recordingRequested = false;
        QTest::newRow("after the end, a recording waits") << f << QStringList{"savedRecording"};
    }
    void bannersInOrder() {
        QFETCH(NoticeFacts, facts);
        QFETCH(QStringList, kinds);
        QCOMPARE(bannerKinds(sessionBanners(facts, false)), kinds);
        QCOMPARE(bannerKinds(sessionBanners(facts, true)), kinds);
    }

    // Four facts give four banners, and the indexes below follow their order: 0 is the error, 1
    // the incoming call, 2 the recording request and 3 the saved recording. A new banner placed
    // above any of these shifts the indexes.
    void bannerTexts() {
        NoticeFacts f;
        f.callPhase = CallPhase::ringing;
        f.recordingRequested = true;
        f.recordedBytes = true;
        f.error = QStringLiteral("Something failed.");
        const QList<SessionBanner> en = sessionBanners(f, false);
        // A failed comparison leaves the test, so the indexing that follows stays in range.
        QCOMPARE(en.size(), 4);
        QCOMPARE(plain(en[1].text), QStringLiteral("The other person wants to start a voice call. "
                                                   "Your microphone stays off unless you answer."));
        QCOMPARE(::actions(en[1].buttons), (QStringList{"declineCall", "answerCall"}));
        // Button 1 is the answer button, so the emphasis is on answering while the focus checked
        // below is on declining.
        QVERIFY(en[1].buttons[1].filled);
        // "Not now" takes the keyboard focus.
        QCOMPARE(en[1].focus, NoticeAction::DeclineCall);
        QCOMPARE(en[0].buttons[0].label, QStringLiteral("Dismiss"));
        QCOMPARE(::actions(en[0].buttons), QStringList{"dismissError"});
        QCOMPARE(en[2].text, QStringLiteral("The other person would like to record this shared "
                                            "screen. The clip stays on their device. You can stop "
                                            "it at any time."));
        QCOMPARE(en[3].text, QStringLiteral("Your recording is ready."));
        QCOMPARE(en[3].buttons[0].label, QStringLiteral("Save recording"));
        QCOMPARE(::actions(en[3].buttons), QStringList{"saveRecording"});
        const QList<SessionBanner> ar = sessionBanners(f, true);
        QCOMPARE(ar[0].buttons[0].label, QStringLiteral("إخفاء"));
        QCOMPARE(ar[3].buttons[0].label, QStringLiteral("حفظ التسجيل"));
        QCOMPARE(plain(ar[1].text),
                 QStringLiteral("يريد الطرف الآخر بدء مكالمة صوتية، ولن يعمل الميكروفون لديك ما "
                                "لم ترد."));
        f.reconnecting = true;
        f.reconnectTimeLeft = 120000;
        // Reconnecting goes above the banners already there, so first() finds it. The banner is
        // copied because the list is a temporary.
        const SessionBanner r = sessionBanners(f, false).first();
        QCOMPARE(r.title, QStringLiteral("Reconnecting…"));
        // The banner must show the same lines as the viewer's bubble, so a change to
        // reconnectLines reaches both.
        QCOMPARE(r.lines, reconnectLines(f, false));
    }

    // The first six columns are inputs and the rest are the expected layout. Where a value does
    // not apply, such as the distance from the top for notices at the bottom, the row holds a
    // number that the test does not compare.
    void overlayPlacements_data() {
        QTest::addColumn<bool>("phone");
        QTest::addColumn<int>("edge");
        QTest::addColumn<bool>("control");
        QTest::addColumn<bool>("composer");
        QTest::addColumn<bool>("sidePanel");
        QTest::addColumn<double>("width");
        QTest::addColumn<bool>("controlButton");
        QTest::addColumn<double>("controlBottom");
        QTest::addColumn<bool>("grip");
        QTest::addColumn<bool>("atTop");
        QTest::addColumn<double>("top");
        QTest::addColumn<double>("bottom");
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("columnWidth");
        const int bottom = int(GripEdge::Bottom), top = int(GripEdge::Top),
                  left = int(GripEdge::Left);
        // The column is 520 wide when there is room and is centred: (1000 - 520) / 2 = 240.
        QTest::newRow("desktop, wide")
            << false << bottom << false << false << false << 1000.0 << false << 0.0 << false
            << false << 0.0 << 10.0 << 240.0 << 520.0;
        // 520 does not fit in 400, so the column takes the width less a margin of 12 on both
        // sides: 400 - 24 = 376.
        QTest::newRow("desktop, narrow")
            << false << bottom << false << false << false << 400.0 << false << 0.0 << false << false
            << 0.0 << 10.0 << 12.0 << 376.0;
        // A grip on the bottom edge lifts the control button to 52, against 18 when the grip is
        // elsewhere. The notices sit at the top, 8 from the edge.
        QTest::newRow("phone, grip at the bottom")
            << true << bottom << false << false << false << 390.0 << true << 52.0 << true << true
            << 8.0 << 0.0 << 12.0 << 366.0;
        // Now the notices make way instead: their top moves from 8 to 44, and the button drops
        // back to 18.
        QTest::newRow("phone, grip at the top")
            << true << top << false << false << false << 390.0 << true << 18.0 << true << true
            << 44.0 << 0.0 << 12.0 << 366.0;
        QTest::newRow("phone, grip on the left")
            << true << left << false << false << false << 390.0 << true << 18.0 << true << true
            << 8.0 << 0.0 << 12.0 << 366.0;
        QTest::newRow("phone, control on")
            << true << bottom << true << false << false << 390.0 << false << 52.0 << true << true
            << 8.0 << 0.0 << 12.0 << 366.0;
        QTest::newRow("phone, composer shown")
            << true << bottom << false << true << false << 390.0 << false << 52.0 << true << true
            << 8.0 << 0.0 << 12.0 << 366.0;
        // The grip is gone, but the button stays at 52, so its height follows the chosen edge and
        // not whether the grip is drawn.
        QTest::newRow("phone, side panel open: no grip, the control still")
            << true << bottom << false << false << true << 390.0 << true << 52.0 << false << true
            << 8.0 << 0.0 << 12.0 << 366.0;
    }
    void overlayPlacements() {
        QFETCH(bool, phone);
        QFETCH(int, edge);
        QFETCH(bool, control);
        QFETCH(bool, composer);
        QFETCH(bool, sidePanel);
        QFETCH(double, width);
        OverlayInputs in;
        in.area = QSizeF(width, 800);
        in.phone = phone;
        in.gripEdge = GripEdge(edge);
        in.control = control;
        in.composerShown = composer;
        in.sidePanelOpen = sidePanel;
        const OverlayLayout l = overlayLayout(in);
        // QTEST reads the expected value itself from the column named in the string, which is why
        // these columns have no QFETCH above.
        QTEST(l.controlButton, "controlButton");
        // With control on or the composer shown there is no button, and the 52 in those rows goes
        // uncompared.
        if (l.controlButton)
            QTEST(l.controlBottom, "controlBottom");
        QTEST(l.grip, "grip");
        QTEST(l.noticesAtTop, "atTop");
        if (l.noticesAtTop)
            QTEST(l.noticesTop, "top");
        else
            QTEST(l.noticesBottom, "bottom");
        QTEST(l.noticesX, "x");
        QTEST(l.noticesWidth, "columnWidth");
    }

    void coverColumnLeavesRoom() {
        // The width is capped at 440 and centred: (1000 - 440) / 2 = 280. The height leaves 72
        // above and 96 below: 800 - 168 = 632.
        QCOMPARE(coverColumn(QSizeF(1000, 800)), QRectF(280, 72, 440, 632));
        // Below the cap a margin of 24 is kept on both sides: 300 - 48 = 252.
        QCOMPARE(coverColumn(QSizeF(300, 600)), QRectF(24, 72, 252, 432));
        // An empty area must give zero width and height, not the negative sizes that the margins
        // would produce.
        QCOMPARE(coverColumn(QSizeF(0, 0)), QRectF(0, 72, 0, 0));
    }

    void namesOfActionsAndKinds() {
        // Goes through the numeric values from 0, so the enum has to stay without gaps. An action
        // added after SaveRecording is checked once this bound is moved to it, and the same goes
        // for Drawing in the loop below.
        for (int a = 0; a <= int(NoticeAction::SaveRecording); ++a)
            QCOMPARE(noticeActionFromName(noticeActionName(NoticeAction(a))), NoticeAction(a));
        for (int k = 0; k <= int(NoticeKind::Drawing); ++k)
            QCOMPARE(noticeKindFromName(noticeKindName(NoticeKind(k))), NoticeKind(k));
        // An unknown name must come back as no value, so that it cannot be mistaken for the first
        // action or kind.
        QVERIFY(!noticeActionFromName(QStringLiteral("nothing")));
        QVERIFY(!noticeKindFromName(QString()));
    }
};

// Runs the tests with a core application and no GUI, which is enough because they compare plain
// values. The class with Q_OBJECT is defined in a source file, so moc's output for it has to be
// included after the class.
QTEST_GUILESS_MAIN(TestStageNotices)
#include "tst_stage_notices.moc"
