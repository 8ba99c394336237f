// The chat and files panel's rules as values (the send button's limit, the progress line, the
// cards, the side panel's place) and its state over a real host session whose media bridge end
// is scripted: a message kept when the session does not take it, a third accept while two
// files are coming.
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "app/core/api/api.h"
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/session/remote_session.h"
#include "app/session/session_channel.h"
#include "app/session_screen/session_panel.h"
#include "app/session_screen/session_view_state.h"
#include "app/session_services/file_store_native.h"
#include "tests/session/scripted_bridge.h"
#include "toolkit/fake_clock.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// Sizes are built in binary units but shown as MB and GB, so 4 * kMiB must read "4 MB". The qint64
// type carries through the products: 2 * kGiB is already 2^31, one more than an int holds.
constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kGiB = 1024 * kMiB;

// Runs the event loop in short turns until the condition holds or the time is up. The condition is
// called many times, so it must only look and change nothing.
bool eventually(const std::function<bool()>& done, int timeoutMs = 8000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    // Asked once more after the loop, so a condition met in the very last turn still counts. A
    // timeout gives false and fails the caller's QVERIFY instead of hanging.
    return done();
}

// A name as the texts carry it: isolated, so either direction reads it whole.
QString isolated(const QString& text) {
    // U+2068 takes the direction from the first strong character of the name and U+2069 closes the
    // isolate. Both are invisible but count in a comparison, so expected texts have to be built
    // with them.
    return QChar(0x2068) + text + QChar(0x2069);
}

// A number inside an Arabic text: isolated left to right.
QString ltr(const QString& text) {
    // U+2066 fixes the direction to left to right whatever stands inside; it is closed by the same
    // U+2069 as a name.
    return QChar(0x2066) + text + QChar(0x2069);
}

// A sink that only records what is done to it.
class RecordingSink : public IncomingFile {
public:
    // The bytes are dropped: the tests that use this sink look only at whether the file was given
    // up. Each of these coroutines finishes without waiting for anything.
    QCoro::Task<> write(QByteArray) override { co_return; }
    QCoro::Task<> commit() override { co_return; }
    QCoro::Task<> discard() override {
        // Counted rather than flagged, so a test can tell one discard from two.
        ++discarded;
        co_return;
    }
    QCoro::Task<bool> save() override { co_return true; }
    bool needsSaveStep() const override { return false; }
    std::optional<QString> savedPath() const override { return path; }
    int discarded = 0;
    // Left empty by the tests here, so savedPath() answers that there is no file on disk.
    std::optional<QString> path;
};

// Gives 32 lowercase hex digits padded with zeros: 1 becomes 31 zeros and a 1, and 1001 ends in
// 3e9. The same number always gives the same id, so a test can name a transfer again without
// keeping it.
QString fileId(int n) {
    return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0'));
}

// Builds a transfer by hand, with no session behind it, for the functions that take transfers as
// plain values. The counter lives as long as the program, so ids start at fileId(1001) and two
// transfers in one list never share one. The rate is left at its default.
TransferPtr transfer(QString state, bool incoming, qint64 size = 4 * kMiB, qint64 done = 0) {
    static int made = 0;
    auto t = std::make_shared<Transfer>();
    t->id = fileId(1000 + ++made);
    t->name = QStringLiteral("report.pdf");
    t->state = std::move(state);
    t->incoming = incoming;
    t->size = size;
    t->done = done;
    return t;
}

}  // namespace

// Qt Test runs the slots in the order declared here, on one object, and calls a slot once for each
// row of the _data slot of the same name. The clock and the Api are therefore shared by all of
// them, while sessions, screens and panel states are local to a test.
class TestSessionPanelRows : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void sendFileLabel_data();
    void sendFileLabel();
    void timeLeft_data();
    void timeLeft();
    void progressLine_data();
    void progressLine();
    void cards_data();
    void cards();
    void sidePanelPlace_data();
    void sidePanelPlace();
    void acceptWaitsWhileTwoAreComing();
    void aRefusedAcceptIsTold_data();
    void aRefusedAcceptIsTold();
    void theFieldClearsOnlyWhenTheMessageWentOut();
    void offersReachThePanelAndTheBadge();
    void cleanupTestCase();

private:
    // Declared before the Api that is constructed with it: members are destroyed in reverse order,
    // so the clock outlasts it.
    FakeClock clock_;
    std::unique_ptr<Api> api_;
};

