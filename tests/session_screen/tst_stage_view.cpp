// The viewer stage's state without a window: the band's words and the control element as values,
// the fill choice and view memory per display and orientation, and the stage state over a real
// viewer session whose media bridge end is scripted (every message it writes is seen).
#include <QtTest>
#include <memory>
#include <stdexcept>

#include "app/core/api/api.h"
#include "app/core/labels/error_text.h"
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/session/remote_session.h"
#include "app/session/session_channel.h"
#include "app/session/session_control.h"
#include "app/session/session_displays.h"
#include "app/session/session_input.h"
#include "app/session_screen/session_view_state.h"
#include "app/session_screen/stage_input.h"
#include "app/session_screen/stage_view.h"
#include "tests/session/scripted_bridge.h"
#include "tests/session_screen/viewer_session.h"
#include "tests/support/await.h"
#include "toolkit/fake_clock.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

// The data tables pass these two types through addColumn() and QFETCH, which carry values by
// metatype, so both declarations must stand at global scope before the first table that uses them.
Q_DECLARE_METATYPE(std::optional<bool>)
Q_DECLARE_METATYPE(kelvo::app::ControlElementInputs)

namespace {

// The data rows hold the quality as text. The empty string gives nullopt, the case where no
// quality is known. So does a name that is not listed here, so a misspelt row would test the
// unknown case instead of failing at this step.
std::optional<ConnectionQuality> qualityNamed(const QString& name) {
    if (name == QLatin1String("good"))
        return ConnectionQuality::good;
    if (name == QLatin1String("fair"))
        return ConnectionQuality::fair;
    if (name == QLatin1String("poor"))
        return ConnectionQuality::poor;
    return std::nullopt;
}

}  // namespace

// One fixture serves both kinds of test: those on plain values, which build their own
// StageViewMemory or call a free function, and those on a live stage. Qt Test runs init() and
// cleanup() around each test, and around each row of a table too, so session, screen, input and
// stage are new every time, while the Api is built once in initTestCase().
class TestStageView : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    // Qt Test pairs a slot with its table by name: X_data() runs first, then X() once per row.
    // Renaming one without the other leaves QFETCH with no column to read.
    void connectionWords_data();
    void connectionWords();
    void connectionTooltips_data();
    void connectionTooltips();
    void connectionDot_data();
    void connectionDot();
    void controlElement_data();
    void controlElement();

    void fillDefaults_data();
    void fillDefaults();
    void displayKeepsItsOwnFill();
    void viewPerDisplayIsRestored();
    void nothingKeptWithoutADisplay();
    void forgettingStartsEveryDisplayAfresh();

    void bandAndScreenTop_data();
    void bandAndScreenTop();
    void defaultsAreReadOnce();
    void setFillPausesResetsAndStores();
    void failingSetterShowsANoticeAndTheChoiceStays();
    void turningTheWindowKeepsEachOrientationsView();
    void followsTheScreensMemorySignals();
    void followsTheScreensInputSignals();
    void requestControlAsksTheHost();
    void bandValuesFollowTheSession();

private:
    // Helpers stand outside the slots section because Qt Test runs every private slot without
    // arguments as a test, apart from its own special names and the _data slots.
    void makeSession();
    void selectDisplay(int selected, int count = 2);
    QStringList sent();

    // Declared first, so destroyed last: the Api, the session, the screen and the stage are all
    // built with this clock.
    FakeClock clock_;
    std::unique_ptr<Api> api_;
    std::unique_ptr<ScriptedBridge> bridge_;
    std::unique_ptr<RemoteSession> session_;
    std::unique_ptr<SessionViewState> screen_;
    std::unique_ptr<StageInput> input_;
    std::unique_ptr<StageViewState> stage_;
    // The (landscape, fill) pairs passed to the setSessionFit callback, in call order. Only tests
    // that install a recording callback fill it; init() empties it.
    QList<QPair<bool, bool>> stored_;
};

