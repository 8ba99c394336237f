// The start cards' decisions as values: the expiry label, the invitation text and join link, the
// risk notice, the request and waiting lines, which waiting view shows, the consent countdown and
// the answer buttons' wait, on a FakeClock. The cards' state object reads a session that was not
// started; its fields are set the way the session's own steps set them.
#include <QtTest>
#include <memory>

#include "app/core/api/api.h"
#include "app/core/design/kelvo_theme.h"
#include "app/session/remote_session.h"
#include "app/session_screen/start_cards.h"
#include "tests/support/await.h"
#include "toolkit/fake_clock.h"

using namespace kelvo;
using namespace kelvo::app;

namespace {

// The catalogue isolates people's names in both languages, numbers and codes in Arabic.
QString named(const QString& name) {
    // U+2068 opens a first-strong isolate and U+2069 closes it. The marks are invisible, so an
    // expected text built without them looks identical in a failure message and still differs.
    return QChar(0x2068) + name + QChar(0x2069);
}
// Wraps digits in a left-to-right isolate (U+2066), so inside an Arabic sentence they keep their
// own order. English rows use plain digits.
QString ltr(const QString& digits) {
    return QChar(0x2066) + digits + QChar(0x2069);
}

// Joins the answers in the order they were sent, so one comparison checks their number, kind and
// order. An empty list gives an empty string: a row that expects "" expects no answer at all.
QString answersText(const QList<bool>& answers) {
    QStringList out;
    for (bool a : answers)
        out.append(a ? QStringLiteral("allow") : QStringLiteral("deny"));
    return out.join(QLatin1Char(','));
}

}  // namespace

// Qt Test pairs each slot with the slot of the same name ending in _data and runs it once per row.
// A new test needs both declared here as private slots, and each QFETCH type must match its
// column's type. Because Q_OBJECT stands in a .cpp file, the .moc include at the end is needed to
// link.
class TestStartCards : public QObject {
    Q_OBJECT
private slots:
    void expiry_data();
    void expiry();
    void invitation_data();
    void invitation();
    void invitationCodesOrProgress_data();
    void invitationCodesOrProgress();
    void joinLinkEncodesTheCode_data();
    void joinLinkEncodesTheCode();
    void copyInvitationNeedsACode_data();
    void copyInvitationNeedsACode();
    void copyButtonsTellTheOutcome_data();
    void copyButtonsTellTheOutcome();
    void riskNotices_data();
    void riskNotices();
    void requestLines_data();
    void requestLines();
    void identityLines_data();
    void identityLines();
    void waitingViews_data();
    void waitingViews();
    void waitingLines_data();
    void waitingLines();
    void consentCountdown_data();
    void consentCountdown();
    void removedCountdownAnswersNothing();
    void consentLabels_data();
    void consentLabels();
    void approveWaits_data();
    void approveWaits();
    void oneCountdownPerRequester();
    void expiryFollowsTheSessionClock();
};

// The rows pin two rules. Seconds round down, so 599999 ms is 599 whole seconds and reads 9:59.
// Expiry starts strictly after the moment itself: 0 ms left still reads 0:00, and -1 ms reads
// Expired.
void TestStartCards::expiry_data() {
    QTest::addColumn<bool>("hasExpiry");
    QTest::addColumn<qint64>("leftMs");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("label");
    // leftMs is ignored when there is no expiry. The label is then empty, which is different from
    // an expiry that has passed.
    QTest::newRow("no expiry") << false << qint64(0) << false << "";
    QTest::newRow("ten minutes") << true << qint64(600000) << false << "Expires in 10:00";
    QTest::newRow("a second later") << true << qint64(599000) << false << "Expires in 9:59";
    QTest::newRow("part of a second is not counted")
        << true << qint64(599999) << false << "Expires in 9:59";
    QTest::newRow("two-digit seconds") << true << qint64(545000) << false << "Expires in 9:05";
    QTest::newRow("under a second") << true << qint64(500) << false << "Expires in 0:00";
    QTest::newRow("exactly now") << true << qint64(0) << false << "Expires in 0:00";
    QTest::newRow("just past") << true << qint64(-1) << false << "Expired";
    QTest::newRow("long past") << true << qint64(-3600000) << false << "Expired";
    // Only the digits are isolated in the Arabic label. The expired text has no digits, so it
    // carries no marks.
    QTest::newRow("Arabic") << true << qint64(599000) << true
                            << QString::fromUtf8("ينتهي خلال ") + ltr("9:59");
    QTest::newRow("Arabic past") << true << qint64(-1000) << true
                                 << QString::fromUtf8("منتهي الصلاحية");
}