void TestSessionPanelRows::initTestCase() {
    // Made once, before the first test; the two tests with a real RemoteSession both build it over
    // this object.
    api_ = std::make_unique<Api>(clock_, QStringLiteral("http://127.0.0.1:9"));
}

void TestSessionPanelRows::cleanupTestCase() {
    // The save dialog is a hook outside this object. An empty function drops the one the offers
    // test installed, which holds references to that test's locals.
    setSaveDialog({});
}

// The label shows the smaller of the session's limit and 10 GB: 64 GiB is cut to 10, 500 MiB stays
// as it is. A limit of 0 means none was set, so it also reads 10 GB and not 0.
void TestSessionPanelRows::sendFileLabel_data() {
    QTest::addColumn<qint64>("max");
    QTest::addColumn<bool>("preparing");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("label");
    // The streamed type must match the column exactly, which is why a bare zero is written
    // qint64(0) in the next row; 2 * kGiB has the type already.
    QTest::newRow("2 GiB") << 2 * kGiB << false << false << "Send a file · up to 2 GB";
    QTest::newRow("no limit") << qint64(0) << false << false << "Send a file · up to 10 GB";
    QTest::newRow("larger than 10 GiB")
        << 64 * kGiB << false << false << "Send a file · up to 10 GB";
    QTest::newRow("500 MiB") << 500 * kMiB << false << false << "Send a file · up to 500 MB";
    // Preparing wins over the limit: the same 2 GiB no longer appears in the text.
    QTest::newRow("preparing") << 2 * kGiB << true << false << "Preparing the file…";
    QTest::newRow("Arabic") << 2 * kGiB << false << true << "إرسال ملف · حتى 2 غيغابايت";
}

void TestSessionPanelRows::sendFileLabel() {
    QFETCH(qint64, max);
    QFETCH(bool, preparing);
    QFETCH(bool, arabic);
    QFETCH(QString, label);
    QCOMPARE(panel::sendFileLabel(max, preparing, arabic), label);
}

void TestSessionPanelRows::timeLeft_data() {
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("text");
    // Zero is raised to one second, so a transfer that is still running never claims to have no
    // time left.
    QTest::newRow("0 s") << qint64(0) << false << "1 s";
    QTest::newRow("1 s") << qint64(1) << false << "1 s";
    QTest::newRow("59 s") << qint64(59) << false << "59 s";
    // A minute exactly is one minute, a minute and a second two.
    QTest::newRow("60 s") << qint64(60) << false << "1 min";
    // Minutes round up: 61 / 60 is a little over 1 and becomes 2, and 121 becomes 3. The text may
    // promise too much time but not too little.
    QTest::newRow("61 s") << qint64(61) << false << "2 min";
    QTest::newRow("120 s") << qint64(120) << false << "2 min";
    QTest::newRow("121 s") << qint64(121) << false << "3 min";
    // In Arabic only the digits go inside the isolate; the unit follows outside it and takes the
    // direction of the text.
    QTest::newRow("60 s Arabic") << qint64(60) << true << ltr("1") + " د";
    QTest::newRow("59 s Arabic") << qint64(59) << true << ltr("59") + " ث";
}

void TestSessionPanelRows::timeLeft() {
    QFETCH(qint64, seconds);
    QFETCH(bool, arabic);
    QFETCH(QString, text);
    QCOMPARE(panel::timeLeftText(seconds, arabic), text);
}

// Each row has 1 MiB of 4 done. The rates are chosen half a second off a whole number, so that
// rounding up gives the same second whatever the last bits of the division are.
void TestSessionPanelRows::progressLine_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("done");
    QTest::addColumn<double>("rate");  // 0: none yet
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("line");
    // 3 MiB left at rates that leave 59, 60 and 61 seconds (the session rounds up).
    QTest::newRow("no rate") << 4 * kMiB << kMiB << 0.0 << false << "1 MB of 4 MB";
    // 3 MiB at 3 MiB / 58.5 s leaves 58.5 s, rounded up to 59. The rate shown is 3072 / 58.5 =
    // 52.5 in units of 1024 bytes.
    QTest::newRow("59 s") << 4 * kMiB << kMiB << 3.0 * kMiB / 58.5 << false
                          << "1 MB of 4 MB · 52.5 KB/s · about 59 s left";
    // 59.5 s rounds up to 60, which is where the text changes from seconds to minutes.
    QTest::newRow("60 s") << 4 * kMiB << kMiB << 3.0 * kMiB / 59.5 << false
                          << "1 MB of 4 MB · 51.6 KB/s · about 1 min left";
    // 60.5 s becomes 61 and then 2 minutes: the time is rounded up twice, first to seconds and
    // then to minutes.
    QTest::newRow("61 s") << 4 * kMiB << kMiB << 3.0 * kMiB / 60.5 << false
                          << "1 MB of 4 MB · 50.8 KB/s · about 2 min left";
    QTest::newRow("Arabic") << 4 * kMiB << kMiB << 3.0 * kMiB / 59.5 << true
                            << "1 ميغابايت من 4 ميغابايت · 51.6 كيلوبايت/ث · بقي نحو " + ltr("1") +
                                   " د";
}