void TestStageView::initTestCase() {
    qRegisterMetaType<std::optional<bool>>();
    api_ = std::make_unique<Api>(clock_, QStringLiteral("http://127.0.0.1:9"));
}

// Built from the inside out, since each layer is handed a raw pointer to the one before: bridge,
// session, screen and input, then the stage that joins them. The bridge has to exist before the
// session connects, because the messages that the tests check are read from it.
void TestStageView::init() {
    bridge_ = std::make_unique<ScriptedBridge>();
    makeSession();
    stored_.clear();
    screen_ = std::make_unique<SessionViewState>(clock_);
    screen_->setSession(session_.get());
    input_ = std::make_unique<StageInput>();
    // 930 is the 1000 of the area height set below less the 70 of the band at that height, so the
    // input covers the screen under the band. The area is wider than high, so every test starts in
    // landscape.
    input_->setSize(QSizeF(1600, 930));
    input_->setSession(session_.get());
    stage_ = std::make_unique<StageViewState>(clock_);
    stage_->setScreen(screen_.get());
    stage_->setInput(input_.get());
    stage_->setAreaSize(QSizeF(1600, 1000));
    // Drops what connecting and wiring wrote, so that a test's first sent() reports its own
    // messages.
    bridge_->sent.clear();
}

// The reverse of init(): the stage goes before the input and screen it points to, and those go
// before the session. The session is disposed while the bridge is still there.
void TestStageView::cleanup() {
    stage_.reset();
    input_.reset();
    screen_.reset();
    if (session_)
        session_->dispose();
    session_.reset();
    bridge_.reset();
}

// The session arrives already connected, with the host's input capabilities given to it. A failed
// QVERIFY in a helper returns from the helper only; the caller's next lines still run.
void TestStageView::makeSession() {
    session_ = connectedViewerSession(
        *api_, clock_, false,
        Json{{"type", "input.capabilities"}, {"platform", "windows"}, {"text", true}});
    QVERIFY(session_->ready());
}

// Plays the host: the JSON is put into the session's channel as if it had been received, then the
// events are drained so that the session has handled it before the check. The default count of 2
// covers displays 0 and 1, the two that the tests switch between.
void TestStageView::selectDisplay(int selected, int count) {
    session_->channel()->receiveMessage(toQString(
        dumpJson(Json{{"type", "display.access"}, {"count", count}, {"selected", selected}})));
    drainEvents();
    QCOMPARE(session_->displays()->selectedDisplay(), std::optional<int>(selected));
}

// Takes the messages written since the last call, as short strings: "key K down" or "key K up" for
// type "input", and the bare type for those starting with "input." or "control". Anything else is
// dropped, so an empty list means no input or control message, not silence on the bridge. The list
// is emptied on the way out, and some tests call this just for that.
QStringList TestStageView::sent() {
    drainEvents();
    QStringList out;
    for (const Json& m : bridge_->sent) {
        // A message without a type becomes the empty string, matches no branch and is skipped.
        const QString type = getString(m, "type").value_or(QString());
        if (type == QLatin1String("input"))
            out.append(QStringLiteral("key %1 %2")
                           .arg(getString(m, "key").value_or(QString()),
                                getBool(m, "down") == true ? "down" : "up"));
        else if (type.startsWith(QLatin1String("input.")) ||
                 type.startsWith(QLatin1String("control")))
            out.append(type);
    }
    bridge_->sent.clear();
    return out;
}

// --- the band's words and the control element ---

void TestStageView::connectionWords_data() {
    QTest::addColumn<QString>("quality");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("word");
    QTest::newRow("unknown counts as good") << "" << false << "Good";
    QTest::newRow("good") << "good" << false << "Good";
    QTest::newRow("fair") << "fair" << false << "Fair";
    QTest::newRow("poor") << "poor" << false << "Poor";
    QTest::newRow("ar unknown") << "" << true << QString::fromUtf8("جيد");
    QTest::newRow("ar fair") << "fair" << true << QString::fromUtf8("متوسط");
    QTest::newRow("ar poor") << "poor" << true << QString::fromUtf8("ضعيف");
}