void TestStartCards::expiry() {
    QFETCH(bool, hasExpiry);
    QFETCH(qint64, leftMs);
    QFETCH(bool, arabic);
    QFETCH(QString, label);
    // A fixed UTC moment keeps the rows independent of the machine's clock, time zone and daylight
    // saving changes.
    const QDateTime now(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
    const std::optional<QDateTime> expires =
        hasExpiry ? std::optional<QDateTime>(now.addMSecs(leftMs)) : std::nullopt;
    QCOMPARE(expiryLabel(expires, now, arabic), label);
}

// The code decides whether there is a text at all. Without one the result is empty even when a
// passcode exists, while a missing passcode only leaves its line blank.
void TestStartCards::invitation_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("passcode");
    QTest::addColumn<QString>("text");
    QTest::newRow("code and passcode")
        << "123456789"
        << "654321"
        << "Kelvo session: 123456789\nPasscode: 654321\nServer: https://kelvo.example:8443";
    // A code may come in grouped for reading. The blanks are taken out, so 123 456 789 gives the
    // same text as 123456789.
    QTest::newRow("grouping blanks are not part of the code")
        << "123 456 789"
        << "654321"
        << "Kelvo session: 123456789\nPasscode: 654321\nServer: https://kelvo.example:8443";
    QTest::newRow("a code without a passcode keeps its line")
        << "123456789"
        << ""
        << "Kelvo session: 123456789\nPasscode: \nServer: https://kelvo.example:8443";
    QTest::newRow("no code: nothing to invite to") << ""
                                                   << "654321"
                                                   << "";
    QTest::newRow("neither") << ""
                             << ""
                             << "";
}

void TestStartCards::invitation() {
    QFETCH(QString, code);
    QFETCH(QString, passcode);
    QFETCH(QString, text);
    const QString got = invitationText(code, passcode, "https://kelvo.example:8443");
    QCOMPARE(got, text);
    // Catches a missing value that was turned into the word null instead of an empty string.
    QVERIFY(!got.contains(QLatin1String("null")));
}

// A code wins over everything: with one, the codes show whether or not a helper asked. Only
// without a code does the ask matter, and it separates "none" (no codes will come) from "pending"
// (they are on their way).
void TestStartCards::invitationCodesOrProgress_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<QString>("shows");
    QTest::newRow("the codes have arrived") << "123456789" << false << "codes";
    QTest::newRow("codes and a helper asking") << "123456789" << true << "codes";
    QTest::newRow("no code yet: in progress, not empty boxes") << "" << false << "pending";
    QTest::newRow("a share ask never gets codes") << "" << true << "none";
}

void TestStartCards::invitationCodesOrProgress() {
    QFETCH(QString, code);
    QFETCH(bool, asked);
    QFETCH(QString, shows);
    // Only the presence of a name matters to these rows; the name itself never appears in the
    // result.
    QCOMPARE(invitationCodes(
                 code, asked ? std::optional<QString>(QStringLiteral("Nadia")) : std::nullopt),
             shows);
}

void TestStartCards::joinLinkEncodesTheCode_data() {
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("link");
    QTest::newRow("scheme, host and port") << "http://127.0.0.1:8080"
                                           << "123456789"
                                           << "http://127.0.0.1:8080/?join=123456789";
    // Only scheme, host and port survive from the server address. Here /api/v1, x=1 and #top all
    // go, and the link points at the root with join as its one parameter.
    QTest::newRow("the server's path and query are replaced")
        << "https://kelvo.example/api/v1?x=1#top"
        << "123456789"
        << "https://kelvo.example/?join=123456789";
    // Left raw, the & would end the join value and start a second parameter, and a + can be read
    // as a blank. Encoded as %26 and %2B they stay part of the code.
    QTest::newRow("the code is a query value") << "https://kelvo.example"
                                               << "12+3&x=4"
                                               << "https://kelvo.example/?join=12%2B3%26x%3D4";
}

void TestStartCards::joinLinkEncodesTheCode() {
    QFETCH(QString, server);
    QFETCH(QString, code);
    QFETCH(QString, link);
    // FullyEncoded compares the link as it is sent. Other formatting options may decode some
    // escapes and hide a difference.
    QCOMPARE(joinLink(server, code).toString(QUrl::FullyEncoded), link);
}

