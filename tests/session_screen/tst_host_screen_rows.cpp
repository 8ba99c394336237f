// The host screens' rules as values: where the viewer's marks land in the preview box, the
// sharing pills, the agent's minutes in both languages, and the control card's title over a
// real host session whose media bridge end is scripted.
#include <QImage>
#include <QPainter>
#include <QtTest>
#include <memory>

#include "app/core/api/api.h"
#include "app/core/design/kelvo_theme.h"
#include "app/core/labels/labels.h"
#include "app/media_bridge/media_stream_native.h"
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/media_bridge/rtc_video_renderer.h"
#include "app/media_bridge/web_rtc.h"
#include "app/session/remote_session.h"
#include "app/session/session_channel.h"
#include "app/session/session_control.h"
#include "app/session/session_sharing.h"
#include "app/session_screen/host_screens.h"
#include "app/session_screen/session_view_state.h"
#include "tests/session/scripted_bridge.h"
#include "tests/support/await.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/errors.h"
#include "toolkit/fake_clock.h"
#include "toolkit/method_channel.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

// addColumn and QFETCH carry values through Qt's meta-type system, so both types must be declared
// to it before they can be columns.
Q_DECLARE_METATYPE(QList<QPointF>)
Q_DECLARE_METATYPE(kelvo::app::SharingFacts)

namespace {

// Runs the event loop in 10 ms steps until the condition holds or the time is up. The limit is
// real time, not the fake clock's. The condition is asked once more at the end, so one that came
// true during the last step still counts.
bool eventually(const std::function<bool()>& done, int timeoutMs = 8000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        kelvo::test::waitForEvents(10);
    return done();
}

// A person's name as the texts carry it: isolated, so either direction reads it whole.
QString isolated(const QString& name) {
    // U+2068 isolates by the name's own first strong letter, and U+2069 closes the isolate.
    return QChar(0x2068) + name + QChar(0x2069);
}

// The explicit QVariant matters: appending a bare QVariantList would join its elements to the
// outer list, and {0.5, 0.5} would turn into two loose numbers instead of one point.
QVariantList pointsOf(std::initializer_list<std::pair<double, double>> points) {
    QVariantList out;
    for (const auto& [x, y] : points)
        out.append(QVariant(QVariantList{x, y}));
    return out;
}

// Compares in order, each axis within 0.01 pixel; lists of different lengths are never near.
bool near(const QList<QPointF>& a, const QList<QPointF>& b) {
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (std::abs(a[i].x() - b[i].x()) > 0.01 || std::abs(a[i].y() - b[i].y()) > 0.01)
            return false;
    return true;
}

// Spells the points out for the failure message, "(16, 0) (160, 90)", since near() only answers
// yes or no.
QString describe(const QList<QPointF>& points) {
    QStringList out;
    for (const QPointF& p : points)
        out.append(QStringLiteral("(%1, %2)").arg(p.x()).arg(p.y()));
    return out.join(QLatin1Char(' '));
}

// Writes each pill as "text [tone]" and joins them with bars, so one string checks texts, tones
// and order together. A tone other than success or warning reads as neutral.
QString pillLine(const QList<SharingPill>& pills) {
    QStringList out;
    for (const SharingPill& p : pills) {
        const char* tone = p.tone == KelvoTone::Success   ? "success"
                           : p.tone == KelvoTone::Warning ? "warning"
                                                          : "neutral";
        out.append(p.text + QStringLiteral(" [") + QLatin1String(tone) + QLatin1Char(']'));
    }
    return out.join(QStringLiteral(" | "));
}

}  // namespace

// The functions share only the clock and the Api; each test of a session builds its own bridge,
// session and states. Those locals are declared in that order, so the states are destroyed before
// the session and the session before the bridge.
class TestHostScreenRows : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void marks_data();
    void marks();
    void atMost300MarksTheNewest();
    void ringsAreClippedToTheVideo();
    void pills_data();
    void pills();
    void agentMinutes_data();
    void agentMinutes();
    void arabicMinutePhrases_data();
    void arabicMinutePhrases();
    void titlesWithoutAName();
    void hostsOwnAllowControlAsksToCompareFirst();
    void includeSoundLastsForTheScreen();
    void displaySharingIsAllowedOnlyByAllow();
    void aFailedListingIsANoticeAndTheChoiceStaysShut();
    void oneDisplaySharesAtOnceWithTheSoundChoice();