void TestStageView::connectionWords() {
    QFETCH(QString, quality);
    QFETCH(bool, arabic);
    QFETCH(QString, word);
    QCOMPARE(connectionWord(qualityNamed(quality), arabic), word);
}

void TestStageView::connectionTooltips_data() {
    QTest::addColumn<QString>("quality");
    QTest::addColumn<double>("roundTrip");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("tooltip");
    // A round trip below 0 stands for none measured.
    QTest::newRow("no round trip") << "" << -1.0 << false << "Connection: Good";
    QTest::newRow("rounded up") << "fair" << 41.6 << false
                                << QString::fromUtf8("Connection: Fair · 42 ms");
    QTest::newRow("rounded down") << "poor" << 41.4 << false
                                  << QString::fromUtf8("Connection: Poor · 41 ms");
    QTest::newRow("ar no round trip")
        << "poor" << -1.0 << true << QString::fromUtf8("الاتصال: ضعيف");
    // Arabic keeps the number's digits in a left-to-right island.
    QTest::newRow("ar with round trip")
        << "good" << 120.2 << true
        << QString::fromUtf8("الاتصال: جيد · \u2066120\u2069 مللي ثانية");
}

void TestStageView::connectionTooltips() {
    QFETCH(QString, quality);
    QFETCH(double, roundTrip);
    QFETCH(bool, arabic);
    QFETCH(QString, tooltip);
    const std::optional<double> rtt =
        roundTrip < 0 ? std::nullopt : std::optional<double>(roundTrip);
    QCOMPARE(connectionTooltip(qualityNamed(quality), rtt, arabic), tooltip);
}

void TestStageView::connectionDot_data() {
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("quality");
    QTest::addColumn<QString>("colour");
    // This colour is also the one for a fair connection. A good rating would give #4fd69c, so the
    // row shows that being connected is decided before the quality is looked at.
    QTest::newRow("not connected, even when rated good") << false << "good"
                                                         << "#ffc857";
    QTest::newRow("connected, unknown") << true << ""
                                        << "#4fd69c";
    QTest::newRow("connected, good") << true << "good"
                                     << "#4fd69c";
    QTest::newRow("connected, fair") << true << "fair"
                                     << "#ffc857";
    QTest::newRow("connected, poor") << true << "poor"
                                     << "#ff8a65";
}

void TestStageView::connectionDot() {
    QFETCH(bool, connected);
    QFETCH(QString, quality);
    QFETCH(QString, colour);
    QCOMPARE(connectionDotColour(connected, qualityNamed(quality)).name(), colour);
}