// A share-ask host session has neither code nor passcode: Copy invitation is off and, pressed
// anyway, writes nothing. With a code it writes the three lines.
void TestStartCards::copyInvitationNeedsACode_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("passcode");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QStringList>("written");
    // Both rows set a requester name in the test body, so the missing code alone is what turns
    // copying off here.
    QTest::newRow("share ask: no code") << ""
                                        << "" << false << QStringList{};
    QTest::newRow("shared by code")
        << "123456789"
        << "654321" << true
        << QStringList{"Kelvo session: 123456789\nPasscode: 654321\nServer: http://127.0.0.1:9"};
}

void TestStartCards::copyInvitationNeedsACode() {
    QFETCH(QString, code);
    QFETCH(QString, passcode);
    QFETCH(bool, enabled);
    QFETCH(QStringList, written);
    FakeClock clock;
    // The server address in the copied invitation and link is this one, which is why the expected
    // texts end or start with it.
    Api api(clock, QStringLiteral("http://127.0.0.1:9"));
    RemoteSession session(api, true, {}, clock);
    session.context().code = code;
    session.context().passcode = passcode;
    session.context().requesterName = QStringLiteral("Asker");
    QStringList got;
    // The writer belongs to the class, not to one screen, so it is set before any screen exists.
    // It records each text in place of touching the real clipboard, and returning true reports a
    // successful write.
    SessionViewState::setClipboardWriter([&](const QString& text) {
        got.append(text);
        return true;
    });
    // Locals are destroyed in reverse order, so the cards go before the screen and the session
    // they were given pointers to. Keep the cards declared last.
    SessionViewState screen(clock);
    StartCards cards;
    cards.setScreen(&screen);
    cards.setSession(&session);
    QCOMPARE(cards.hasCode(), enabled);
    // The return value says whether there was something to copy. Without a code both calls return
    // false and the recorded list must stay empty.
    QCOMPARE(cards.copyInvitation(), enabled);
    QCOMPARE(cards.copyJoinLink(), enabled);
    // The link is pressed second, so its text comes second in the list. It carries the code only;
    // the passcode is not part of it.
    if (enabled)
        written.append(QStringLiteral("http://127.0.0.1:9/?join=123456789"));
    QCOMPARE(got, written);
    // Clears the shared writer, which refers to this function's own list. Left in place, a later
    // copy would write into a list that no longer exists.
    SessionViewState::setClipboardWriter(nullptr);
    session.dispose();
}

// Every copy button of the cards goes through the screen's one copy step: a write the
// clipboard refuses shows the refusal's notice (never the button's "copied" notice), a good
// one the button's own notice where it has one.
void TestStartCards::copyButtonsTellTheOutcome_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("notice");
    // The apostrophe is the typographic one, U+2019. The comparison is exact, so a plain ' typed
    // here would fail.
    const QString failed = QStringLiteral("Couldn’t copy. Select it by hand.");
    const QString failedAr = QString::fromUtf8("تعذّر النسخ، حدّد النص وانسخه يدويًا.");
    // A copied invitation is the one success in these rows that stays silent. Its refusal still
    // shows the common notice.
    QTest::newRow("invitation copied: no notice") << "invitation" << false << false << "";
    QTest::newRow("invitation refused") << "invitation" << true << false << failed;
    QTest::newRow("join link copied")
        << "joinLink" << false << false << "Link copied. Share the passcode separately.";
    QTest::newRow("join link refused") << "joinLink" << true << false << failed;
    QTest::newRow("code copied") << "code" << false << false << "Code copied.";
    QTest::newRow("code refused") << "code" << true << false << failed;
    QTest::newRow("code refused, Arabic") << "code" << true << true << failedAr;
    QTest::newRow("link copied") << "link" << false << false << "Link copied.";
    QTest::newRow("link refused") << "link" << true << false << failed;
}

void TestStartCards::copyButtonsTellTheOutcome() {
    QFETCH(QString, button);
    QFETCH(bool, refused);
    QFETCH(bool, arabic);
    QFETCH(QString, notice);
    FakeClock clock;
    Api api(clock, QStringLiteral("http://127.0.0.1:9"));
    // The host's invitation for the first two, the viewer's waiting card for the others.
    const bool host = button == "invitation" || button == "joinLink";
    // The second argument picks the side: true makes the host's session, false the viewer's. Each
    // pair of copy methods is tested on the side whose card has those buttons.
    RemoteSession session(api, host, {}, clock);
    session.context().code = QStringLiteral("123456789");
    session.context().passcode = QStringLiteral("654321");
    int writes = 0;
    // Refused writes are counted too, so the later check for one write proves that the button
    // tried exactly once, with no retry after a refusal.
    SessionViewState::setClipboardWriter([&](const QString&) {
        ++writes;
        return !refused;
    });
    SessionViewState screen(clock);
    // The screen and the cards each hold their own language setting. Both are set, so the notice
    // is in the row's language whichever of them words it.
    screen.setArabic(arabic);
    StartCards cards;
    cards.setScreen(&screen);
    cards.setSession(&session);
    cards.setArabic(arabic);
    // These calls return true even in the refused rows. The result only means there was something
    // to copy; whether the clipboard took it shows in the notice alone.
    if (button == "invitation")
        QVERIFY(cards.copyInvitation());
    else if (button == "joinLink")
        QVERIFY(cards.copyJoinLink());
    else if (button == "code")
        QVERIFY(cards.copyCode());
    else
        QVERIFY(cards.copyLink());
    // Runs events still waiting in the queue before the write count and the notice are read.
    test::drainEvents();
    QCOMPARE(writes, 1);
    QCOMPARE(screen.notices()->text(), notice);
    SessionViewState::setClipboardWriter(nullptr);
    session.dispose();
}