private:
    FakeClock clock_;
    std::unique_ptr<Api> api_;
};

void TestHostScreenRows::initTestCase() {
    api_ = std::make_unique<Api>(clock_, QStringLiteral("http://127.0.0.1:9"));
}

void TestHostScreenRows::marks_data() {
    QTest::addColumn<QSizeF>("box");
    QTest::addColumn<QSizeF>("video");
    QTest::addColumn<QVariantList>("points");
    QTest::addColumn<QList<QPointF>>("centres");

    // 16:10 in a 16:9 box of 320 x 180: a 288 x 180 picture between two 16-wide bars.
    QTest::newRow("16:10 in 16:9") << QSizeF(320, 180) << QSizeF(1920, 1200)
                                   << pointsOf({{0, 0}, {0.5, 0.5}, {1, 1}, {0.25, 0.75}})
                                   << QList<QPointF>{{16, 0}, {160, 90}, {304, 180}, {88, 135}};
    // 16:9 in a 16:10 box of 320 x 200: bars of 10 above and below a 320 x 180 picture.
    QTest::newRow("16:9 in 16:10")
        << QSizeF(320, 200) << QSizeF(1920, 1080) << pointsOf({{0, 0}, {0.5, 0.5}, {1, 1}})
        << QList<QPointF>{{0, 10}, {160, 100}, {320, 190}};
    // 3:2 in 16:9: 270 x 180, bars of 25.
    QTest::newRow("3:2 in 16:9") << QSizeF(320, 180) << QSizeF(1500, 1000)
                                 << pointsOf({{0, 0}, {1, 0.5}})
                                 << QList<QPointF>{{25, 0}, {295, 90}};
    // With equal proportions there are no bars: 0.1 x 320 = 32 and 0.9 x 180 = 162.
    QTest::newRow("same proportions") << QSizeF(320, 180) << QSizeF(1280, 720)
                                      << pointsOf({{0.1, 0.9}}) << QList<QPointF>{{32, 162}};
    // Before the first frame the size is unknown: the whole box.
    QTest::newRow("unknown size") << QSizeF(320, 180) << QSizeF() << pointsOf({{0.5, 0.5}, {1, 0}})
                                  << QList<QPointF>{{160, 90}, {320, 0}};
    // One coordinate out of range drops the whole mark; it isn't moved to the edge. The bounds
    // themselves count as inside, as the rows with 0 and 1 show.
    QTest::newRow("outside 0..1 dropped")
        << QSizeF(320, 180) << QSizeF(1920, 1200)
        << pointsOf({{-0.01, 0.5}, {0.5, 1.01}, {2, 2}, {0.5, 0.5}}) << QList<QPointF>{{160, 90}};
    // Too few numbers, no list at all, a text for a number and too many numbers are dropped. Only
    // the last entry is a mark: the lower left corner, at x = 16 after the bar.
    QVariantList odd{QVariant(QVariantList{0.5}), QVariant(QStringLiteral("x")),
                     QVariant(QVariantList{QStringLiteral("a"), 0.5}),
                     QVariant(QVariantList{0.5, 0.5, 0.5}), QVariant(QVariantList{0.0, 1.0})};
    QTest::newRow("not two numbers dropped")
        << QSizeF(320, 180) << QSizeF(1920, 1200) << odd << QList<QPointF>{{16, 180}};
    // A box without a size has nowhere to put a mark, so the result is empty rather than a point
    // at zero.
    QTest::newRow("empty box") << QSizeF(0, 0) << QSizeF(1920, 1200) << pointsOf({{0.5, 0.5}})
                               << QList<QPointF>{};
}

void TestHostScreenRows::marks() {
    QFETCH(QSizeF, box);
    QFETCH(QSizeF, video);
    QFETCH(QVariantList, points);
    QFETCH(QList<QPointF>, centres);
    // Dropped points leave no gap: the centres that remain keep the order of the input.
    const QList<QPointF> got = markCentres(points, box, video);
    QVERIFY2(near(got, centres), qPrintable(describe(got) + " != " + describe(centres)));
}