// Each case copies an earlier one and changes as little as it can, so a failing row points at the
// field that matters. Together the rows fix the order: view-only first, then control, then the
// request form. An empty background stands for an invalid colour, meaning that the element sets
// none.
void TestStageView::controlElement_data() {
    QTest::addColumn<ControlElementInputs>("in");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("background");
    QTest::addColumn<bool>("hasSince");

    // A fixed moment, so the value that comes back can be compared exactly.
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
    ControlElementInputs ready;
    ready.ready = true;
    ready.connectedAt = start;

    ControlElementInputs viewOnly = ready;
    viewOnly.peerViewOnly = true;
    viewOnly.control = true;  // view-only wins over control
    QTest::newRow("view only, with its start time") << viewOnly << false << "viewOnly"
                                                    << "View only" << false << "#2effffff" << true;
    // The copy still holds connectedAt, so the missing start time comes from terminal and not from
    // a lack of a value.
    ControlElementInputs viewOnlyEnded = viewOnly;
    viewOnlyEnded.terminal = true;
    QTest::newRow("view only after the end: no start time")
        << viewOnlyEnded << false << "viewOnly"
        << "View only" << false << "#2effffff" << false;

    ControlElementInputs live = ready;
    live.control = true;
    live.canSendInput = true;
    QTest::newRow("control, input allowed") << live << false << "control"
                                            << "You have control" << false << "#0a7a4b" << false;
    // Control is still held here; canSendInput alone changes the words and the background.
    ControlElementInputs paused = live;
    paused.canSendInput = false;
    QTest::newRow("control, input held back") << paused << false << "control"
                                              << "Control paused" << false << "#0e1a2b" << false;
    QTest::newRow("ar control") << live << true << "control" << QString::fromUtf8("لديك التحكم")
                                << false << "#0a7a4b" << false;

    QTest::newRow("request while ready") << ready << false << "request"
                                         << "Request control" << true << "" << false;
    ControlElementInputs pending = ready;
    pending.controlRequestPending = true;
    QTest::newRow("request pending")
        << pending << false << "request" << QString::fromUtf8("Waiting for approval…") << false
        << "#2effffff" << false;
    ControlElementInputs notReady = ready;
    notReady.ready = false;
    QTest::newRow("not ready") << notReady << false << "request"
                               << "Request control" << false << "#2effffff" << false;
    // The ready case leaves desktopAvailable untouched and its request is enabled, so it takes a
    // false here to block the request. The row after this one sets true and is enabled again.
    ControlElementInputs noDesktop = ready;
    noDesktop.desktopAvailable = false;
    QTest::newRow("desktop unavailable") << noDesktop << false << "request"
                                         << "Request control" << false << "#2effffff" << false;
    ControlElementInputs desktop = ready;
    desktop.desktopAvailable = true;
    QTest::newRow("desktop available") << desktop << false << "request"
                                       << "Request control" << true << "" << false;
    QTest::newRow("ar request") << ready << true << "request" << QString::fromUtf8("طلب التحكم")
                                << true << "" << false;
    QTest::newRow("ar pending") << pending << true << "request"
                                << QString::fromUtf8("بانتظار الموافقة…") << false << "#2effffff"
                                << false;
}

void TestStageView::controlElement() {
    QFETCH(ControlElementInputs, in);
    QFETCH(bool, arabic);
    QFETCH(QString, form);
    QFETCH(QString, text);
    QFETCH(bool, enabled);
    QFETCH(QString, background);
    QFETCH(bool, hasSince);
    const ControlElement e = controlButton(in, arabic);
    QCOMPARE(controlFormName(e.form), form);
    QCOMPARE(e.text, text);
    QCOMPARE(e.enabled, enabled);
    // HexArgb writes the alpha first, as #aarrggbb. Rows with seven characters mean an opaque
    // colour and get ff put in front, so #0a7a4b is compared as #ff0a7a4b, while #2effffff already
    // has its alpha and is used as it stands. An invalid colour is turned into the empty string to
    // match the rows without a background.
    QCOMPARE(e.background.isValid() ? e.background.name(QColor::HexArgb) : QString(),
             background.size() == 7 ? QStringLiteral("#ff") + background.mid(1) : background);
    QCOMPARE(e.since.has_value(), hasSince);
    if (hasSince)
        QCOMPARE(*e.since, *in.connectedAt);
}

// --- the memory as a value ---

void TestStageView::fillDefaults_data() {
    QTest::addColumn<std::optional<bool>>("portrait");
    QTest::addColumn<std::optional<bool>>("landscape");
    QTest::addColumn<bool>("inLandscape");
    QTest::addColumn<bool>("phone");
    QTest::addColumn<bool>("fill");
    // An empty optional means that nothing was stored, which is different from a stored false: on
    // a phone in landscape the first gives fill and the second gives fit.
    const std::optional<bool> none, yes = true, no = false;
    QTest::newRow("landscape, nothing stored, desktop: fit")
        << none << none << true << false << false;
    QTest::newRow("landscape, nothing stored, phone: fill") << none << none << true << true << true;
    QTest::newRow("landscape stored fit on a phone") << none << no << true << true << false;
    QTest::newRow("landscape stored fill on the desktop") << none << yes << true << false << true;
    // A phone with fill stored for landscape still fits in portrait: neither the phone rule nor
    // the other orientation's choice carries over.
    QTest::newRow("portrait, nothing stored: fit") << none << yes << false << true << false;
    QTest::newRow("portrait stored fill") << yes << no << false << false << true;
}