// The level decides what reasons are worth. A high level shows its lead sentence even alone; a
// caution needs at least one known reason, or nothing shows. Each known reason adds one line below
// the lead, in the order received.
void TestStartCards::riskNotices_data() {
    QTest::addColumn<QVariantMap>("signal");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("tone");
    const QString high =
        "People have reported this account. Agree only if you are certain who this is.";
    QTest::newRow("high without reasons")
        << QVariantMap{{"level", "high"}} << false << high << int(KelvoTone::Danger);
    QTest::newRow("caution, two reasons in their order")
        << QVariantMap{{"level", "caution"}, {"reasons", QVariantList{"reported", "new_account"}}}
        << false
        << "Take a moment before you agree:\nSomeone has reported this account recently.\n"
           "This account was created in the last day."
        << int(KelvoTone::Warning);
    // An unknown word and a value that is not a string (7) are both passed over without dropping
    // the known reason between them.
    QTest::newRow("unknown reasons are skipped")
        << QVariantMap{{"level", "high"}, {"reasons", QVariantList{"odd", "many_recent_hosts", 7}}}
        << false << high + "\nThis account has connected to many different computers today."
        << int(KelvoTone::Danger);
    // The tone of 0 in this and the other empty rows is only a filler, since the test does not
    // compare tones when no text is expected.
    QTest::newRow("caution with no known reason shows nothing")
        << QVariantMap{{"level", "caution"}, {"reasons", QVariantList{"odd"}}} << false << "" << 0;
    QTest::newRow("caution without reasons shows nothing")
        << QVariantMap{{"level", "caution"}} << false << "" << 0;
    // A bare string is not treated as a list of one, even when it names a known reason. The
    // caution is then left without reasons and shows nothing.
    QTest::newRow("reasons that are not a list count as none")
        << QVariantMap{{"level", "caution"}, {"reasons", "reported"}} << false << "" << 0;
    // A known reason does not bring up a notice by itself; the level must be high or caution
    // first.
    QTest::newRow("another level shows nothing")
        << QVariantMap{{"level", "none"}, {"reasons", QVariantList{"reported"}}} << false << ""
        << 0;
    QTest::newRow("no signal") << QVariantMap{} << false << "" << 0;
    QTest::newRow("Arabic")
        << QVariantMap{{"level", "caution"}, {"reasons", QVariantList{"new_account"}}} << true
        << QString::fromUtf8("تمهّل قبل أن توافق:\nأُنشئ هذا الحساب قبل أقل من يوم.")
        << int(KelvoTone::Warning);
}

void TestStartCards::riskNotices() {
    QFETCH(QVariantMap, signal);
    QFETCH(bool, arabic);
    QFETCH(QString, text);
    QFETCH(int, tone);
    const SignalNoticeView got = signalNotice(signal, arabic);
    QCOMPARE(got.text, text);
    // Without text there is no notice to colour, so the tone is left open in that case.
    if (!text.isEmpty())
        QCOMPARE(got.tone, tone);
}