void TestSessionPanelRows::progressLine() {
    QFETCH(qint64, size);
    QFETCH(qint64, done);
    QFETCH(double, rate);
    QFETCH(bool, arabic);
    QFETCH(QString, line);
    TransferPtr t = transfer(transfer_state::kReceiving, true, size, done);
    // A zero rate is not stored, so the first row tests a transfer that has no rate yet; its line
    // ends after the sizes.
    if (rate > 0)
        t->rate = rate;
    QCOMPARE(panel::fileProgress(*t, arabic), line);
}

// An empty stop label means the card has nothing to stop. The progress column is compared only for
// running rows, so the 0.25 of the saved row is never looked at.
void TestSessionPanelRows::cards_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("incoming");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("stop");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<bool>("running");
    QTest::addColumn<double>("progress");
    // The stop label depends on both state and direction: an incoming offer is declined, an
    // outgoing one cancelled, and once bytes move an incoming file is cancelled too.
    QTest::newRow("incoming offer") << "offered" << true << 4 * kMiB << "4 MB · offered"
                                    << "Decline" << true << false << 0.0;
    QTest::newRow("outgoing offer") << "offered" << false << 4 * kMiB << "4 MB · offered"
                                    << "Cancel" << false << false << 0.0;
    QTest::newRow("receiving") << "receiving" << true << 4 * kMiB << "4 MB · receiving"
                               << "Cancel" << false << true << 0.25;
    // An empty file is the edge case of the progress: done and size are both 0, and the result has
    // to be 0.0, not the outcome of dividing by zero.
    QTest::newRow("0 bytes sending") << "sending" << false << qint64(0) << "0 B · sending"
                                     << "Cancel" << false << true << 0.0;
    QTest::newRow("saved") << "saved" << true << 4 * kMiB << "4 MB · saved"
                           << "" << false << false << 0.25;
    QTest::newRow("too large here")
        << "too large here" << true << 20 * kGiB << "20 GB · too large for this device"
        << "" << false << false << 0.0;
}

void TestSessionPanelRows::cards() {
    QFETCH(QString, state);
    QFETCH(bool, incoming);
    QFETCH(qint64, size);
    QFETCH(QString, line);
    QFETCH(QString, stop);
    QFETCH(bool, accept);
    QFETCH(bool, running);
    QFETCH(double, progress);
    // A quarter of the size is done, which gives 0.25 for the receiving row: 1 MiB of 4.
    TransferPtr t = transfer(state, incoming, size, size / 4);
    // The list holds only this transfer, so the limit of two incoming files cannot be reached and
    // Accept is enabled wherever it is shown.
    const QVariantMap card = panel::transferCard(*t, {t}, false, false);
    QCOMPARE(card.value("line").toString(), line);
    QCOMPARE(card.value("stopLabel").toString(), stop);
    QCOMPARE(card.value("showAccept").toBool(), accept);
    QCOMPARE(card.value("acceptEnabled").toBool(), accept);
    QCOMPARE(card.value("running").toBool(), running);
    // The bar shows only while the bytes move.
    if (running)
        QCOMPARE(card.value("progress").toDouble(), progress);
    // The progress line has to be there exactly when the card is running, and empty in every other
    // state.
    QCOMPARE(card.value("progressLine").toString().isEmpty(), !running);
}