void TestStageView::fillDefaults() {
    QFETCH(std::optional<bool>, portrait);
    QFETCH(std::optional<bool>, landscape);
    QFETCH(bool, inLandscape);
    QFETCH(bool, phone);
    QFETCH(bool, fill);
    // A new memory has no entry for any display, so asking for display 0 and asking with no
    // display must both come down to the orientation's default.
    StageViewMemory m;
    m.setDefaults(portrait, landscape);
    QCOMPARE(m.fill(0, inLandscape, phone), fill);
    QCOMPARE(m.fill(std::nullopt, inLandscape, phone), fill);
}

// A choice is written twice, for the display and for the orientation. A display with its own entry
// reads that; one without reads the orientation's latest choice.
void TestStageView::displayKeepsItsOwnFill() {
    StageViewMemory m;
    m.setDefaults(std::nullopt, false);
    m.chooseFill(0, true, true);
    // Display 1 has no entry of its own: the landscape choice now fills it too.
    QVERIFY(m.fill(1, true, false));
    // Reading the fill for display 1 just above must not create an entry for it; if it did, the
    // display would be pinned merely by being looked at.
    QVERIFY(!m.holdsFill(1, true));
    // Leaving display 0 and changing the landscape choice on display 1 leaves display 0 filled.
    m.chooseFill(1, true, false);
    QVERIFY(m.fill(0, true, false));
    QVERIFY(!m.fill(1, true, false));
    QCOMPARE(m.fillLandscape(), std::optional<bool>(false));
    // Portrait is a choice of its own.
    QVERIFY(!m.fill(0, false, false));
}

// Views are kept by display and orientation together: what is stored for display 0 in landscape
// shows up neither for display 1 nor for display 0 in portrait, which both give the starting view.
void TestStageView::viewPerDisplayIsRestored() {
    StageViewMemory m;
    const StageView zoomed{2, QPointF(0.3, 0.7), QPointF(0.2, 0.25)};
    m.remember(0, true, zoomed, false);
    QCOMPARE(m.restore(1, true), StageView{});
    QCOMPARE(m.restore(0, true), zoomed);
    QCOMPARE(m.restore(0, false), StageView{});
    // Remembering a display without a choice of its own pins the orientation's current choice.
    QVERIFY(m.holdsFill(0, true));
    // Display 0 was pinned at fit when its view was remembered. This makes fill the landscape
    // choice, which a display without an entry would now follow; display 0 must still answer fit.
    m.chooseFill(1, true, true);
    QVERIFY(!m.fill(0, true, false));
}

void TestStageView::nothingKeptWithoutADisplay() {
    StageViewMemory m;
    // A view needs both a display and an orientation to be stored. Each of these calls lacks one,
    // and the odd zoom and pan values would show if either got through.
    m.remember(std::nullopt, true, StageView{3, QPointF(0.1, 0.1), QPointF(0.9, 0.9)}, false);
    m.remember(0, std::nullopt, StageView{3, QPointF(0.1, 0.1), QPointF(0.9, 0.9)}, false);
    QCOMPARE(m.restore(std::nullopt, true), StageView{});
    QCOMPARE(m.restore(0, false), StageView{});
    // Display -1 is asked for as well, so that a missing display cannot end up stored under a
    // negative number.
    QVERIFY(!m.holdsView(-1, true) && !m.holdsView(0, false) && !m.holdsView(0, true));
    // A choice without a display is the orientation's only.
    m.chooseFill(std::nullopt, true, true);
    QVERIFY(!m.holdsFill(-1, true));
    QCOMPARE(m.fillLandscape(), std::optional<bool>(true));
}