// The participant column holds JSON text. A null means an ordinary person, and the line then uses
// the requester's name; an agent object brings its own two names instead.
void TestStartCards::requestLines_data() {
    QTest::addColumn<QString>("requester");
    QTest::addColumn<QString>("participant");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("line");
    QTest::newRow("a person") << "Vera"
                              << "null" << false << named("Vera") + " would like to connect.";
    QTest::newRow("a person, Arabic")
        << "Vera"
        << "null" << true
        << QString::fromUtf8("يطلب ") + named("Vera") + QString::fromUtf8(" الاتصال بجهازك.");
    QTest::newRow("no name") << ""
                             << "null" << false
                             << named("The other person") + " would like to connect.";
    // Vera is the requester here yet does not appear: for an agent, the line names the agent and
    // the person it acts for.
    QTest::newRow("an AI agent") << "Vera"
                                 << R"({"kind":"agent","agent":"Fixer","onBehalfOf":"Omar"})"
                                 << false
                                 << "AI agent «" + named("Fixer") + "» for «" + named("Omar") +
                                        "» would like to connect.";
    QTest::newRow("an AI agent with empty names")
        << ""
        << R"({"kind":"agent","agent":"","onBehalfOf":""})" << false
        << "AI agent «" + named("The other person") + "» for «" + named("The other person") +
               "» would like to connect.";
    QTest::newRow("an AI agent with empty names, Arabic")
        << ""
        << R"({"kind":"agent","agent":"","onBehalfOf":""})" << true
        << QString::fromUtf8("وكيل الذكاء الاصطناعي «") + named(QString::fromUtf8("الطرف الآخر")) +
               QString::fromUtf8("» نيابةً عن «") + named(QString::fromUtf8("الطرف الآخر")) +
               QString::fromUtf8("» يطلب الاتصال بجهازك.");
}

void TestStartCards::requestLines() {
    QFETCH(QString, requester);
    QFETCH(QString, participant);
    QFETCH(bool, arabic);
    QFETCH(QString, line);
    QCOMPARE(requestLine(requester, Json::parse(participant.toStdString()), arabic), line);
}

// The separator appears only between two values, so one value alone stands without a stray dot.
// Without verification both are withheld, whatever they hold.
void TestStartCards::identityLines_data() {
    QTest::addColumn<bool>("verified");
    QTest::addColumn<QString>("workspace");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("line");
    QTest::newRow("both") << true << "Acme IT"
                          << "acme.example"
                          << "Acme IT · acme.example";
    QTest::newRow("workspace only") << true << "Acme IT"
                                    << ""
                                    << "Acme IT";
    QTest::newRow("domain only") << true << ""
                                 << "acme.example"
                                 << "acme.example";
    QTest::newRow("neither: only the pill") << true << ""
                                            << ""
                                            << "";
    QTest::newRow("unverified: never shown") << false << "Acme IT"
                                             << "acme.example"
                                             << "";
}

void TestStartCards::identityLines() {
    QFETCH(bool, verified);
    QFETCH(QString, workspace);
    QFETCH(QString, domain);
    QFETCH(QString, line);
    QCOMPARE(identityLine(verified, workspace, domain), line);
}

// Approval is looked at first: with a security code it gives B, without one C. Before approval, A
// needs a code and no requester; a known requester, or no code at all, gives C.
void TestStartCards::waitingViews_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("requester");  // "-" for none
    QTest::addColumn<bool>("approved");
    QTest::addColumn<QString>("securityCode");  // "-" for none
    QTest::addColumn<QString>("view");
    QTest::newRow("code to share") << "123456789"
                                   << "-" << false << "-"
                                   << "A";
    QTest::newRow("the customer's name arrived") << "123456789"
                                                 << "Cora" << false << "-"
                                                 << "C";
    QTest::newRow("approved with the security code") << "123456789"
                                                     << "Cora" << true << "123 456"
                                                     << "B";
    // Approval alone is not enough for B, because there is no security code to show yet.
    QTest::newRow("approved before the code is derived") << ""
                                                         << "-" << true << "-"
                                                         << "C";
    // A code still present does not hold the view at A once approval and the security code are
    // there.
    QTest::newRow("approved, code without requester") << "123456789"
                                                      << "-" << true << "123 456"
                                                      << "B";
    QTest::newRow("joined by code, waiting") << ""
                                             << "-" << false << "-"
                                             << "C";
}

void TestStartCards::waitingViews() {
    QFETCH(QString, code);
    QFETCH(QString, requester);
    QFETCH(bool, approved);
    QFETCH(QString, securityCode);
    QFETCH(QString, view);
    // Turns "-" into an absent value, so a row can tell "none" apart from an empty string.
    const auto opt = [](const QString& s) {
        return s == QLatin1String("-") ? std::nullopt : std::optional<QString>(s);
    };
    QCOMPARE(waitingView(code, opt(requester), approved, opt(securityCode)), view);
}