void TestSessionPanelRows::sidePanelPlace_data() {
    QTest::addColumn<bool>("phone");
    QTest::addColumn<QSizeF>("window");
    QTest::addColumn<qreal>("keyboard");
    QTest::addColumn<bool>("rtl");
    QTest::addColumn<QRectF>("place");
    // The desktop panel is 340 wide and as high as the window, on the right: x = 1280 - 340 = 940.
    // Right to left moves it to x = 0 and changes nothing else.
    QTest::newRow("desktop") << false << QSizeF(1280, 800) << 0.0 << false
                             << QRectF(940, 0, 340, 800);
    QTest::newRow("desktop right to left")
        << false << QSizeF(1280, 800) << 0.0 << true << QRectF(0, 0, 340, 800);
    // 384 is 0.6 of the 640 width, and x = 640 - 384 = 256.
    QTest::newRow("phone wide") << true << QSizeF(640, 360) << 0.0 << false
                                << QRectF(256, 0, 384, 360);
    // Here 0.6 of 900 would be 540, but the width stops at 420, so x = 480. The keyboard's 150
    // comes off the height: 400 - 150 = 250.
    QTest::newRow("phone wide, keyboard")
        << true << QSizeF(900, 400) << 150.0 << false << QRectF(480, 0, 420, 250);
    // Upright, the panel takes the whole width and lies at the bottom: 520 of 800 high, so it
    // starts at 280.
    QTest::newRow("phone upright")
        << true << QSizeF(390, 800) << 0.0 << false << QRectF(0, 280, 390, 520);
    // The keyboard takes 400 of 800: the panel keeps to the 400 above it.
    QTest::newRow("phone upright, keyboard")
        << true << QSizeF(390, 800) << 400.0 << false << QRectF(0, 0, 390, 400);
    // 800 - 900 is negative; the height stops at 0 and the top stays at 0, so the rectangle never
    // turns inside out.
    QTest::newRow("phone upright, keyboard higher than the window")
        << true << QSizeF(390, 800) << 900.0 << false << QRectF(0, 0, 390, 0);
}

void TestSessionPanelRows::sidePanelPlace() {
    QFETCH(bool, phone);
    QFETCH(QSizeF, window);
    QFETCH(qreal, keyboard);
    QFETCH(bool, rtl);
    QFETCH(QRectF, place);
    QCOMPARE(panel::sidePanelRect(phone, window, window, keyboard, rtl), place);
}

// Two files coming in: the third offer's Accept waits, on its card and on its offer, and says
// why.
void TestSessionPanelRows::acceptWaitsWhileTwoAreComing() {
    const TransferPtr a = transfer(transfer_state::kReceiving, true);
    const TransferPtr b = transfer(transfer_state::kReceiving, true);
    const TransferPtr c = transfer(transfer_state::kOffered, true);
    const TransferPtr sent = transfer(transfer_state::kSending, false);
    // The second list replaces one of the incoming files by one being sent. Accept is free again
    // there, which shows that only files coming in count towards the two. The offer itself is in
    // both lists and does not count.
    for (const QList<TransferPtr>& all :
         {QList<TransferPtr>{a, b, c}, QList<TransferPtr>{a, sent, c}}) {
        const bool twoComing = all.contains(b);
        const QVariantMap card = panel::transferCard(*c, all, false, false);
        QVERIFY(card.value("showAccept").toBool());
        QCOMPARE(card.value("acceptEnabled").toBool(), !twoComing);
        // The tip gives the reason for a disabled button, so it has to be empty whenever Accept
        // can be pressed.
        QCOMPARE(card.value("acceptTip").toString(),
                 twoComing ? QString("Wait for a transfer to finish") : QString());
        const QVariantMap offer = panel::offerCard(*c, all, QStringLiteral("Vera"), false);
        QCOMPARE(offer.value("acceptEnabled").toBool(), !twoComing);
        QCOMPARE(offer.value("title").toString(), isolated("Vera") + " wants to send you a file");
        QCOMPARE(offer.value("line").toString(), isolated("report.pdf") + " · 4 MB");
    }
    // Without a peer name the title falls back to a general word for the other side, isolated just
    // as a name would be.
    QCOMPARE(panel::offerCard(*c, {c}, QString(), true).value("title").toString(),
             "يريد " + isolated("الطرف الآخر") + " إرسال ملف إليك");
}

void TestSessionPanelRows::aRefusedAcceptIsTold_data() {
    // The first column is how many files are already being received, the second whether the person
    // picks a place, the third what the accept step returns, empty when there is nothing to tell.
    QTest::addColumn<int>("receiving");
    QTest::addColumn<bool>("chosen");
    QTest::addColumn<QString>("told");
    QTest::newRow("one coming: accepted") << 1 << true << QString();
    QTest::newRow("no place chosen") << 0 << false << QString();
    QTest::newRow("two coming: refused")
        << 2 << true
        << "The file was not accepted: two files are already coming. Accept it again when one "
           "has finished.";
}