void TestStageView::forgettingStartsEveryDisplayAfresh() {
    StageViewMemory m;
    m.setDefaults(std::nullopt, false);
    // Display 0 is filled, then display 1 is set to fit, which leaves the landscape choice at fit.
    // After forget() display 0 must therefore answer false; true would mean that its own entry had
    // survived.
    m.chooseFill(0, true, true);
    m.chooseFill(1, true, false);
    m.remember(0, true, StageView{2, QPointF(0.4, 0.4), QPointF(0.5, 0.5)}, false);
    m.forget();
    QVERIFY(!m.holdsFill(0, true) && !m.holdsFill(1, true) && !m.holdsView(0, true));
    QCOMPARE(m.restore(0, true), StageView{});
    // The orientation's choice is not per display: it stays.
    QVERIFY(!m.fill(0, true, false));
    QCOMPARE(m.fillLandscape(), std::optional<bool>(false));
}

// --- the stage's state over a session ---

void TestStageView::bandAndScreenTop_data() {
    QTest::addColumn<QSizeF>("area");
    QTest::addColumn<bool>("phone");
    QTest::addColumn<double>("band");
    QTest::addColumn<double>("top");
    QTest::newRow("1000 high: 70") << QSizeF(1600, 1000) << false << 70.0 << 70.0;
    QTest::newRow("100 high: a third at most") << QSizeF(1600, 100) << false << 32.0 << 32.0;
    QTest::newRow("phone: the screen starts at the top")
        << QSizeF(600, 1000) << true << 70.0 << 0.0;
}

// The area is set after the phone flag, and both results are read from the stage. On a phone the
// band keeps its height and only the top of the screen moves to 0.
void TestStageView::bandAndScreenTop() {
    QFETCH(QSizeF, area);
    QFETCH(bool, phone);
    QFETCH(double, band);
    QFETCH(double, top);
    stage_->setPhone(phone);
    stage_->setAreaSize(area);
    QCOMPARE(stage_->bandHeight(), band);
    QCOMPARE(stage_->screenTop(), top);
}

void TestStageView::defaultsAreReadOnce() {
    // Before the shell gave its inputs nothing is latched.
    QVERIFY(!stage_->fill());
    SessionViewState::Inputs in;
    in.fillLandscape = true;
    in.fillPortrait = true;
    // Records instead of saving. The closure points at the fixture, which outlives the screen that
    // holds it.
    in.setSessionFit = [this](bool landscape, bool fill) { stored_.append({landscape, fill}); };
    screen_->setInputs(in);
    QVERIFY(stage_->fill());
    QVERIFY(input_->fill());
    // 800 by 1000 is portrait, so this reads the other of the two defaults.
    stage_->setAreaSize(QSizeF(800, 1000));
    QVERIFY(stage_->fill());
    // Later inputs of the view do not reach the screen's copies.
    in.fillLandscape = false;
    in.fillPortrait = false;
    screen_->setInputs(in);
    QVERIFY(stage_->fill());
    stage_->setAreaSize(QSizeF(1600, 1000));
    QVERIFY(stage_->fill());
    // Taking over the defaults and turning the window are not choices by the user, so nothing may
    // be sent back to be stored.
    QVERIFY(stored_.isEmpty());
}