void TestStartCards::waitingLines_data() {
    QTest::addColumn<bool>("approved");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("line");
    QTest::newRow("approved, named")
        << true << "Cora" << false << "Waiting for " + named("Cora") + " to choose a screen.";
    QTest::newRow("approved, no name")
        << true << "" << false << "Waiting for them to choose a screen.";
    QTest::newRow("not approved, no name")
        << false << "" << false << "Waiting for the other person to approve.";
    QTest::newRow("not approved, named")
        << false << "Cora" << false
        << named("Cora") + " entered the code. Waiting for them to agree.";
    QTest::newRow("not approved, named, Arabic")
        << false << "Cora" << true
        << QString::fromUtf8("أدخل ") + named("Cora") +
               QString::fromUtf8(" الرمز، وننتظر موافقته الآن.");
    QTest::newRow("approved, no name, Arabic")
        << true << "" << true << QString::fromUtf8("بانتظار أن يختار الطرف الآخر الشاشة.");
}

void TestStartCards::waitingLines() {
    QFETCH(bool, approved);
    QFETCH(QString, peer);
    QFETCH(bool, arabic);
    QFETCH(QString, line);
    QCOMPARE(waitingLine(approved, peer, arabic), line);
}

// The label shows 60 minus the whole seconds passed and freezes at the moment of a decline. Allow
// removes the number altogether. In every row the countdown gives at most one answer by itself,
// and none once Allow was pressed.
void TestStartCards::consentCountdown_data() {
    QTest::addColumn<qint64>("allowAtMs");    // -1: never pressed
    QTest::addColumn<qint64>("declineAtMs");  // -1: never pressed
    QTest::addColumn<qint64>("runMs");
    QTest::addColumn<QString>("answers");
    QTest::addColumn<QString>("declineLabel");
    QTest::addColumn<bool>("counting");
    QTest::newRow("59 s without a press") << qint64(-1) << qint64(-1) << qint64(59000) << ""
                                          << "Decline (1)" << true;
    // The 60th second sends the decline instead of showing a zero, so the label stays at 1 while
    // counting turns off.
    QTest::newRow("60 s declines once") << qint64(-1) << qint64(-1) << qint64(60000) << "deny"
                                        << "Decline (1)" << false;
    QTest::newRow("and only once") << qint64(-1) << qint64(-1) << qint64(600000) << "deny"
                                   << "Decline (1)" << false;
    QTest::newRow("Allow at 59 s never declines")
        << qint64(59000) << qint64(-1) << qint64(600000) << "allow"
        << "Decline" << false;
    QTest::newRow("Allow at once") << qint64(0) << qint64(-1) << qint64(120000) << "allow"
                                   << "Decline" << false;
    // Allow stops the automatic decline but does not lock the card: a Decline pressed later is
    // still sent, after the first answer. Running on to 120 s shows that no third answer follows.
    QTest::newRow("Decline after Allow sends deny")
        << qint64(1000) << qint64(5000) << qint64(120000) << "allow,deny"
        << "Decline" << false;
    // The press comes before any time has passed, so the number freezes at 60. The later run past
    // 60 s must not add a second deny.
    QTest::newRow("Decline at once") << qint64(-1) << qint64(0) << qint64(120000) << "deny"
                                     << "Decline (60)" << false;
}

void TestStartCards::consentCountdown() {
    QFETCH(qint64, allowAtMs);
    QFETCH(qint64, declineAtMs);
    QFETCH(qint64, runMs);
    QFETCH(QString, answers);
    QFETCH(QString, declineLabel);
    QFETCH(bool, counting);
    FakeClock clock;
    QList<bool> got;
    ConsentCountdown countdown(clock, false, [&](bool allow) { got.append(allow); });
    QCOMPARE(countdown.declineLabel(), QString("Decline (60)"));
    QCOMPARE(countdown.allowLabel(), QString("Allow"));
    // Presses land between ticks, as a person's do.
    for (qint64 t = 0; t <= runMs; t += 500) {
        // Presses are checked before the clock moves, so a press at t happens with exactly t ms
        // passed. A value of -1 never matches, because t starts at 0.
        if (t == allowAtMs)
            countdown.allow();
        if (t == declineAtMs)
            countdown.decline();
        // The last round does not advance, so the total is exactly runMs. For 59000 ms that is 118
        // steps of 500 ms, one second short of the automatic decline.
        if (t < runMs)
            clock.advance(500);
    }
    QCOMPARE(answersText(got), answers);
    QCOMPARE(countdown.declineLabel(), declineLabel);
    QCOMPARE(countdown.counting(), counting);
    // Also covers the row where Decline follows Allow: allowed() stays true and the label keeps
    // saying Connecting….
    if (allowAtMs >= 0) {
        QVERIFY(countdown.allowed());
        QCOMPARE(countdown.allowLabel(), QString("Connecting…"));
        // A second press of the disabled Allow sends nothing more.
        countdown.allow();
        QCOMPARE(answersText(got), answers);
    }
}