// The session drops a file it will not take without a word: the accept step tells the person,
// and the offer stays open.
void TestSessionPanelRows::aRefusedAcceptIsTold() {
    QFETCH(int, receiving);
    QFETCH(bool, chosen);
    QFETCH(QString, told);
    QList<Json> sent;
    // The transfers run without a RemoteSession: these callbacks are all they get of one,
    // answering as a connected session would.
    SessionTransfers::Session s;
    s.clock = &clock_;
    s.send = [&sent](const Json& m) { sent.append(m); };
    s.ready = [] { return true; };
    s.reconnecting = [] { return false; };
    s.maxFileBytes = [] { return kFileLimitBytes; };
    s.notify = [] {};
    // Errors set here are thrown away, so the text compared below can come only from the value
    // acceptOffer returns.
    s.setError = [](const QString&) {};
    SessionTransfers transfers(std::move(s));
    // The bound is inclusive: one more file is offered than is accepted in the next loop. With
    // receiving = 2 there are three offers, and the third is the one under test.
    for (int i = 0; i <= receiving; ++i)
        transfers._fileOffered(Json{{"type", "file.offer"},
                                    {"id", toStd(fileId(i + 1))},
                                    {"name", "f.bin"},
                                    {"size", 1000}});
    for (int i = 0; i < receiving; ++i)
        QCoro::waitFor(
            transfers.acceptFile(transfers.transfers().at(i), std::make_shared<RecordingSink>()));
    // This offer was not accepted by the loop above; the check after it makes sure that the test
    // starts from an open offer.
    const TransferPtr last = transfers.transfers().last();
    QCOMPARE(last->state, transfer_state::kOffered);

    auto sink = std::make_shared<RecordingSink>();
    QStringList asked;
    // Kept in a named variable because the coroutine goes on using the lambda's captures while it
    // runs; the waitFor below finishes before the variable goes.
    panel::ChooseIncoming choose = [&](QString name,
                                       qint64 size) -> QCoro::Task<std::shared_ptr<IncomingFile>> {
        asked << QStringLiteral("%1 %2").arg(name).arg(size);
        // An empty pointer stands for a person who closed the dialog without choosing.
        co_return chosen ? sink : std::shared_ptr<IncomingFile>();
    };
    panel::AcceptIncoming accept = [&](TransferPtr t, std::shared_ptr<IncomingFile> into) {
        return transfers.acceptFile(std::move(t), std::move(into));
    };
    // The transfers are passed as a call and not as a copy, so acceptOffer sees their state at the
    // time it asks. No value in the result means there is nothing to tell.
    const std::optional<QString> said = QCoro::waitFor(panel::acceptOffer(
        last, choose, accept, [&] { return transfers.transfers(); }, false));
    // The place is asked for in every row, the refused one included, because the refusal comes
    // only once the sink is handed over.
    QCOMPARE(asked, QStringList{"f.bin 1000"});
    QCOMPARE(said.value_or(QString()), told);
    if (!told.isEmpty()) {
        QCOMPARE(last->state, transfer_state::kOffered);
        // The chosen place is given up once when the file is refused; otherwise it would stay
        // behind with no transfer to fill it.
        QCOMPARE(sink->discarded, 1);
    } else if (chosen) {
        QCOMPARE(last->state, transfer_state::kReceiving);
        QCOMPARE(sink->discarded, 0);
    } else {
        // No place chosen is no refusal: nothing is told, and the person can accept the offer
        // later.
        QCOMPARE(last->state, transfer_state::kOffered);
    }
}