// Choosing a fill does several things in one call: held input is released, zoom, pan and stage
// panning go back to their start, the choice is kept for the display and it is handed to the
// setter. The values set first differ from the starting ones, so that a skipped reset shows.
void TestStageView::setFillPausesResetsAndStores() {
    SessionViewState::Inputs in;
    in.fillLandscape = false;
    in.setSessionFit = [this](bool landscape, bool fill) { stored_.append({landscape, fill}); };
    screen_->setInputs(in);
    selectDisplay(1);
    input_->setZoom(2.5);
    input_->setPanCenter(QPointF(0.2, 0.8));
    // Stage panning is switched on so that setFill() has something to switch off.
    stage_->toggleStagePan();
    QVERIFY(input_->stagePan());
    QCOMPARE(stage_->zoom(), 2.5);
    // Called only to empty the list, so the next check sees nothing but the messages of setFill().
    sent();

    stage_->setFill(true);
    // Paused: the host is told to forget what is held.
    QCOMPARE(sent(), QStringList{"input.release"});
    QVERIFY(stage_->fill());
    QVERIFY(input_->fill());
    QCOMPARE(input_->zoom(), 1.0);
    QCOMPARE(input_->panCenter(), QPointF(0.5, 0.5));
    QVERIFY(!stage_->stagePan() && !input_->stagePan());
    QVERIFY(stage_->memory().holdsFill(1, true));
    // Waits, since the setter need not have run by the time setFill() returns.
    QTRY_COMPARE(stored_.size(), 1);
    QCOMPARE(stored_.first(), qMakePair(true, true));
    QVERIFY(!screen_->notices()->shown());

    // In portrait the choice is stored for portrait.
    stage_->setAreaSize(QSizeF(800, 1000));
    // Filling landscape left portrait alone: no fill was given for it, so it still fits.
    QVERIFY(!stage_->fill());
    stage_->setFill(true);
    QTRY_COMPARE(stored_.size(), 2);
    // The first value of the pair is the landscape flag, so false here shows that the portrait
    // setting was written.
    QCOMPARE(stored_.last(), qMakePair(false, true));
}

void TestStageView::failingSetterShowsANoticeAndTheChoiceStays() {
    SessionViewState::Inputs in;
    // An error thrown by the setter must reach the user as a notice and not leave setFill() as an
    // exception.
    in.setSessionFit = [](bool, bool) {
        throw std::runtime_error("The settings could not be saved.");
    };
    screen_->setInputs(in);
    stage_->setFill(true);
    QTRY_VERIFY(screen_->notices()->shown());
    // Compared through errorText() because the notice shows the message as that function words it.
    QCOMPARE(screen_->notices()->text(),
             errorText(QStringLiteral("The settings could not be saved."), false));
    // The choice holds for this session even though it could not be stored; stage and input must
    // still agree on it.
    QVERIFY(stage_->fill());
    QVERIFY(input_->fill());
}

void TestStageView::turningTheWindowKeepsEachOrientationsView() {
    // A display has to be selected, since the memory keeps no view without one.
    selectDisplay(0);
    input_->setZoom(2);
    input_->setPanCenter(QPointF(0.25, 0.3));
    QCOMPARE(stage_->zoom(), 2.0);
    // Portrait the first time: the starting view.
    stage_->setAreaSize(QSizeF(800, 1000));
    QCOMPARE(stage_->zoom(), 1.0);
    QCOMPARE(input_->zoom(), 1.0);
    QCOMPARE(stage_->panCenter(), QPointF(0.5, 0.5));
    // A zoom of 3 for portrait against 2 for landscape, so that mixing up the two views would show
    // in the checks below.
    input_->setZoom(3);
    // Back to landscape: its view again; then portrait's.
    stage_->setAreaSize(QSizeF(1600, 1000));
    QCOMPARE(input_->zoom(), 2.0);
    QCOMPARE(input_->panCenter(), QPointF(0.25, 0.3));
    stage_->setAreaSize(QSizeF(800, 1000));
    QCOMPARE(input_->zoom(), 3.0);
}