// A card removed before its countdown ends (the approval came, or the other side ended) answers
// nothing later; nor do the answer buttons' timers outlive them.
void TestStartCards::removedCountdownAnswersNothing() {
    FakeClock clock;
    QList<bool> got;
    // Held by pointer so that both objects can be destroyed halfway while the clock they were
    // given keeps running.
    auto countdown =
        std::make_unique<ConsentCountdown>(clock, false, [&](bool allow) { got.append(allow); });
    auto answer = std::make_unique<RequestAnswerState>(clock, 3, false,
                                                       [&](bool allow) { got.append(allow); });
    clock.advance(30000);
    // Proves that the countdown was really running before its removal; otherwise the empty list at
    // the end would prove nothing.
    QCOMPARE(countdown->secondsLeft(), 30);
    countdown.reset();
    answer.reset();
    // Goes well past the 60 s mark, to 150 s in all, where a countdown still alive would have
    // declined.
    clock.advance(120000);
    QVERIFY(got.isEmpty());
}

void TestStartCards::consentLabels_data() {
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QStringList>("labels");  // at 0, 1 and 59 s, then after Allow
    QTest::newRow("English") << false << QStringList{"Decline (60)", "Decline (59)", "Decline (1)",
                                                     "Decline",      "Allow",        "Connecting…"};
    // The isolate covers the digits alone and the brackets stay outside it. The last three labels
    // have no number and so no marks.
    QTest::newRow("Arabic") << true
                            << QStringList{QString::fromUtf8("رفض (") + ltr("60") + ")",
                                           QString::fromUtf8("رفض (") + ltr("59") + ")",
                                           QString::fromUtf8("رفض (") + ltr("1") + ")",
                                           QString::fromUtf8("رفض"),
                                           QString::fromUtf8("موافقة"),
                                           QString::fromUtf8("جارٍ الاتصال…")};
}

void TestStartCards::consentLabels() {
    QFETCH(bool, arabic);
    QFETCH(QStringList, labels);
    FakeClock clock;
    ConsentCountdown countdown(clock, arabic, [](bool) {});
    QStringList got{countdown.declineLabel()};
    clock.advance(1000);
    got.append(countdown.declineLabel());
    // Brings the total to 59 s, the last second before the automatic decline. One second more
    // would answer before Allow is pressed.
    clock.advance(58000);
    got.append(countdown.declineLabel());
    // Read before the press, because allow() changes this label. It is appended only after the
    // decline label, to match the order of the expected list.
    const QString allowBefore = countdown.allowLabel();
    countdown.allow();
    got.append(countdown.declineLabel());
    got.append(allowBefore);
    got.append(countdown.allowLabel());
    QCOMPARE(got, labels);
}

void TestStartCards::approveWaits_data() {
    QTest::addColumn<int>("delay");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QStringList>("labels");  // at 0, 1, 2 and 3 s
    QTest::addColumn<QList<bool>>("enabled");
    QTest::newRow("unverified") << 3 << false
                                << QStringList{"Approve (3)", "Approve (2)", "Approve (1)",
                                               "Approve"}
                                << QList<bool>{false, false, false, true};
    const QString a = QString::fromUtf8("موافقة");
    QTest::newRow("unverified, Arabic")
        << 3 << true
        << QStringList{a + " (" + ltr("3") + ")", a + " (" + ltr("2") + ")",
                       a + " (" + ltr("1") + ")", a}
        << QList<bool>{false, false, false, true};
    // With a delay of 0 Approve works from the first reading, and no number ever shows.
    QTest::newRow("verified: no wait")
        << 0 << false << QStringList{"Approve", "Approve", "Approve", "Approve"}
        << QList<bool>{true, true, true, true};
}

void TestStartCards::approveWaits() {
    QFETCH(int, delay);
    QFETCH(bool, arabic);
    QFETCH(QStringList, labels);
    QFETCH(QList<bool>, enabled);
    FakeClock clock;
    QList<bool> got;
    RequestAnswerState state(clock, delay, arabic, [&](bool allow) { got.append(allow); });
    // Only a positive delay starts a wait, so a verified requester's state is never counting.
    QCOMPARE(state.counting(), delay > 0);
    QStringList seen;
    QList<bool> seenEnabled;
    // Four readings need three advances, so the last one is taken at 3 s, when the wait of 3 has
    // just ended.
    for (int s = 0; s < 4; ++s) {
        seen.append(state.approveLabel());
        seenEnabled.append(state.approveEnabled());
        // A press while it counts does nothing.
        if (!state.approveEnabled())
            state.approve();
        if (s < 3)
            clock.advance(1000);
    }
    QCOMPARE(seen, labels);
    QCOMPARE(seenEnabled, enabled);
    // Shows two things: presses during the wait were dropped rather than kept for later, and the
    // end of the wait does not approve by itself.
    QVERIFY(got.isEmpty());
    QVERIFY(!state.counting());
    QCOMPARE(state.declineLabel(), arabic ? QString::fromUtf8("رفض") : QString("Decline"));
    // Each press is passed on as it comes. The state does not block a second answer after the
    // first.
    state.approve();
    state.decline();
    QCOMPARE(answersText(got), QString("allow,deny"));
}