// Enter hands the text to the session: a text the session refuses stays in the field, a sent
// one clears it.
void TestSessionPanelRows::theFieldClearsOnlyWhenTheMessageWentOut() {
    // Declared before the session, so it is still there to take what the session sends until the
    // session is gone.
    ScriptedBridge bridge;
    RemoteSession session(*api_, true, RemoteSession::Options{}, clock_);
    // The context is filled in by hand to put the session straight into the approved and connected
    // state, with no handshake. The verification left in place is what makes it refuse messages at
    // first.
    SessionContext& ctx = session.context();
    ctx.sessionId = QStringLiteral("pn1");
    ctx.verification = std::make_unique<SessionVerification>(true, ctx.sessionId);
    ctx.approved = true;
    ctx.connected = true;
    ctx.peerName = QStringLiteral("Vera");
    // The channel is bound already open, so the session can send at once and waits for no opening
    // event.
    session.channel()->bindData(
        std::make_shared<RTCDataChannelNative>(QStringLiteral("PC1"), QStringLiteral("kelvo"),
                                               QStringLiteral("DC1"), RTCDataChannelState::Open));
    QCoreApplication::processEvents();
    SessionViewState screen(clock_);
    screen.setSession(&session);
    SessionPanelState state;
    state.setScreen(&screen);
    state.setSession(&session);

    // The host has not compared the code yet: the session keeps the message back.
    state.setChatText(QStringLiteral("Hello"));
    // Both are true while the verification is pending, so the panel does not stop the message; the
    // refusal comes from the session, and the text has to survive it on both ways of sending.
    QVERIFY(state.ready());
    QVERIFY(state.canSend());
    state.submit();
    QCOMPARE(state.chatText(), QString("Hello"));
    QVERIFY(bridge.ofType("chat").isEmpty());
    state.sendMessage();
    QCOMPARE(state.chatText(), QString("Hello"));

    // Compared: Enter sends it and the field clears.
    ctx.verification.reset();
    state.submit();
    // The field clears at once, while the message reaches the bridge only in a later turn of the
    // loop, hence the wait on the next line.
    QCOMPARE(state.chatText(), QString());
    QVERIFY(eventually([&] { return bridge.ofType("chat").size() == 1; }));
    QCOMPARE(getString(bridge.ofType("chat").first(), "text").value_or(QString()),
             QString("Hello"));
    // The sent message is also listed in the sender's own chat, marked as mine.
    QCOMPARE(state.chat().size(), 1);
    QCOMPARE(state.chat().first().toMap().value("mine").toBool(), true);

    // Blank text: the button waits; Enter hands it over, nothing goes out, and the field clears
    // only if the session took it (it does not).
    state.setChatText(QStringLiteral("   "));
    QVERIFY(!state.canSend());
    state.sendMessage();
    QCOMPARE(state.chatText(), QString("   "));
    state.submit();
    // Still the one "Hello" from before: neither call sent the blank text.
    QCOMPARE(bridge.ofType("chat").size(), 1);

    // Longer than the field takes: cut at 2000.
    state.setChatText(QString(2500, QLatin1Char('x')));
    QCOMPARE(state.chatText().size(), 2000);

    // The text stays with the screen while the panel is closed and opened again.
    state.setChatText(QStringLiteral("later"));
    screen.setSidePanelOpen(true);
    screen.setSidePanelOpen(false);
    // A second panel state that is never given a text itself, so "later" can have reached it only
    // through the screen and session it shares with the first.
    SessionPanelState again;
    again.setScreen(&screen);
    again.setSession(&session);
    QCOMPARE(again.chatText(), QString("later"));
    // Disposed while the bridge, the screen and the panel states still exist; the turn of the loop
    // after it lets what was queued run before they go.
    session.dispose();
    QCoreApplication::processEvents();
}