// With the video size unknown the box is the picture, so i / 1000 in a box 1000 wide puts mark i
// at x = i. Of 310 marks the ten oldest, 0 to 9, are dropped, which leaves 10 as the first and 309
// as the last. QPointF compares with a tolerance, which absorbs the rounding.
void TestHostScreenRows::atMost300MarksTheNewest() {
    QVariantList points;
    for (int i = 0; i < 310; ++i)
        points.append(QVariant(QVariantList{i / 1000.0, 0.5}));
    const QList<QPointF> got = markCentres(points, QSizeF(1000, 500), QSizeF());
    QCOMPARE(got.size(), 300);
    QCOMPARE(got.first(), QPointF(10, 250));
    QCOMPARE(got.last(), QPointF(309, 250));
}

void TestHostScreenRows::ringsAreClippedToTheVideo() {
    // A 16:10 display in a 16:9 box: a ring on the picture's left edge is drawn inside the
    // picture only, none of it over the bar beside it.
    Marks marks;
    // The same sizes as in the first row of marks_data(): the picture starts at x = 16, so a mark
    // at px = 0 has its centre right on that edge.
    marks.setSize(QSizeF(320, 180));
    marks.setVideoSize(QSizeF(1920, 1200));
    marks.setPoints(pointsOf({{0, 0.5}}));
    QImage image(320, 180, QImage::Format_ARGB32_Premultiplied);
    // Starting fully transparent means that a pixel with any alpha at all was painted, which the
    // check of the bar relies on.
    image.fill(Qt::transparent);
    {
        // The block ends the painter before the pixels are read.
        QPainter painter(&image);
        marks.paint(&painter);
    }
    const QColor amber(0xFF, 0xBC, 0x42);
    // The ring's edge is blended with what lies beneath, so a pixel counts as amber when it is
    // nearly opaque and each channel is within 40 of the colour.
    auto amberAt = [&](int x, int y) {
        const QColor c = image.pixelColor(x, y);
        return c.alpha() > 200 && std::abs(c.red() - amber.red()) < 40 &&
               std::abs(c.green() - amber.green()) < 40 && std::abs(c.blue() - amber.blue()) < 40;
    };
    // The ring's right side at x = 16 + 8 crosses the picture.
    QVERIFY(amberAt(16 + 8, 90));
    // Its left side would be at x = 8, in the bar: nothing there, nor anywhere in the bar.
    for (int x = 0; x < 16; ++x)
        for (int y = 0; y < 180; ++y)
            QVERIFY2(image.pixelColor(x, y).alpha() == 0,
                     qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
    // The centre of a ring stays empty (a ring, not a disc).
    QVERIFY(image.pixelColor(16 + 1, 90).alpha() == 0 || !amberAt(16 + 1, 90));
}

// Each row copies an earlier set of facts and changes a few, so what differs in the expected text
// comes from those fields alone. The order of the pills is part of the check: control, connection,
// code, recording, then the account or the agent.
void TestHostScreenRows::pills_data() {
    QTest::addColumn<SharingFacts>("facts");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("pills");

    // The quality is left at its default, which the first row shows as Good.
    SharingFacts base;
    base.connected = true;
    base.requesterVerified = true;
    QTest::newRow("connected, no rating yet")
        << base << false << "View only [success] | Good [success] | Verified account [success]";
    SharingFacts poor = base;
    poor.quality = ConnectionQuality::poor;
    poor.control = true;
    QTest::newRow("control, poor") << poor << false
                                   << "Can use your mouse and keyboard [neutral] | Poor [neutral] "
                                      "| Verified account [success]";
    SharingFacts fair = base;
    fair.quality = ConnectionQuality::fair;
    // Three changes besides the quality: two add a pill of their own, and the guest turns the
    // account pill into a warning.
    fair.codeConfirmed = true;
    fair.recording = true;
    fair.requesterVerified = false;
    QTest::newRow("fair, matched, recording, guest")
        << fair << false
        << "View only [success] | Fair [success] | Security code matched [success] | "
           "Recording [neutral] | Unverified guest [warning]";
    SharingFacts away = base;
    away.connected = false;
    QTest::newRow("not connected: no connection pill")
        << away << false << "View only [success] | Verified account [success]";
    // Unattended access takes away the account pill even though requesterVerified is still true;
    // both agent rows build on this.
    SharingFacts anytime = base;
    anytime.unattended = true;
    QTest::newRow("anytime access: no account pill")
        << anytime << false << "View only [success] | Good [success]";
    SharingFacts agent = anytime;
    agent.agent = true;
    agent.agentFullControl = true;
    // 61 seconds round up to two minutes, which also brings out the Arabic dual form in the row
    // after next.
    agent.agentTimeLeftMs = 61000;
    QTest::newRow("agent with full control")
        << agent << false
        << "View only [success] | Good [success] | Full control: 2 min left [warning]";
    QTest::newRow("agent with full control, Arabic")
        << agent << true
        << "مشاهدة فقط [success] | جيد [success] | تحكم كامل: بقي دقيقتان [warning]";
    // An agent without full control: the pill names the supervision and carries no time.
    SharingFacts supervised = anytime;
    supervised.agent = true;
    QTest::newRow("supervised agent")
        << supervised << false << "View only [success] | Good [success] | Supervised [neutral]";
    QTest::newRow("Arabic")
        << fair << true
        << "مشاهدة فقط [success] | متوسط [success] | رمز الأمان مطابق [success] | "
           "جارٍ التسجيل [neutral] | ضيف غير موثّق [warning]";
}

void TestHostScreenRows::pills() {
    QFETCH(SharingFacts, facts);
    QFETCH(bool, arabic);
    QFETCH(QString, pills);
    QCOMPARE(pillLine(sharingPills(facts, arabic)), pills);
}

// The time is first cut to whole seconds, then rounded up to minutes: 61000 ms is 61 s and gives
// 2, while 60900 ms is cut to 60 s and gives 1. Less than a second gives 0, and so does a time
// already past.
void TestHostScreenRows::agentMinutes_data() {
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<int>("minutes");
    QTest::newRow("61 s") << qint64(61000) << 2;
    QTest::newRow("60 s") << qint64(60000) << 1;
    QTest::newRow("59 s") << qint64(59000) << 1;
    QTest::newRow("60.9 s counts whole seconds") << qint64(60900) << 1;
    QTest::newRow("under a second") << qint64(999) << 0;
    QTest::newRow("none") << qint64(0) << 0;
    QTest::newRow("past") << qint64(-5000) << 0;
    QTest::newRow("15 min") << qint64(15 * 60000) << 15;
}

void TestHostScreenRows::agentMinutes() {
    QFETCH(qint64, ms);
    QFETCH(int, minutes);
    QCOMPARE(agentMinutesLeft(ms), minutes);
}

// Arabic counts in several forms: one and two are words of their own without a digit, 3 to 10 take
// the plural, and 0 and the numbers from 11 shown here take the singular. The rows stand on both
// sides of each change.
void TestHostScreenRows::arabicMinutePhrases_data() {
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("arabic");
    // Arabic digits in the texts are the Western ones, isolated left to right.
    const QString lri = QString(QChar(0x2066)), pdi = QString(QChar(0x2069));
    QTest::newRow("0") << 0 << "0 min left" << lri + "0" + pdi + " دقيقة";
    QTest::newRow("1") << 1 << "1 min left"
                       << "دقيقة واحدة";
    QTest::newRow("2") << 2 << "2 min left"
                       << "دقيقتان";
    QTest::newRow("3") << 3 << "3 min left" << lri + "3" + pdi + " دقائق";
    QTest::newRow("10") << 10 << "10 min left" << lri + "10" + pdi + " دقائق";
    QTest::newRow("11") << 11 << "11 min left" << lri + "11" + pdi + " دقيقة";
    QTest::newRow("60") << 60 << "60 min left" << lri + "60" + pdi + " دقيقة";
}

void TestHostScreenRows::arabicMinutePhrases() {
    QFETCH(int, n);
    QFETCH(QString, english);
    QFETCH(QString, arabic);
    QCOMPARE(agentMinutesPhrase(n, false), english);
    QCOMPARE(agentMinutesPhrase(n, true), arabic);
}

// A name of spaces alone counts as missing, so the fallback for the other person is used. With the
// second argument true, the title asks for the comparison and the name isn't used at all.
void TestHostScreenRows::titlesWithoutAName() {
    QCOMPARE(controlCardTitle(QString(), false, false),
             isolated("The other person") + " is asking to control your device");
    QCOMPARE(controlCardTitle(QStringLiteral("  "), false, true).startsWith("يطلب "), true);
    QVERIFY(controlCardTitle(QString(), false, true).contains("الطرف الآخر"));
    QCOMPARE(displayCardTitle(QString(), false),
             isolated("The other person") + " is asking to see your other screens");
    QCOMPARE(controlCardTitle(QStringLiteral("Vera"), true, false),
             QString("Compare the security code before giving control"));
}

void TestHostScreenRows::hostsOwnAllowControlAsksToCompareFirst() {
    // Declared before the session, so the bridge is in place when the session first calls it and
    // outlives it at the end.
    ScriptedBridge bridge;
    RemoteSession session(*api_, true, RemoteSession::Options{}, clock_);
    SessionContext& ctx = session.context();
    ctx.sessionId = QStringLiteral("hs1");
    // The check exists but has exchanged nothing, so it has no code and isn't confirmed; the first
    // half of the test depends on that.
    ctx.verification = std::make_unique<SessionVerification>(true, ctx.sessionId);
    ctx.approved = true;
    ctx.connected = true;
    ctx.peerName = QStringLiteral("Vera");
    // An open channel is needed in both directions: the refusal goes out through it, and the
    // viewer's request comes in.
    session.channel()->bindData(
        std::make_shared<RTCDataChannelNative>(QStringLiteral("PC1"), QStringLiteral("kelvo"),
                                               QStringLiteral("DC1"), RTCDataChannelState::Open));
    drainEvents();
    SessionViewState screen(clock_);
    // Both objects need the session: the screen supplies the language and the sharing state reads
    // the facts, so the two must be given the same one.
    screen.setSession(&session);
    HostSharingState state;
    state.setScreen(&screen);
    state.setSession(&session);

    // The starting point: the comparison and the control button show side by side, and no card is
    // open.
    QCOMPARE(state.title(), isolated("Vera") + " can see your screen");
    QVERIFY(state.showComparison());
    QVERIFY(state.showControlButton());
    QVERIFY(!state.showControlCard());

    // The host's own Allow control before the code was compared opens the card, which asks the
    // host to compare, not a request of the viewer's that never came.
    state.offerControl();
    // The card takes the place of both, so the comparison isn't offered twice at once.
    QVERIFY(state.showControlCard());
    QCOMPARE(state.controlTitle(), QString("Compare the security code before giving control"));
    QVERIFY(!state.showComparison());
    QVERIFY(!state.showControlButton());
    // The code is still being prepared: the primary answer waits for it.
    QVERIFY(!state.cardCodeConfirmed());
    QVERIFY(!state.canAllowControl());

    // Refusing closes the card and sends the viewer one denial, although the viewer had asked for
    // nothing.
    state.answerControl(false);
    QVERIFY(eventually([&] { return !state.showControlCard(); }));
    QVERIFY(eventually([&] { return bridge.ofType("control.denied").size() == 1; }));

    // The viewer's own request later names the viewer again.
    session.channel()->receiveMessage(QStringLiteral(R"({"type":"control.request"})"));
    // The code still isn't compared here, yet the title names the viewer: it depends on who opened
    // the card, not on the state of the code alone.
    QVERIFY(eventually([&] { return state.showControlCard(); }));
    QCOMPARE(state.controlTitle(), isolated("Vera") + " is asking to control your device");
    // The title follows the language of the screen at once, with the card still open. It is set
    // back afterwards because the later titles are checked in English.
    screen.setArabic(true);
    QCOMPARE(state.controlTitle(), "يطلب " + isolated("Vera") + " التحكم في جهازك");
    screen.setArabic(false);

    // Without a check at all the card counts the code as confirmed.
    ctx.verification.reset();
    // The check was taken out of the context without any notification, so these answers are worked
    // out from the session each time they are read.
    QVERIFY(state.cardCodeConfirmed());
    QVERIFY(state.canAllowControl());
    QVERIFY(!state.showComparison());
    QCOMPARE(state.codeLine(), QString());

    // Without a name the connected title begins with the lower-case "the other person"; while
    // not connected it is the session's status.
    ctx.peerName.clear();
    // Mid-sentence form of the fallback: the cards above begin with a capital "The other person",
    // this title doesn't.
    QCOMPARE(state.title(), isolated("the other person") + " can see your screen");
    ctx.connected = false;
    QVERIFY(!state.connected());
    // Once disconnected, the title is the session's status in the screen's language, and control
    // can't be offered.
    QCOMPARE(state.title(), localizedState(session.status(), false));
    QVERIFY(!state.canOfferControl());
    // Disposing while the states and the bridge still exist lets the queued work run against live
    // objects; draining finishes it before the locals go.
    session.dispose();
    drainEvents();
}

// The choice is kept with the screen, not with the object that sets it: the first state is
// destroyed at the end of the block, and a second one on the same screen still finds it.
void TestHostScreenRows::includeSoundLastsForTheScreen() {
    SessionViewState screen(clock_);
    {
        HostShareState first;
        first.setScreen(&screen);
        QVERIFY(!first.includeSound());
        first.setIncludeSound(true);
    }
    // A region made again for the same screen finds the choice; another screen starts without.
    HostShareState again;
    again.setScreen(&screen);
    QVERIFY(again.includeSound());
    // A second screen proves that the choice isn't global.
    SessionViewState other(clock_);
    HostShareState fresh;
    fresh.setScreen(&other);
    QVERIFY(!fresh.includeSound());
}

// One question is asked three times and ends three ways: allowed, refused, and cut off because its
// object is destroyed. Only the first may yield true.
void TestHostScreenRows::displaySharingIsAllowedOnlyByAllow() {
    HostShareState state;
    std::optional<bool> answer;
    // A coroutine lambda reads its captures through the lambda object, so ask has to be a named
    // variable that outlives the tasks it starts.
    auto ask = [&]() -> QCoro::Task<> {
        QCoro::Task<bool> asking = state.confirmDisplaySharing();
        const bool allowed = co_await std::move(asking);
        answer = allowed;
    };
    // The coroutine runs up to its wait within this call, so the question is already open on the
    // next line while no answer exists yet.
    QCoro::Task<> first = ask();
    QVERIFY(state.confirmingDisplays());
    QVERIFY(!answer);
    state.answerDisplaySharing(true);
    QVERIFY(eventually([&] { return answer.has_value(); }));
    QCOMPARE(*answer, true);
    QVERIFY(!state.confirmingDisplays());

    // Cleared so that the wait below can't be satisfied by the earlier answer.
    answer.reset();
    QCoro::Task<> second = ask();
    // Closing the dialog without a choice answers as Cancel does.
    state.answerDisplaySharing(false);
    QVERIFY(eventually([&] { return answer.has_value(); }));
    QCOMPARE(*answer, false);

    // A screen that goes away while asking answers no.
    answer.reset();
    // On the heap, so that it can be destroyed while its question is still open.
    auto gone = std::make_unique<HostShareState>();
    auto askGone = [&]() -> QCoro::Task<> {
        QCoro::Task<bool> asking = gone->confirmDisplaySharing();
        const bool allowed = co_await std::move(asking);
        answer = allowed;
    };
    QCoro::Task<> third = askGone();
    // Destruction has to resume the waiting coroutine with false. If it left it suspended, answer
    // would stay empty and the wait below would run out.
    gone.reset();
    QVERIFY(eventually([&] { return answer.has_value(); }));
    QCOMPARE(*answer, false);
}

void TestHostScreenRows::aFailedListingIsANoticeAndTheChoiceStaysShut() {
    // The scripted bridge answers the listing with nothing: the share step fails.
    ScriptedBridge bridge;
    RemoteSession session(*api_, true, RemoteSession::Options{}, clock_);
    // Approval alone is set: the share step needs no open channel here to get as far as the
    // listing.
    session.context().approved = true;
    SessionViewState screen(clock_);
    screen.setSession(&session);
    HostShareState share;
    share.setScreen(&screen);
    share.setSession(&session);
    share.shareMyScreen();
    // The failure arrives through the event loop, not from shareMyScreen() itself, so the notice
    // has to be waited for.
    QVERIFY(eventually([&] { return screen.notices()->shown(); }));
    QVERIFY(!screen.notices()->text().isEmpty());
    QVERIFY(!share.choosing());
    // A failed listing must not leave a chosen source behind that a later step could take for a
    // running share.
    QVERIFY(!session.sharing()->sharedSourceId());
    session.dispose();
    drainEvents();
}

namespace {

// The media bridge's native end listing one display; every other call answers success.
struct OneDisplayBridge {
    // Set up as a messenger link of its own: WebRTC is reset, given the app end, and answered from
    // the native end.
    OneDisplayBridge() {
        WebRTC::resetForTesting();
        WebRTC::setMessenger(link.appEnd());
        methods.setMethodCallHandler([](const MethodCall& call, MethodResult result) {
            // One source in the list, so the share step has nothing to choose between; its id
            // comes back in the capture's constraints below.
            if (call.method == QLatin1String("getDesktopSources"))
                return result.success(QVariantMap{
                    {"sources",
                     QVariantList{QVariantMap{
                         {"id", "screen:7"},
                         {"name", "Built-in display"},
                         {"type", "screen"},
                         {"thumbnailSize", QVariantMap{{"width", 320}, {"height", 180}}}}}}});
            result.success(QVariant());
        });
    }
    ~OneDisplayBridge() { WebRTC::resetForTesting(); }
    // Comes before methods, whose initializer uses it.
    MessengerLink link;
    MethodChannel methods{link.nativeEnd(), QString::fromLatin1(kWebRtcMethodChannel)};
};

// The co_return is never reached but makes this a coroutine. The throw is therefore kept in the
// task and comes out where the task is awaited, not at the call.
QCoro::Task<MediaStreamPtr> notGranted() {
    throw Refusal(QStringLiteral("Screen sharing was not granted."));
    co_return MediaStreamPtr();
}

}  // namespace

void TestHostScreenRows::oneDisplaySharesAtOnceWithTheSoundChoice() {
    OneDisplayBridge bridge;
    RemoteSession session(*api_, true, RemoteSession::Options{}, clock_);
    session.context().approved = true;
    QList<QVariantMap> captures;
    // Stands in for the real capture: it records the constraints it is asked for, then refuses, so
    // the test sees the request without needing a stream.
    session.sharing()->getDisplayMedia = [&captures](QVariantMap constraints) {
        captures.append(constraints);
        return notGranted();
    };
    SessionViewState screen(clock_);
    screen.setSession(&session);
    HostShareState share;
    share.setScreen(&screen);
    share.setSession(&session);
    // Set before sharing starts, because the capture's constraints are built from it; the audio
    // check below fails otherwise.
    share.setIncludeSound(true);
    share.shareMyScreen();
    // No choice to make: the one display is captured at once, with its sound, at 30 frames.
    QVERIFY(eventually([&] { return captures.size() == 1; }));
    QVERIFY(!share.choosing());
    // The constraints are nested maps: the display's id sits under deviceId as an exact match, the
    // frame rate under mandatory.
    const QVariantMap video = captures[0].value("video").toMap();
    QCOMPARE(captures[0].value("audio").toBool(), true);
    QCOMPARE(video.value("deviceId").toMap().value("exact").toString(), QString("screen:7"));
    QCOMPARE(video.value("mandatory").toMap().value("frameRate").toDouble(), 30.0);
    // The capture's refusal is the screen's notice; nothing is shared.
    QVERIFY(eventually([&] { return screen.notices()->shown(); }));
    // The refusal's own text reaches the notice word for word.
    QCOMPARE(screen.notices()->text(), QString("Screen sharing was not granted."));
    QVERIFY(!session.renderer()->srcObject());
    session.dispose();
    drainEvents();
}

// Runs without a GUI application, so no test here may open a window; the marks are painted into a
// QImage, which needs none.
QTEST_GUILESS_MAIN(TestHostScreenRows)
#include "tst_host_screen_rows.moc"