// The answer buttons belong to one requester: a new one gets its own wait, and Decline works
// while Approve still counts.
void TestStartCards::oneCountdownPerRequester() {
    FakeClock clock;
    Api api(clock, QStringLiteral("http://127.0.0.1:9"));
    RemoteSession session(api, true, {}, clock);
    SessionContext& ctx = session.context();
    StartCards cards;
    // No screen is set in this test: the request and its answer buttons depend on the session
    // alone.
    cards.setSession(&session);
    QVERIFY(!cards.hasRequest());

    ctx.requesterName = QStringLiteral("Tess");
    ctx.requesterVerified = true;
    // Writing the fields tells nobody. notify() is what makes the cards read the session again, so
    // set all fields of a change before calling it.
    session.notify();
    QVERIFY(cards.hasRequest());
    // A verified requester has no wait, so Approve is ready at once.
    QVERIFY(cards.answer()->approveEnabled());

    // The name changes straight from one requester to the next, with no empty state between, so
    // the cards must notice the change of name itself.
    ctx.requesterName = QStringLiteral("Uma");
    ctx.requesterVerified = false;
    session.notify();
    QVERIFY(cards.answer());
    // A full wait of 3 starts for the unverified newcomer; the ready state of the one before does
    // not carry over.
    QCOMPARE(cards.answer()->left(), 3);
    QCOMPARE(cards.answer()->approveLabel(), QString("Approve (3)"));
    clock.advance(1000);
    QCOMPARE(cards.answer()->approveLabel(), QString("Approve (2)"));
    // The same requester again (any other change of the session) keeps the running wait.
    session.notify();
    // Still 2, not back to 3: a repeated notify() must not restart the wait, or frequent session
    // changes could keep Approve off for good.
    QCOMPARE(cards.answer()->left(), 2);

    // An absent name, not an empty one, is what ends the request here.
    ctx.requesterName.reset();
    session.notify();
    QVERIFY(!cards.hasRequest());
    // The answer state goes away with its request, so fetch it afresh through answer() after each
    // change instead of keeping the pointer.
    QVERIFY(!cards.answer());
    session.dispose();
}

// The expiry reads the session's clock on every change of the session or of the screen.
void TestStartCards::expiryFollowsTheSessionClock() {
    FakeClock clock;
    Api api(clock, QStringLiteral("http://127.0.0.1:9"));
    RemoteSession session(api, false, {}, clock);
    session.context().code = QStringLiteral("123456789");
    // Taken from the same fake clock the session uses. A time from the real clock would make the
    // labels below depend on the day of the run.
    session.context().codeExpires = clock.now().addSecs(600);
    StartCards cards;
    cards.setSession(&session);
    // A code with neither requester nor approval, the first case of the waiting views, now read
    // through the cards.
    QCOMPARE(cards.view(), QString("A"));
    // The code is grouped in threes for reading only. The link below carries the bare digits,
    // under help, where the host's invitation link uses join.
    QCOMPARE(cards.supportCode(), QString("123 456 789"));
    QCOMPARE(cards.supportLinkText(), QString("http://127.0.0.1:9/?help=123456789"));
    QCOMPARE(cards.expiry(), QString("Expires in 10:00"));
    clock.advance(1000);
    // Nothing is notified between the advance and this read, so expiry() has to work out the label
    // from the clock's present time and not return a stored one.
    QCOMPARE(cards.expiry(), QString("Expires in 9:59"));
    // 1000 + 599000 ms is exactly the 600 s of the expiry, which still counts as valid. The single
    // millisecond added next tips it over.
    clock.advance(599000);
    QCOMPARE(cards.expiry(), QString("Expires in 0:00"));
    clock.advance(1);
    QCOMPARE(cards.expiry(), QString("Expired"));
    session.dispose();
}

// Runs the tests with a QCoreApplication: the event queue works, but no display is needed, so
// nothing here may create windows or use QGuiApplication.
QTEST_GUILESS_MAIN(TestStartCards)
#include "tst_start_cards.moc"