// An incoming offer shows on the file tab, among the offers and on the badge; accepted into a
// place on disk from the panel, it is "receiving"; the third, with two coming, is refused with
// a notice and stays offered.
void TestSessionPanelRows::offersReachThePanelAndTheBadge() {
    ScriptedBridge bridge;
    RemoteSession session(*api_, false, RemoteSession::Options{}, clock_);
    SessionContext& ctx = session.context();
    ctx.sessionId = QStringLiteral("pn2");
    ctx.approved = true;
    ctx.connected = true;
    ctx.peerName = QStringLiteral("Basel");
    session.channel()->bindData(
        std::make_shared<RTCDataChannelNative>(QStringLiteral("PC1"), QStringLiteral("kelvo"),
                                               QStringLiteral("DC1"), RTCDataChannelState::Open));
    QCoreApplication::processEvents();
    SessionViewState screen(clock_);
    screen.setSession(&session);
    SessionPanelState state;
    state.setScreen(&screen);
    state.setSession(&session);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList asked;
    // The number in front comes from the count after the name is added, so the files are
    // 1-part1.bin, 2-part2.bin and 3-part3.bin. The check for leftovers below relies on that.
    setSaveDialog([&](QString name) -> QCoro::Task<std::optional<QString>> {
        asked << name;
        co_return dir.filePath(QStringLiteral("%1-%2").arg(asked.size()).arg(name));
    });

    // The offers come in as raw text on the channel, the way a peer's would, so parsing is part of
    // the test. The index in the name tells them apart in the list of dialogs.
    for (int i = 1; i <= 3; ++i)
        session.channel()->receiveMessage(
            QStringLiteral(R"({"type":"file.offer","id":"%1","name":"part%2.bin","size":%3})")
                .arg(fileId(i))
                .arg(i)
                .arg(kMiB));
    QVERIFY(eventually([&] { return state.cards().size() == 3; }));
    QCOMPARE(state.offers().size(), 3);
    // The badge adds the open offers and the unread messages: 3 + 0 here.
    QCOMPARE(state.badge(), 3);
    QCOMPARE(state.offers().first().toMap().value("title").toString(),
             isolated("Basel") + " wants to send you a file");

    state.accept(fileId(1));
    // Waited for before the second accept, so the dialogs come one after the other and their
    // numbers match the offers.
    QVERIFY(eventually([&] { return session.transfers().at(0)->state == "receiving"; }));
    state.accept(fileId(2));
    QVERIFY(eventually([&] { return session.transfers().at(1)->state == "receiving"; }));
    QCOMPARE(bridge.ofType("file.accept").size(), 2);
    // An accepted file leaves the offers but keeps its card, so the third is still at index 2 of
    // the cards.
    QCOMPARE(state.offers().size(), 1);
    QCOMPARE(state.badge(), 1);
    const QVariantMap third = state.cards().at(2).toMap();
    QVERIFY(!third.value("acceptEnabled").toBool());
    QCOMPARE(third.value("acceptTip").toString(), QString("Wait for a transfer to finish"));

    // Accepted all the same (a click that was on its way): told, and the offer stays.
    state.accept(fileId(3));
    QVERIFY(eventually([&] { return screen.notices()->shown(); }));
    QCOMPARE(screen.notices()->text(),
             QString("The file was not accepted: two files are already coming. Accept it again "
                     "when one has finished."));
    QCOMPARE(session.transfers().at(2)->state, QString("offered"));
    // Still two: the refused accept never reached the peer, though the third dialog was opened.
    QCOMPARE(bridge.ofType("file.accept").size(), 2);
    QCOMPARE(asked, (QStringList{"part1.bin", "part2.bin", "part3.bin"}));
    // The place chosen for the refused file is not left behind.
    QVERIFY(eventually([&] {
        // Only names starting with 3- are looked for, since the two files still being received may
        // have theirs in the same folder.
        return QDir(dir.path()).entryList({QStringLiteral("3-*")}, QDir::Files).isEmpty();
    }));

    // A message while the panel is shut adds to the badge; the panel opened, it is seen, and
    // so is one that comes while it is open.
    session.channel()->receiveMessage(QStringLiteral(R"({"type":"chat","text":"Ready?"})"));
    // One open offer and one unread message make 2; seeing the message takes the badge back to 1.
    QVERIFY(eventually([&] { return state.badge() == 2; }));
    QCOMPARE(session.unreadChat(), 1);
    state.togglePanel();
    QVERIFY(screen.sidePanelOpen());
    QCOMPARE(session.unreadChat(), 0);
    QCOMPARE(state.badge(), 1);
    session.channel()->receiveMessage(QStringLiteral(R"({"type":"chat","text":"Now?"})"));
    // The wait is on the chat and not on the unread count, which stays at 0 and would not show
    // whether the message had arrived.
    QVERIFY(eventually([&] { return state.chat().size() == 2; }));
    QCOMPARE(session.unreadChat(), 0);
    state.togglePanel();
    QVERIFY(!screen.sidePanelOpen());

    // Decline from the card.
    state.stop(fileId(3));
    QVERIFY(eventually([&] { return state.offers().isEmpty(); }));
    QCOMPARE(state.cards().at(2).toMap().value("line").toString(), QString("1 MB · cancelled"));
    session.dispose();
    QCoreApplication::processEvents();
}

// Runs with a QCoreApplication and no windows: the panel is tested through its state and values,
// which need only an event loop.
QTEST_GUILESS_MAIN(TestSessionPanelRows)
#include "tst_session_panel_rows.moc"