// The test sends the screen's signals itself, in the order of a real switch. The old display's
// view is remembered while the input still shows it; after the switch the new display's view is
// restored. With the order reversed, display 0 would be given display 1's zoom.
void TestStageView::followsTheScreensMemorySignals() {
    selectDisplay(0);
    input_->setZoom(2);
    input_->setPanCenter(QPointF(0.3, 0.6));
    // The host switched to display 1: the watch remembers 0 and restores 1.
    emit screen_->rememberView(0);
    selectDisplay(1);
    emit screen_->restoreView(1);
    QCOMPARE(input_->zoom(), 1.0);
    QCOMPARE(input_->panCenter(), QPointF(0.5, 0.5));
    // Display 1 gets a zoom of 4 and keeps it through rememberView(1). After forgetViews()
    // restoring it must give 1.0; 4 would mean that the view had not been forgotten.
    input_->setZoom(4);
    emit screen_->rememberView(1);
    selectDisplay(0);
    emit screen_->restoreView(0);
    QCOMPARE(input_->zoom(), 2.0);
    QCOMPARE(input_->panCenter(), QPointF(0.3, 0.6));
    // A display below 0 is none: nothing is kept for it.
    emit screen_->rememberView(-1);
    QVERIFY(!stage_->memory().holdsView(-1, true));

    emit screen_->forgetViews();
    QVERIFY(!stage_->memory().holdsView(0, true) && !stage_->memory().holdsView(1, true));
    emit screen_->restoreView(1);
    QCOMPARE(input_->zoom(), 1.0);
}

// No key was pressed before, so the release goes out to the host even with nothing held. Clearing
// the state sends the host no input or control message.
void TestStageView::followsTheScreensInputSignals() {
    emit screen_->releaseInputRequested();
    QCOMPARE(sent(), QStringList{"input.release"});
    emit screen_->clearInputStateRequested();
    QCOMPARE(sent(), QStringList{});
}

// A new session has no control yet, so the element starts as an enabled request. The press puts it
// into the pending state at once, without waiting for an answer from the host.
void TestStageView::requestControlAsksTheHost() {
    QCOMPARE(stage_->controlForm(), QString("request"));
    QVERIFY(stage_->controlEnabled());
    stage_->requestControl();
    QCOMPARE(sent(), QStringList{"control.request"});
    QCOMPARE(stage_->controlText(), QString::fromUtf8("Waiting for approval…"));
    QVERIFY(!stage_->controlEnabled());
    // Pending: a second press sends nothing.
    stage_->requestControl();
    QCOMPARE(sent(), QStringList{});
}

void TestStageView::bandValuesFollowTheSession() {
    QCOMPARE(stage_->peerLabel(), QString("Remote device"));
    // A name of spaces alone counts as no name. The context is changed without a notify(), so
    // these checks also show that the label is worked out when it is read.
    session_->context().peerName = QStringLiteral("  ");
    QCOMPARE(stage_->peerLabel(), QString("Remote device"));
    session_->context().peerName = QStringLiteral("Nadia's laptop");
    QCOMPARE(stage_->peerLabel(), QString("Nadia's laptop"));
    QCOMPARE(stage_->connectionWordNow(), QString("Good"));
    QCOMPARE(stage_->connectionDot().name(), QString("#4fd69c"));
    screen_->setArabic(true);
    // The name has to go first: a peer's own name is shown as it is, and only the fallback label
    // is translated.
    session_->context().peerName.clear();
    QCOMPARE(stage_->peerLabel(), QString::fromUtf8("الجهاز البعيد"));
    QCOMPARE(stage_->endLabel(), QString::fromUtf8("إنهاء الجلسة"));
    QCOMPARE(stage_->connectionWordNow(), QString::fromUtf8("جيد"));
    // Control given by the host: the element turns into the pill.
    session_->controlPart()->takeReady(true);
    session_->notify();
    drainEvents();
    QCOMPARE(stage_->controlForm(), QString("control"));
    QCOMPARE(stage_->controlText(), QString::fromUtf8("لديك التحكم"));
    QVERIFY(!stage_->controlEnabled());
    QVERIFY(stage_->desktopShown());
}

// The test class is declared in this source file, so its generated moc code has to be included
// below for Q_OBJECT to link.
QTEST_MAIN(TestStageView)
#include "tst_stage_view.moc"
