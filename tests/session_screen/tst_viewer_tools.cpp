// The viewer's tools without a window: the catalogue decided as values from the facts, the
// desktop toolbar's timing on a FakeClock, its placement and menu style, the back action's order,
// and the tools bound to a real viewer session whose media bridge end is scripted (every
// message it writes is seen).
#include <QtTest>
#include <memory>

#include "app/core/api/api.h"
#include "app/core/widgets/kit_rules.h"
#include "app/core/widgets/notice_host.h"
#include "app/media_bridge/media_stream_native.h"
#include "app/media_bridge/rtc_video_renderer.h"
#include "app/session/remote_session.h"
#include "app/session/session_channel.h"
#include "app/session/session_control.h"
#include "app/session/session_displays.h"
#include "app/session_screen/session_view_state.h"
#include "app/session_screen/stage_input.h"
#include "app/session_screen/stage_view.h"
#include "app/session_screen/viewer_toolbar.h"
#include "app/session_screen/viewer_tools.h"
#include "app/session_screen/viewer_tools_state.h"
#include "tests/session/scripted_bridge.h"
#include "tests/session_screen/viewer_session.h"
#include "tests/support/await.h"
#include "toolkit/fake_clock.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

// Lets ToolFacts travel in a QVariant, which is how Qt Test stores the cells of a data table:
// catalogue_data() adds a column of this type and catalogue() fetches it. The macro has to stand
// at global scope with the full type name, so it comes before the unnamed namespace below.
Q_DECLARE_METATYPE(kelvo::app::ToolFacts)

namespace {

// A desktop viewer in control of a Windows host, nothing else going on.
ToolFacts desktop() {
    // The starting point of the value tests: they copy it and change the facts they are about, so
    // an expected list differs from the first catalogue row by those facts alone. Fields not set
    // here keep the defaults of ToolFacts. The requested quality is one of them, and it reads as
    // "Automatic" in the lists, with effectiveQuality giving the "Balanced" after the dot.
    ToolFacts f;
    f.ready = true;
    f.canSendInput = true;
    f.control = true;
    f.peerPlatform = QStringLiteral("windows");
    f.effectiveQuality = QStringLiteral("Balanced");
    return f;
}

// One tool as "label" with "(off)" when disabled, "*" when selected and "#n" for a badge.
QString describe(const ToolRow& r) {
    // The suffixes are added in a fixed order, off, then selected, then badge, and the expected
    // strings depend on it: an open panel with three unread items reads "Chat & files * #3". A
    // badge of 0 adds nothing.
    QString s = r.label;
    if (!r.enabled)
        s += QStringLiteral(" (off)");
    if (r.selected)
        s += QStringLiteral(" *");
    if (r.badge > 0)
        s += QStringLiteral(" #%1").arg(r.badge);
    return s;
}

// Keeps the order of the rows, so comparing two such lists checks the order of the tools as well
// as their labels and states.
QStringList describe(const QList<ToolRow>& rows) {
    QStringList out;
    for (const ToolRow& r : rows)
        out << describe(r);
    return out;
}

// The bare labels, for tests that ask whether a tool is there at all, whatever its state.
QStringList labels(const QList<ToolRow>& rows) {
    QStringList out;
    for (const ToolRow& r : rows)
        out << r.label;
    return out;
}

// The end of the catalogue while the sound is on and the window is not full screen. Muting or full
// screen changes the first two labels, so the row that has both spells out its own ending.
const QStringList kTail{QStringLiteral("Mute sound"), QStringLiteral("Full screen"),
                        QStringLiteral("Connection details"), QStringLiteral("Report a problem")};

}  // namespace

// Three kinds of test share this fixture. The value tests call the free functions on a ToolFacts;
// the toolbar tests build their own ViewerToolbar on clock_; the bound tests start a tool by its
// name with tools_->run() and then look at the screen, the stage, the session or the messages in
// bridge_->sent. Time moves when a test advances clock_, and coroutines and queued work finish in
// drainEvents(), so a bound test drains before it checks their results.
class TestViewerTools : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    // The catalogue as values.
    void catalogue_data();
    void catalogue();
    void chatBadgeCountsUnreadAndOffers();
    void keyCombinationsNeverOnTheToolbar();
    void compactBelow1050_data();
    void compactBelow1050();
    void zoomLabel_data();
    void zoomLabel();
    void qualityLabels_data();
    void qualityLabels();
    void touchHints_data();
    void touchHints();
    void displayOptionLabels_data();
    void displayOptionLabels();
    void fitAndPan_data();
    void fitAndPan();
    void fillHasItsOwnArabic();
    void shortcutsInTheirOrder();

    // The toolbar's timing, placement and menu style.
    void hidesFourSecondsAfterItStarts();
    void restingPointerKeepsItShown();
    void leavingShowsTheHandleAfterFourSeconds();
    void pinningMidWaitCancelsTheHide();
    void revealShowsItAndWaitsAgain();
    void crossFadeKeepsThePointerInside();
    void openMenuHoldsIt();
    void stoppedToolbarNeverFires();
    void placement_data();
    void placement();
    void phoneMenuStyle_data();
    void phoneMenuStyle();
    void bandFollowsTheToolbar();
    void handleShowsControlOnlyWhileItIsOff();
    void gripInsets_data();
    void gripInsets();

    // The back action.
    void dismissControlsInOrder();

    // Bound to a real session.
    void displayRequestWaitsForTheAnswer();
    void panelToggleResetsUnreadAndPauses();
    void clearMarksTellsTheHost();
    void soundTogglesSharedAudio();
    void mutedSoundDisablesTheReceivedAudio();
    void rightClickSendsTheSecondButton();
    void drawingTurnsOnAndOff();
    void unregisteredSheetHasNoAction();
    void openersPauseTheStageFirst();
    void openingTheMoreMenuPausesTheStage();
    void noticeActionRunsOnceAndStays();
    void pasteThatDidNotPasteIsTold();
    void quickMenuRunsTheChosenToolAfterItClosed();
    void quickMenuNotWhileThePanelIsOpen();

    // The choosers over the screen's option picker.
    void zoomChooserSetsAndRecentres();
    void qualityChooserPausesFirstAndAsksTheHost();
    void touchModeChooserStoresTheChoice();
    void displayChooserLabelsAndSwitches();
    void dismissedChooserChangesNothing();

private:
    // Lets pending work finish, then returns the messages of that type written so far, oldest
    // first. It does not empty bridge_->sent, so a second call in one test counts the earlier
    // messages again unless the test clears the list.
    QList<Json> sentOfType(const QString& type);
    // The open question's options as "label" with " *" on the current one.
    QStringList pickerLabels();

    // The clock and the Api last for the whole run; init() builds the other objects anew for each
    // test. The objects point at ones declared above them, so this order also gives the right
    // order of destruction: tools first, then stage, input, screen, session and bridge, as
    // cleanup() does it by hand.
    FakeClock clock_;
    std::unique_ptr<Api> api_;
    std::unique_ptr<ScriptedBridge> bridge_;
    std::unique_ptr<RemoteSession> session_;
    std::unique_ptr<SessionViewState> screen_;
    std::unique_ptr<StageInput> input_;
    std::unique_ptr<StageViewState> stage_;
    std::unique_ptr<ViewerTools> tools_;
    // The tracks the session enabled or disabled in the media bridge: (id, enabled).
    QList<QPair<QString, bool>> enables_;
};

void TestViewerTools::initTestCase() {
    // Runs once, before the first init(). The type is registered by name here, ahead of the data
    // function that uses it.
    qRegisterMetaType<ToolFacts>();
    // One Api is enough for all the tests: what they check goes over the session's data channel to
    // the scripted bridge. It takes the same clock as the sessions built on it.
    api_ = std::make_unique<Api>(clock_, QStringLiteral("http://127.0.0.1:9"));
}

void TestViewerTools::init() {
    // The bridge stands before the session connects and goes after it in cleanup(), so the session
    // has a media end for its whole life.
    bridge_ = std::make_unique<ScriptedBridge>();
    // The last argument is the host's capabilities message. It makes the host a Windows one that
    // accepts text, which the platform-dependent tools and the paste test build on.
    session_ = connectedViewerSession(
        *api_, clock_, true,
        Json{{"type", "input.capabilities"}, {"platform", "windows"}, {"text", true}});
    // A failed check in init() makes Qt Test skip the test function, so the tests can count on a
    // ready session.
    QVERIFY(session_->ready());
    // The screen brings its own toolbar on the same clock, and that toolbar's wait to hide starts
    // here. Tests that advance clock_ by four seconds therefore also shrink the stage's band.
    screen_ = std::make_unique<SessionViewState>(clock_);
    screen_->setSession(session_.get());
    input_ = std::make_unique<StageInput>();
    // The picture's part of the window: the 1000 high area set on the stage below, less the 70
    // high band of the shown toolbar, leaves 930.
    input_->setSize(QSizeF(1600, 930));
    input_->setSession(session_.get());
    input_->setClock(&clock_);
    // The stage needs both the screen, for the toolbar and the side panel, and the input, for pan
    // and size. The tools in turn need all three, so they are wired last.
    stage_ = std::make_unique<StageViewState>(clock_);
    stage_->setScreen(screen_.get());
    stage_->setInput(input_.get());
    stage_->setAreaSize(QSizeF(1600, 1000));
    tools_ = std::make_unique<ViewerTools>();
    tools_->setScreen(screen_.get());
    tools_->setStage(stage_.get());
    tools_->setInput(input_.get());
    // At 1600 the toolbar is the wide one, well over the 1050 limit; tests of the compact form set
    // their own width.
    tools_->setWindowWidth(1600);
    tools_->setWindowHeight(1000);
    // What connecting and wiring up sent is let out and thrown away, so the counts in a test start
    // from zero.
    drainEvents();
    bridge_->sent.clear();
}

void TestViewerTools::cleanup() {
    // The reverse of the order in init(): each object goes before the ones it was given pointers
    // to. Changing the order would leave a tool or a stage holding a pointer to something already
    // gone.
    tools_.reset();
    stage_.reset();
    input_.reset();
    screen_.reset();
    // The session is told to end before it is destroyed, while the bridge still stands. The test
    // for null covers an init() that stopped before there was a session.
    if (session_)
        session_->dispose();
    session_.reset();
    bridge_.reset();
}

QStringList TestViewerTools::pickerLabels() {
    // The picker hands its options to the interface as maps; "label" and "current" are the two
    // keys read here. The place in the list is the index that choose() takes.
    QStringList out;
    for (const QVariant& o : screen_->picker()->options()) {
        const QVariantMap m = o.toMap();
        QString s = m.value(QStringLiteral("label")).toString();
        if (m.value(QStringLiteral("current")).toBool())
            s += QStringLiteral(" *");
        out << s;
    }
    return out;
}

QList<Json> TestViewerTools::sentOfType(const QString& type) {
    drainEvents();
    QList<Json> out;
    // A message without a type counts as one with an empty type, so it matches none of the names
    // the tests ask for.
    for (const Json& m : bridge_->sent)
        if (getString(m, "type").value_or(QString()) == type)
            out << m;
    return out;
}

// --- the catalogue as values ---

void TestViewerTools::catalogue_data() {
    QTest::addColumn<ToolFacts>("facts");
    QTest::addColumn<QStringList>("tools");

    // The expected lists are put together from pieces in the order of the catalogue: keyboard,
    // paste on a phone, displays, the four of the middle, the touch tools, drawing and keys, the
    // call, and the tail. A row that changes something inside a piece writes that piece out in
    // full.
    const QStringList head{QStringLiteral("Keyboard")};
    const QStringList middle{QStringLiteral("Chat & files"), QStringLiteral("Clipboard"),
                             QString::fromUtf8("Automatic · Balanced"), QStringLiteral("Zoom")};
    const QStringList draw{QStringLiteral("Draw on screen"),
                           QStringLiteral("Send key combinations")};

    QTest::newRow("desktop, nothing going on") << desktop() << head + middle + draw + kTail;

    // No display has a name yet while the host says it has three, so the tool asks for them and
    // carries the count in its label.
    ToolFacts three = desktop();
    three.availableDisplayCount = 3;
    QTest::newRow("three displays to ask for")
        << three
        << head + QStringList{QStringLiteral("Ask to see other screens (3)")} + middle + draw +
               kTail;
    // The waiting request keeps the tool in its place but changes the label and switches it off,
    // so it cannot be sent twice.
    ToolFacts asked = three;
    asked.displayRequestPending = true;
    QTest::newRow("the request waits")
        << asked
        << head + QStringList{QString::fromUtf8("Waiting for an answer… (off)")} + middle + draw +
               kTail;
    // Without a ready host, the tools that need an answer from it are off. Chat, Zoom and the tail
    // stay usable, since they work on this side or can wait. Both facts are cleared together, so
    // this row does not tell which one turns off which tool.
    ToolFacts notReady = three;
    notReady.ready = false;
    notReady.canSendInput = false;
    QTest::newRow("not ready: the request is off")
        << notReady
        << QStringList{QStringLiteral("Keyboard (off)"),
                       QStringLiteral("Ask to see other screens (3) (off)"),
                       QStringLiteral("Chat & files"),
                       QStringLiteral("Clipboard (off)"),
                       QString::fromUtf8("Automatic · Balanced (off)"),
                       QStringLiteral("Zoom"),
                       QStringLiteral("Draw on screen (off)"),
                       QStringLiteral("Send key combinations (off)")} +
               kTail;
    // With a single display there is nothing to ask for and nothing to switch to, so the tool is
    // left out instead of shown disabled.
    ToolFacts one = desktop();
    one.displayNames = {QStringLiteral("1")};
    one.availableDisplayCount = 1;
    QTest::newRow("one display: no display tool") << one << head + middle + draw + kTail;

    // selectedDisplay counts from zero and the label from one: index 1 of two names gives "Display
    // 2 of 2".
    ToolFacts two = desktop();
    two.displayNames = {QStringLiteral("1"), QStringLiteral("2")};
    two.availableDisplayCount = 2;
    two.selectedDisplay = 1;
    QTest::newRow("two approved, the second shown")
        << two << head + QStringList{QStringLiteral("Display 2 of 2")} + middle + draw + kTail;
    ToolFacts switching = two;
    switching.displaySwitchPending = true;
    QTest::newRow("a switch on its way")
        << switching
        << head + QStringList{QString::fromUtf8("Switching display… (off)")} + middle + draw +
               kTail;
    // The selection is optional. Without one there is no number to show, so the label falls back
    // to the plain "Displays", still enabled.
    ToolFacts noneSelected = two;
    noneSelected.selectedDisplay.reset();
    QTest::newRow("two approved, none selected")
        << noneSelected << head + QStringList{QStringLiteral("Displays")} + middle + draw + kTail;
    // With unattended access and no control, the display tool is off. The keyboard stays on in the
    // same row because canSendInput is still true: the two facts are separate.
    ToolFacts anytime = two;
    anytime.unattended = true;
    anytime.control = false;
    QTest::newRow("anytime access without control")
        << anytime
        << head + QStringList{QStringLiteral("Display 2 of 2 (off)")} + middle + draw + kTail;

    // One seen touch brings both touch tools. The star on the touch mode comes from trackpad, not
    // from the touch.
    ToolFacts touched = desktop();
    touched.touchSeen = true;
    touched.trackpad = true;
    QTest::newRow("a touch was seen: touch mode and right-click")
        << touched
        << head + middle +
               QStringList{QStringLiteral("Touch input mode *"), QStringLiteral("Right-click")} +
               draw + kTail;
    // These copies of the touched viewer turn trackpad off again, so the star goes. What remains
    // is the effect of the platform: on an Android host the right-click is left out, not just
    // disabled.
    ToolFacts android = touched;
    android.peerPlatform = QStringLiteral("android");
    android.trackpad = false;
    QTest::newRow("no right-click on a phone host")
        << android
        << head + middle + QStringList{QStringLiteral("Touch input mode")} + draw + kTail;
    // Drawing takes over the pointer, so the right-click stays in the list but is off, and the
    // draw tool becomes "Stop drawing", selected. The next row shows that panning the stage turns
    // the right-click off in the same way.
    ToolFacts drawing = touched;
    drawing.trackpad = false;
    drawing.drawing = true;
    QTest::newRow("drawing: right-click is off")
        << drawing
        << head + middle +
               QStringList{QStringLiteral("Touch input mode"), QStringLiteral("Right-click (off)"),
                           QStringLiteral("Stop drawing *"),
                           QStringLiteral("Send key combinations")} +
               kTail;
    ToolFacts panning = touched;
    panning.trackpad = false;
    panning.stagePan = true;
    QTest::newRow("stage pan: right-click is off")
        << panning
        << head + middle +
               QStringList{QStringLiteral("Touch input mode"),
                           QStringLiteral("Right-click (off)")} +
               draw + kTail;

    // The phone layout shows the touch tools without waiting for a touch: touchSeen is not set
    // here. Paste comes right after the keyboard.
    ToolFacts phone = desktop();
    phone.phone = true;
    QTest::newRow("phone layout: paste and the touch tools")
        << phone
        << head + QStringList{QStringLiteral("Paste")} + middle +
               QStringList{QStringLiteral("Touch input mode"), QStringLiteral("Right-click")} +
               draw + kTail;

    // The two extra tools stand between drawing and the key combinations, which is why the draw
    // piece is written out here. The number of marks matters only as zero or not; it makes no
    // badge.
    ToolFacts marks = desktop();
    marks.annotations = 4;
    marks.canBrowseFolders = true;
    QTest::newRow("marks and a shared folder")
        << marks
        << head + middle +
               QStringList{QStringLiteral("Draw on screen"), QStringLiteral("Clear marks"),
                           QStringLiteral("Browse remote files"),
                           QStringLiteral("Send key combinations")} +
               kTail;

    ToolFacts callable = desktop();
    callable.canCall = true;
    QTest::newRow("idle, a call can start")
        << callable
        << head + middle + draw + QStringList{QStringLiteral("Start a voice call")} + kTail;
    // While the call rings, the tool list is the same as with no call: answering is not one of the
    // tools.
    ToolFacts ringing = callable;
    ringing.callPhase = QStringLiteral("ringing");
    QTest::newRow("ringing: the banner answers")
        << ringing
        << head + middle + draw + QStringList{QStringLiteral("Start a voice call")} + kTail;
    ToolFacts calling = callable;
    calling.callPhase = QStringLiteral("calling");
    QTest::newRow("calling") << calling
                             << head + middle + draw +
                                    QStringList{QStringLiteral("Cancel the call *")} + kTail;
    // A running call replaces the single call tool by two, so the tools after it move down by one.
    // Code that finds tools by position has to allow for that.
    ToolFacts active = callable;
    active.callPhase = QStringLiteral("active");
    QTest::newRow("on a call") << active
                               << head + middle + draw +
                                      QStringList{QStringLiteral("Mute my microphone"),
                                                  QStringLiteral("End the call")} +
                                      kTail;
    // Built on the active call. The muted microphone is marked as selected, while the muted sound
    // and full screen change only their labels.
    ToolFacts muted = active;
    muted.micMuted = true;
    muted.sharedAudioMuted = true;
    muted.appFullscreen = true;
    QTest::newRow("muted both ways, full screen")
        << muted << head + middle + draw + QStringList{QStringLiteral("Unmute my microphone *"),
                                                       QStringLiteral("End the call"),
                                                       QStringLiteral("Unmute sound"),
                                                       QStringLiteral("Exit full screen"),
                                                       QStringLiteral("Connection details"),
                                                       QStringLiteral("Report a problem")};
}

void TestViewerTools::catalogue() {
    QFETCH(ToolFacts, facts);
    QFETCH(QStringList, tools);
    // The third argument of viewerTools() is left at its default, under which the key combinations
    // are part of the list.
    QCOMPARE(describe(viewerTools(facts, false)), tools);
}

void TestViewerTools::chatBadgeCountsUnreadAndOffers() {
    ToolFacts f = desktop();
    f.unreadChat = 2;
    f.offeredIncoming = 1;
    f.hasReceivedClipboardItem = true;
    const QList<ToolRow> rows = viewerTools(f, false);
    // Two unread messages and one offered file add up to a badge of 3. The rows are found by
    // position: with no display tool, the keyboard is 0, the chat 1 and the clipboard 2.
    QCOMPARE(describe(rows[1]), QStringLiteral("Chat & files #3"));
    QCOMPARE(describe(rows[2]), QStringLiteral("Clipboard #1"));
    // The panel open: selected.
    f.sidePanelOpen = true;
    QCOMPARE(describe(viewerTools(f, false)[1]), QStringLiteral("Chat & files * #3"));
}

void TestViewerTools::keyCombinationsNeverOnTheToolbar() {
    ToolFacts f = desktop();
    const QString keys = QStringLiteral("Send key combinations");
    // The third argument decides on the key combinations: with true they are listed, as they are
    // among the quick actions, and with false they are left out.
    QVERIFY(labels(viewerTools(f, false, true)).contains(keys));
    QVERIFY(labels(quickActions(f, false)).contains(keys));
    // The compact toolbar's menu has the keyboard, not the combinations.
    const QStringList menu = labels(viewerTools(f, false, false));
    QVERIFY(!menu.contains(keys));
    QCOMPARE(menu.first(), QStringLiteral("Keyboard"));
    // The wide toolbar has neither: the palette stands for the keyboard.
    const QStringList inlined = labels(inlineTools(f, false));
    QVERIFY(!inlined.contains(keys));
    QVERIFY(!inlined.contains(QStringLiteral("Keyboard")));
    // The wide toolbar's list is the compact menu's list less the keyboard. The count makes sure
    // that nothing else was dropped on the way.
    QCOMPARE(inlined.size(), menu.size() - 1);
    // In Arabic the keyboard is left out by its Arabic label.
    const QStringList arabic = labels(inlineTools(f, true));
    // Leaving the keyboard out has to work in both languages: a filter on the English label alone
    // would let the Arabic row through, and the list would be one longer.
    QVERIFY(!arabic.contains(QString::fromUtf8("لوحة المفاتيح")));
    QCOMPARE(arabic.size(), inlined.size());
}

void TestViewerTools::compactBelow1050_data() {
    QTest::addColumn<double>("width");
    QTest::addColumn<bool>("compact");
    // The limit belongs to the wide toolbar: 1050 itself is not compact. The 1049.5 row makes sure
    // that a fractional width is not rounded up to the limit first.
    QTest::newRow("1049") << 1049.0 << true;
    QTest::newRow("1049.5") << 1049.5 << true;
    QTest::newRow("1050") << 1050.0 << false;
    QTest::newRow("1600") << 1600.0 << false;
}

void TestViewerTools::compactBelow1050() {
    QFETCH(double, width);
    QFETCH(bool, compact);
    QCOMPARE(compactToolbar(width), compact);
    // The same widths go through the bound property too, so the interface and the free function
    // cannot come to differ.
    tools_->setWindowWidth(width);
    QCOMPARE(tools_->compact(), compact);
}

void TestViewerTools::zoomLabel_data() {
    QTest::addColumn<double>("zoom");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("selected");
    // A zoom of 1 is the fitted picture, which shows no number and is not selected. Other values
    // show as a whole percentage, so a pinch to 2.345 reads 235%. In the Arabic label the number
    // sits between direction marks (U+2066 and U+2069), which keep its digits together and left to
    // right.
    QTest::newRow("fitted") << 1.0 << false << "Zoom" << false;
    QTest::newRow("150") << 1.5 << false << "Zoom 150%" << true;
    QTest::newRow("pinched 2.345") << 2.345 << false << "Zoom 235%" << true;
    QTest::newRow("ar fitted") << 1.0 << true << QString::fromUtf8("تكبير") << false;
    QTest::newRow("ar 300") << 3.0 << true << QString::fromUtf8("تكبير \u2066300\u2069٪") << true;
}

void TestViewerTools::zoomLabel() {
    QFETCH(double, zoom);
    QFETCH(bool, arabic);
    QFETCH(QString, label);
    QFETCH(bool, selected);
    ToolFacts f = desktop();
    f.zoom = zoom;
    // The tool is found by its step and not its label, since the label is what is being tested.
    // Leaving the function at the match means that the failure below the loop is reached only when
    // there is no zoom tool.
    for (const ToolRow& r : viewerTools(f, arabic))
        if (r.step == ToolStep::ChooseZoom) {
            QCOMPARE(r.label, label);
            QCOMPARE(r.selected, selected);
            return;
        }
    QFAIL("no zoom tool");
}

void TestViewerTools::qualityLabels_data() {
    QTest::addColumn<QString>("quality");
    QTest::addColumn<QString>("effective");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("label");
    // The quality in effect is added to the label only for "Auto": "Data saver" stays as it is
    // although Balanced is in effect. A preset the labels do not know, and an automatic one with
    // nothing known in effect, both fall back to "Balanced".
    QTest::newRow("auto, high detail in effect")
        << "Auto"
        << "High detail" << false << QString::fromUtf8("Automatic · High detail");
    QTest::newRow("data saver") << "Data saver"
                                << "Balanced" << false << "Data saver";
    QTest::newRow("high detail") << "High detail"
                                 << "" << false << "High detail";
    QTest::newRow("a preset outside the four") << "Ultra"
                                               << "" << false << "Balanced";
    QTest::newRow("auto, unknown in effect")
        << "Auto"
        << "" << false << QString::fromUtf8("Automatic · Balanced");
    QTest::newRow("ar auto") << "Auto"
                             << "Data saver" << true
                             << QString::fromUtf8("تلقائية · توفير البيانات");
}

void TestViewerTools::qualityLabels() {
    QFETCH(QString, quality);
    QFETCH(QString, effective);
    QFETCH(bool, arabic);
    QFETCH(QString, label);
    QCOMPARE(currentQualityLabel(quality, effective, arabic), label);
}

void TestViewerTools::touchHints_data() {
    QTest::addColumn<QString>("platform");
    QTest::addColumn<bool>("trackpad");
    QTest::addColumn<QString>("start");
    // An Android host has its own wording for touch and touchpad. Other platforms, and an empty
    // name from a host that has not said, share the general wording.
    QTest::newRow("android direct") << "android" << false << "Tap to touch, drag to move";
    QTest::newRow("android touchpad") << "android" << true << "Slide to move the cursor";
    QTest::newRow("windows direct") << "windows" << false << "Tap or drag on the shared screen.";
    QTest::newRow("unknown touchpad") << "" << true << "Move one finger to move the pointer.";
}

void TestViewerTools::touchHints() {
    QFETCH(QString, platform);
    QFETCH(bool, trackpad);
    QFETCH(QString, start);
    // Only the start of the hint is compared, so the rest of the sentence may change. The whole
    // text is printed when it does not match.
    QVERIFY2(touchHint(platform, trackpad, false).startsWith(start),
             qPrintable(touchHint(platform, trackpad, false)));
}

void TestViewerTools::displayOptionLabels_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("label");
    // A name that is wholly a number gets the word "Display" in front. The "2nd" row shows that a
    // leading digit is not enough: that name stays as the host gave it.
    QTest::newRow("a number") << "2" << false << "Display 2";
    QTest::newRow("a name") << "Dell U2720" << false << "Dell U2720";
    QTest::newRow("a number with a word") << "2nd" << false << "2nd";
    QTest::newRow("ar number") << "2" << true << QString::fromUtf8("الشاشة \u20662\u2069");
}

void TestViewerTools::displayOptionLabels() {
    QFETCH(QString, name);
    QFETCH(bool, arabic);
    QFETCH(QString, label);
    QCOMPARE(displayOptionLabel(name, arabic), label);
}

void TestViewerTools::fitAndPan_data() {
    QTest::addColumn<bool>("fill");
    QTest::addColumn<double>("zoom");
    QTest::addColumn<bool>("stagePan");
    QTest::addColumn<QStringList>("head");
    // With the picture fitted the first tool fills the screen. Once it is filled or zoomed in, the
    // first tool leads back to the fitted view and the pan tool joins it, as there is now
    // something outside the window to pan to.
    QTest::newRow("fitted") << false << 1.0 << false << QStringList{"Fill screen", "Keyboard"};
    QTest::newRow("filled") << true << 1.0 << false
                            << QStringList{"Fit to window", "Pan view", "Keyboard"};
    QTest::newRow("zoomed in, panning")
        << false << 2.0 << true << QStringList{"Fit to window", "Pan view *", "Keyboard"};
}

void TestViewerTools::fitAndPan() {
    QFETCH(bool, fill);
    QFETCH(double, zoom);
    QFETCH(bool, stagePan);
    QFETCH(QStringList, head);
    ToolFacts f = desktop();
    f.fill = fill;
    f.zoom = zoom;
    f.stagePan = stagePan;
    // Compares as many leading rows as are expected. The keyboard ends each expected list to show
    // that nothing else comes between the fit tools and the rest.
    QCOMPARE(describe(quickActions(f, false)).mid(0, head.size()), head);
}

void TestViewerTools::fillHasItsOwnArabic() {
    // Both stand in the quick tools together: the fit tool and the full screen row.
    ToolFacts f = desktop();
    const QList<ToolRow> rows = quickActions(f, true);
    QCOMPARE(rows.first().label, QString::fromUtf8("ملء النافذة"));
    // Full screen is the third row from the end, before the connection details and the problem
    // report. A tool added to the tail moves this index.
    QCOMPARE(rows[rows.size() - 3].label, QString::fromUtf8("ملء الشاشة"));
}

void TestViewerTools::shortcutsInTheirOrder() {
    const QStringList names{"keyboard", "touchMode",  "paste",     "clipboard",   "fit",
                            "displays", "chatFiles",  "keys",      "rightClick",  "pan",
                            "zoom",     "quality",    "draw",      "browseFiles", "call",
                            "audio",    "fullScreen", "connection"};
    QStringList got;
    // Turns each shortcut into its name and back, so no two of them can share a name. The list is
    // compared whole, which also fixes the order and catches a shortcut added without a name here.
    for (SessionShortcut s : allShortcuts()) {
        got << shortcutName(s);
        QCOMPARE(shortcutNamed(shortcutName(s)), std::optional<SessionShortcut>(s));
    }
    QCOMPARE(got, names);
    QCOMPARE(shortcutNamed(QStringLiteral("nothing")), std::nullopt);
    QCOMPARE(shortcutLabel(SessionShortcut::quality, false), QStringLiteral("Video quality"));
    QCOMPARE(shortcutLabel(SessionShortcut::fit, true), QString::fromUtf8("ملاءمة النافذة"));
    // Report a problem and Clear marks answer to no favourite.
    const QList<ToolRow> rows = viewerTools(
        [] {
            ToolFacts f = desktop();
            // One mark puts "Clear marks" into the list; without it the loop below would pass
            // without having looked at that tool.
            f.annotations = 1;
            return f;
        }(),
        false);
    for (const ToolRow& r : rows)
        if (r.step == ToolStep::OpenReport || r.step == ToolStep::ClearMarks)
            QVERIFY(!r.shortcut);
}

// --- the toolbar ---

void TestViewerTools::hidesFourSecondsAfterItStarts() {
    // A new toolbar is shown and starts its wait by itself. One millisecond short of the limit it
    // still stands, and exactly at the limit it goes, so the boundary counts as elapsed.
    ViewerToolbar bar(clock_);
    QVERIFY(bar.shown());
    clock_.advance(ViewerToolbar::kHideAfterMs - 1);
    QVERIFY(bar.shown());
    clock_.advance(1);
    QVERIFY(!bar.shown());
    QVERIFY(!bar.tall());
}

void TestViewerTools::restingPointerKeepsItShown() {
    ViewerToolbar bar(clock_);
    clock_.advance(1000);
    // The pointer's coming and going changes nothing shown: no rebuild (the stage going from
    // under the pointer reports a leave while the screen swaps its region).
    QSignalSpy changed(&bar, &ViewerToolbar::changed);
    bar.pointerEntered();
    bar.pointerLeft();
    QCOMPARE(changed.count(), 0);
    bar.pointerEntered();
    // A minute inside is far more than the four seconds, and no hide is left waiting either: the
    // wait is dropped, not put off.
    clock_.advance(60000);
    QVERIFY(bar.shown());
    QVERIFY(!bar.hidePending());
}

void TestViewerTools::leavingShowsTheHandleAfterFourSeconds() {
    ViewerToolbar bar(clock_);
    bar.pointerEntered();
    // Ten seconds inside the toolbar do not count. The four seconds start at the leave, so 3999 ms
    // after it the toolbar is still there.
    clock_.advance(10000);
    bar.pointerLeft();
    clock_.advance(3999);
    QVERIFY(bar.shown());
    clock_.advance(1);
    QVERIFY(!bar.shown());
    // Only "Show toolbar" brings it back; pointing at the handle does not.
    bar.pointerEntered();
    bar.pointerLeft();
    clock_.advance(10000);
    QVERIFY(!bar.shown());
}

void TestViewerTools::pinningMidWaitCancelsTheHide() {
    ViewerToolbar bar(clock_);
    // Half of the wait has passed when the pin comes, so this shows that a wait already running is
    // dropped and not only that no new one starts.
    clock_.advance(2000);
    bar.togglePin();
    QVERIFY(bar.pinned());
    QVERIFY(!bar.hidePending());
    clock_.advance(60000);
    QVERIFY(bar.shown());
    // Leaving a pinned toolbar starts nothing either.
    bar.pointerEntered();
    bar.pointerLeft();
    clock_.advance(60000);
    QVERIFY(bar.shown());
    // Unpinning waits a fresh 4 s.
    bar.togglePin();
    clock_.advance(3999);
    QVERIFY(bar.shown());
    clock_.advance(1);
    QVERIFY(!bar.shown());
}

void TestViewerTools::revealShowsItAndWaitsAgain() {
    ViewerToolbar bar(clock_);
    clock_.advance(4000);
    QVERIFY(!bar.shown());
    // Showing it again starts a full wait, with nothing carried over from the first one.
    bar.reveal();
    QVERIFY(bar.shown());
    clock_.advance(3999);
    QVERIFY(bar.shown());
    clock_.advance(1);
    QVERIFY(!bar.shown());
}

void TestViewerTools::crossFadeKeepsThePointerInside() {
    // The pointer on the handle presses "Show toolbar": the toolbar fades in under it before
    // the handle has faded out.
    ViewerToolbar bar(clock_);
    clock_.advance(4000);
    // The order of events is enter, enter, leave. The toolbar has to keep count of the entries: a
    // plain inside-or-outside flag would read "outside" after this leave, and the toolbar would go
    // from under the resting pointer. The second leave brings the count to zero and starts the
    // wait.
    bar.pointerEntered();  // the handle
    bar.reveal();
    bar.pointerEntered();  // the toolbar, under the pointer
    bar.pointerLeft();     // the handle, gone
    clock_.advance(60000);
    QVERIFY(bar.shown());
    bar.pointerLeft();
    clock_.advance(4000);
    QVERIFY(!bar.shown());
}

void TestViewerTools::openMenuHoldsIt() {
    ViewerToolbar bar(clock_);
    bar.pointerEntered();
    // The open menu holds the toolbar even though the pointer has left it. Closing the menu with
    // the pointer still outside starts a fresh four seconds, as there is no further leave to start
    // them.
    bar.setMoreOpen(true);
    // Into the menu, which lies outside the bar.
    bar.pointerLeft();
    clock_.advance(60000);
    QVERIFY(bar.shown());
    bar.setMoreOpen(false);
    clock_.advance(3999);
    QVERIFY(bar.shown());
    clock_.advance(1);
    QVERIFY(!bar.shown());
}

void TestViewerTools::stoppedToolbarNeverFires() {
    ViewerToolbar bar(clock_);
    // Stopping drops the wait that started with the toolbar and refuses later ones, so no timer
    // can fire on a toolbar whose screen is going. It does not hide the toolbar.
    bar.stop();
    clock_.advance(60000);
    QVERIFY(bar.shown());
    bar.scheduleHide();
    QVERIFY(!bar.hidePending());
}

void TestViewerTools::placement_data() {
    QTest::addColumn<double>("band");
    QTest::addColumn<bool>("panel");
    QTest::addColumn<double>("end");
    QTest::addColumn<double>("height");
    // The height is the band less the top margin of 6, never below zero: 70 gives 64, the handle's
    // 48 gives 42, and a band of 4 gives 0. An open side panel moves the end from 8 to 348, that
    // is, by 340.
    QTest::newRow("shown") << 70.0 << false << 8.0 << 64.0;
    QTest::newRow("side panel open") << 70.0 << true << 348.0 << 64.0;
    QTest::newRow("handle") << 48.0 << false << 8.0 << 42.0;
    QTest::newRow("a band under 6") << 4.0 << false << 8.0 << 0.0;
}

void TestViewerTools::placement() {
    QFETCH(double, band);
    QFETCH(bool, panel);
    QFETCH(double, end);
    QFETCH(double, height);
    const ToolbarPlacement p = toolbarPlacement(band, panel);
    QCOMPARE(p.start, 8.0);
    QCOMPARE(p.top, 6.0);
    QCOMPARE(p.end, end);
    QCOMPARE(p.height, height);
}

void TestViewerTools::phoneMenuStyle_data() {
    QTest::addColumn<double>("window");
    QTest::addColumn<double>("bottomInset");
    QTest::addColumn<double>("maxHeight");
    // The height is 0.42 of the window less the bottom inset, kept between 96 and 280. A window of
    // 500 gives 210; with an inset of 100 it is 0.42 of 400, or 168. A window of 200 would give 84
    // and is raised to 96, and one of 1000 would give 420 and is cut to 280.
    QTest::newRow("short: at least 96") << 200.0 << 0.0 << 96.0;
    QTest::newRow("between") << 500.0 << 0.0 << 210.0;
    QTest::newRow("the inset counts") << 500.0 << 100.0 << 168.0;
    QTest::newRow("tall: at most 280") << 1000.0 << 0.0 << 280.0;
}

void TestViewerTools::phoneMenuStyle() {
    QFETCH(double, window);
    QFETCH(double, bottomInset);
    QFETCH(double, maxHeight);
    // The namespace is needed: inside the class the plain name means the test method of the same
    // name, which hides the free function.
    const MenuStyle s = app::phoneMenuStyle(window, bottomInset);
    QCOMPARE(s.minWidth, 208.0);
    QCOMPARE(s.maxWidth, 272.0);
    QCOMPARE(s.minHeight, 0.0);
    QCOMPARE(s.maxHeight, maxHeight);
    QCOMPARE(s.radius, 16.0);
    QCOMPARE(s.verticalMargin, 4.0);
}

void TestViewerTools::bandFollowsTheToolbar() {
    QCOMPARE(stage_->bandHeight(), 70.0);
    QCOMPARE(tools_->barHeight(), 64.0);
    // Advancing the shared clock hides the screen's own toolbar. The stage's band and the bar
    // follow it without being told by the test, and stay 6 apart: 70 and 64, then 48 and 42. The
    // picture starts where the band ends.
    clock_.advance(ViewerToolbar::kHideAfterMs);
    QCOMPARE(stage_->bandHeight(), 48.0);
    QCOMPARE(tools_->barHeight(), 42.0);
    QCOMPARE(stage_->screenTop(), 48.0);
    screen_->toolbar()->reveal();
    QCOMPARE(stage_->bandHeight(), 70.0);
    screen_->setSidePanelOpen(true);
    QCOMPARE(tools_->endInset(), 348.0);
}

void TestViewerTools::handleShowsControlOnlyWhileItIsOff() {
    // Control was granted with the host's readiness.
    QVERIFY(session_->control());
    QVERIFY(!tools_->handleControl());
    // A good (or unknown) link needs no pill.
    QVERIFY(!tools_->handleLink());
    // Plays a host that says it is ready but gives no control, the one change that makes the
    // handle show its control pill.
    session_->controlPart()->takeReady(false);
    drainEvents();
    QVERIFY(!session_->control());
    QVERIFY(tools_->handleControl());
}

void TestViewerTools::gripInsets_data() {
    QTest::addColumn<QMarginsF>("gesture");
    QTest::addColumn<QMarginsF>("safe");
    QTest::addColumn<QMarginsF>("insets");
    QTest::newRow("desktop: none") << QMarginsF() << QMarginsF() << QMarginsF();
    // The margins are left, top, right, bottom, and each is the part of the gesture area that
    // reaches beyond the safe area, never below zero: 30 - 10 = 20, 0 - 20 gives 0, 30 - 0 = 30
    // and 40 - 34 = 6.
    QTest::newRow("gesture beyond the safe area")
        << QMarginsF(30, 0, 30, 40) << QMarginsF(10, 20, 0, 34) << QMarginsF(20, 0, 30, 6);
}

void TestViewerTools::gripInsets() {
    QFETCH(QMarginsF, gesture);
    QFETCH(QMarginsF, safe);
    QFETCH(QMarginsF, insets);
    QCOMPARE(app::gripInsets(gesture, safe), insets);
}

// --- the back action ---

void TestViewerTools::dismissControlsInOrder() {
    ViewerToolbar* bar = screen_->toolbar();
    // Everything that can be dismissed is opened at once, so each call below shows which one goes
    // first. The picture is filled before panning is turned on, since panning is offered for a
    // view that is larger than the window.
    bar->setMoreOpen(true);
    bar->setKeyboardMenuOpen(true);
    screen_->setSidePanelOpen(true);
    stage_->setFill(true);
    stage_->toggleStagePan();
    QVERIFY(stage_->stagePan());

    // One call closes one layer and returns true. The toolbar's menu goes first, and the keyboard
    // menu and the panel must still be open after it.
    QVERIFY(screen_->dismissControls());
    QVERIFY(!bar->moreOpen());
    QVERIFY(bar->keyboardMenuOpen());
    QVERIFY(screen_->sidePanelOpen());

    QVERIFY(screen_->dismissControls());
    QVERIFY(!bar->keyboardMenuOpen());
    QVERIFY(screen_->sidePanelOpen());
    QVERIFY(stage_->stagePan());

    // The side panel and stage panning go together in this one step, unlike the two menus before
    // it.
    QVERIFY(screen_->dismissControls());
    QVERIFY(!screen_->sidePanelOpen());
    QVERIFY(!stage_->stagePan());

    // False means that nothing was left to dismiss, which leaves the back action to the caller.
    QVERIFY(!screen_->dismissControls());

    // Stage pan alone is dismissed too.
    stage_->toggleStagePan();
    QVERIFY(screen_->dismissControls());
    QVERIFY(!stage_->stagePan());
    QVERIFY(!screen_->dismissControls());
}

// --- bound to a real session ---

void TestViewerTools::displayRequestWaitsForTheAnswer() {
    // The message goes in as the text the host would send, so the session's own parsing is part of
    // what is tested.
    session_->channel()->receiveMessage(
        toQString(dumpJson(Json{{"type", "display.available"}, {"count", 3}})));
    drainEvents();
    QCOMPARE(session_->displays()->availableDisplayCount(), 3);
    // Looks the tool up by its icon, as the label changes while a request waits. The returned
    // action is a copy of the moment, so it has to be looked up again after each change.
    auto find = [this]() -> std::optional<SessionMenuAction> {
        for (const SessionMenuAction& a : tools_->viewerTools())
            if (a.icon == QLatin1String("monitor"))
                return a;
        return std::nullopt;
    };
    auto tool = find();
    QVERIFY(tool);
    QCOMPARE(tool->label, QStringLiteral("Ask to see other screens (3)"));
    QVERIFY(tool->action);
    tool->action();
    QCOMPARE(sentOfType(QStringLiteral("display.request")).size(), 1);
    tool = find();
    QCOMPARE(tool->label, QString::fromUtf8("Waiting for an answer…"));
    // An empty action is how a disabled tool reaches the interface. With none to call, a second
    // request cannot be sent while the first one waits.
    QVERIFY(!tool->action);
}

void TestViewerTools::panelToggleResetsUnreadAndPauses() {
    session_->setUnreadChat(2);
    screen_->setKeyboardOpen(true);
    // Pausing the stage shows in the screen as a step of this epoch. Opening the panel has to
    // pause it exactly once, reset the keyboard and ask once for held input to be released, so
    // keys and buttons do not stay pressed on the host.
    const int epoch = screen_->stageEpoch();
    const int reset = screen_->keyboardReset();
    QSignalSpy released(screen_.get(), &SessionViewState::releaseInputRequested);
    QCOMPARE(tools_->viewerTools()[1].badge, 2);
    tools_->run(QStringLiteral("togglePanel"));
    QVERIFY(screen_->sidePanelOpen());
    QVERIFY(!screen_->keyboardOpen());
    QCOMPARE(session_->unreadChat(), 0);
    QCOMPARE(screen_->stageEpoch(), epoch + 1);
    QCOMPARE(screen_->keyboardReset(), reset + 1);
    QCOMPARE(released.size(), 1);
    QVERIFY(tools_->viewerTools()[1].selected);
    tools_->run(QStringLiteral("togglePanel"));
    QVERIFY(!screen_->sidePanelOpen());
}

void TestViewerTools::clearMarksTellsTheHost() {
    session_->appendAnnotation(0.1, 0.2);
    session_->appendAnnotation(0.3, 0.4);
    // The marks go from this side's list and the host gets a single message, however many marks
    // there were.
    tools_->run(QStringLiteral("clearMarks"));
    QVERIFY(session_->annotationList().isEmpty());
    QCOMPARE(sentOfType(QStringLiteral("annotation.clear")).size(), 1);
    // Without marks the tool is gone.
    for (const SessionMenuAction& a : tools_->viewerTools())
        QVERIFY(a.label != QLatin1String("Clear marks"));
}

void TestViewerTools::soundTogglesSharedAudio() {
    QVERIFY(!session_->sharedAudioMuted());
    tools_->run(QStringLiteral("toggleSound"));
    QVERIFY(session_->sharedAudioMuted());
    // The flag is set from the icon of the row that has the label, so the check fails both when
    // the row is missing and when its icon is the wrong one.
    bool found = false;
    for (const SessionMenuAction& a : tools_->viewerTools())
        if (a.label == QLatin1String("Unmute sound"))
            found = a.icon == QLatin1String("volumeOff");
    QVERIFY(found);
    tools_->run(QStringLiteral("toggleSound"));
    QVERIFY(!session_->sharedAudioMuted());
}

void TestViewerTools::mutedSoundDisablesTheReceivedAudio() {
    // This list belongs to the class and is not emptied between tests, so the test starts it
    // afresh.
    enables_.clear();
    // Takes the place of the bridge's own handler, so it also has to record the data channel
    // messages that sentOfType() reads.
    bridge_->methods.setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
        const QVariantMap args = call.arguments.toMap();
        if (call.method == QLatin1String("dataChannelSend"))
            if (auto m = parseJson(args.value(QStringLiteral("data")).toString().toUtf8()))
                bridge_->sent.append(*m);
        // The renderer needs a texture id from the bridge to finish its start. The number itself
        // does not matter here.
        if (call.method == QLatin1String("createVideoRenderer"))
            return result.success(QVariantMap{{"textureId", 9}});
        if (call.method == QLatin1String("mediaStreamTrackSetEnable"))
            enables_.append({args.value(QStringLiteral("trackId")).toString(),
                             args.value(QStringLiteral("enabled")).toBool()});
        // The other calls get an empty success. A call left without an answer would keep the
        // coroutine that made it waiting.
        result.success(QVariant());
    });
    RTCVideoRenderer* renderer = session_->renderer();
    QCoro::Task<> initializing = renderer->initialize();
    drainEvents();
    // Muted before the screen's stream came: nothing to disable yet.
    tools_->run(QStringLiteral("toggleSound"));
    QVERIFY(session_->sharedAudioMuted());
    drainEvents();
    QVERIFY(enables_.isEmpty());
    // The stream arrives with its sound: it is disabled at once.
    const QVariantMap track{{"id", "a1"}, {"label", "audio"}, {"kind", "audio"}, {"enabled", true}};
    const QVariantMap video{{"id", "v1"}, {"label", "video"}, {"kind", "video"}, {"enabled", true}};
    renderer->setSrcObject(MediaStreamNative::fromMap({{"streamId", "s1"},
                                                       {"ownerTag", "PC1"},
                                                       {"audioTracks", QVariantList{track}},
                                                       {"videoTracks", QVariantList{video}}}));
    drainEvents();
    // The muted state was remembered from before the stream existed and is applied as it arrives.
    // Comparing the whole list also shows that "v1" is not in it.
    QCOMPARE(enables_, (QList<QPair<QString, bool>>{{"a1", false}}));
    // Unmuted: enabled again; the video track is never touched.
    tools_->run(QStringLiteral("toggleSound"));
    drainEvents();
    QCOMPARE(enables_, (QList<QPair<QString, bool>>{{"a1", false}, {"a1", true}}));
    QVERIFY(!session_->sharedAudioMuted());
}

void TestViewerTools::rightClickSendsTheSecondButton() {
    // The tool is offered only after a touch, and run() does nothing for a tool that is not
    // offered.
    screen_->setTouchSeen(true);
    tools_->run(QStringLiteral("rightClick"));
    QList<Json> inputs = sentOfType(QStringLiteral("input"));
    // A click is a press and a release, in this order, both with button 1 and at one place. The
    // place is given in fractions of the view, so 0.5 and 0.5 mean its centre whatever its size.
    QCOMPARE(inputs.size(), 2);
    QCOMPARE(getString(inputs[0], "phase"), std::optional<QString>(QStringLiteral("down")));
    QCOMPARE(getString(inputs[1], "phase"), std::optional<QString>(QStringLiteral("up")));
    for (const Json& m : inputs) {
        QCOMPARE(getInt(m, "button"), std::optional<qint64>(1));
        // No tap yet: the centre of the view.
        QCOMPARE(getNumber(m, "x"), std::optional<double>(0.5));
        QCOMPARE(getNumber(m, "y"), std::optional<double>(0.5));
    }
    // Not offered without a touch: nothing is sent.
    screen_->setTouchSeen(false);
    // Without this the two messages of the first click would be found again.
    bridge_->sent.clear();
    tools_->run(QStringLiteral("rightClick"));
    QVERIFY(sentOfType(QStringLiteral("input")).isEmpty());
}

void TestViewerTools::drawingTurnsOnAndOff() {
    tools_->run(QStringLiteral("toggleDrawing"));
    QVERIFY(input_->drawing());
    // Starting to draw lets go of what is held on the host, since the pointer belongs to the
    // drawing from then on. Just one release is sent.
    QCOMPARE(sentOfType(QStringLiteral("input.release")).size(), 1);
    tools_->run(QStringLiteral("toggleDrawing"));
    QVERIFY(!input_->drawing());
}

void TestViewerTools::unregisteredSheetHasNoAction() {
    // Reads the tool list anew at each call, as its action appears and goes with the registered
    // sheet. If the tool were missing altogether, the empty action returned here would make the
    // later checks fail.
    auto clipboard = [this]() {
        for (const SessionMenuAction& a : tools_->viewerTools())
            if (a.label == QLatin1String("Clipboard"))
                return a;
        return SessionMenuAction{};
    };
    QVERIFY(!clipboard().action);
    int opened = 0;
    screen_->sheets()->add(SessionSheets::kClipboard, [&opened]() -> QCoro::Task<bool> {
        ++opened;
        co_return true;
    });
    QVERIFY(clipboard().action);
    clipboard().action();
    drainEvents();
    QCOMPARE(opened, 1);
    screen_->sheets()->remove(SessionSheets::kClipboard);
    QVERIFY(!clipboard().action);
}

void TestViewerTools::openersPauseTheStageFirst() {
    // The report dialog and the others: the stage is paused before the sheet shows.
    QStringList order;
    // Stands as the context of the connection below. It is declared after the list, so it is
    // destroyed first and the connection ends before the list it writes to is gone.
    QObject listening;
    connect(screen_.get(), &SessionViewState::releaseInputRequested, &listening,
            [&order]() { order << QStringLiteral("release"); });
    int epochAtOpen = -1;
    screen_->sheets()->add(SessionSheets::kReport, [&]() -> QCoro::Task<bool> {
        order << QStringLiteral("report");
        // Read inside the opener, because only there can it be seen that the pause came before the
        // sheet and not after it.
        epochAtOpen = screen_->stageEpoch();
        co_return false;
    });
    const int epoch = screen_->stageEpoch();
    tools_->run(QStringLiteral("openReport"));
    drainEvents();
    QCOMPARE(order, (QStringList{"release", "report"}));
    QCOMPARE(epochAtOpen, epoch + 1);

    // The folder browser that sent something opens the files panel.
    screen_->sheets()->add(SessionSheets::kFolderBrowser,
                           []() -> QCoro::Task<bool> { co_return true; });
    QCoro::Task<> browsing = tools_->browseFolder();
    drainEvents();
    // The browser's answer of true means that something was sent, and this opens the panel on tab
    // 1, the files, so its progress can be seen.
    QVERIFY(screen_->sidePanelOpen());
    QCOMPARE(screen_->panelTab(), 1);
}

void TestViewerTools::openingTheMoreMenuPausesTheStage() {
    const int epoch = screen_->stageEpoch();
    // Goes through the tools, which pause the stage on the change from closed to open.
    tools_->setMoreOpen(true);
    QVERIFY(screen_->toolbar()->moreOpen());
    QCOMPARE(screen_->stageEpoch(), epoch + 1);
    // Open already: nothing more.
    tools_->setMoreOpen(true);
    QCOMPARE(screen_->stageEpoch(), epoch + 1);
    QVERIFY(screen_->dismissControls());
    QVERIFY(!screen_->toolbar()->moreOpen());
}

void TestViewerTools::noticeActionRunsOnceAndStays() {
    // "Ready on the computer clipboard." with "Paste on computer": it stays until used.
    kit::setClock(&clock_);
    NoticeHost* notices = screen_->notices();
    int ran = 0;
    notices->showWithAction(QStringLiteral("Ready on the computer clipboard."),
                            QStringLiteral("Paste on computer"), [&ran]() { ++ran; });
    QVERIFY(notices->shown());
    QCOMPARE(notices->actionLabel(), QStringLiteral("Paste on computer"));
    // Ten times as long as a plain notice lasts. A notice with an action has no time limit, since
    // it may be the only way to finish what it tells of.
    clock_.advance(NoticeHost::kShowMs * 10);
    QVERIFY(notices->shown());
    // Running the action also closes the notice and drops the action, so the second call below
    // finds nothing to run.
    notices->runAction();
    QCOMPARE(ran, 1);
    QVERIFY(!notices->shown());
    notices->runAction();
    QCOMPARE(ran, 1);
    // A plain notice after it has no action.
    notices->show(QStringLiteral("Done"));
    QVERIFY(notices->actionLabel().isEmpty());
    clock_.advance(NoticeHost::kShowMs);
    QVERIFY(!notices->shown());
    kit::setClock(nullptr);
}

void TestViewerTools::pasteThatDidNotPasteIsTold() {
    // The fake clock is not advanced in this test, so the short notice cannot run out between its
    // arrival and the checks. The wait for it below is in real time.
    kit::setClock(&clock_);
    QVERIFY(tools_->canPaste());
    QCoro::Task<> pasting = tools_->pasteFromDevice();
    drainEvents();
    // The held input goes first.
    QVERIFY(!sentOfType(QStringLiteral("input.release")).isEmpty());
    // Without the session actions' permission nothing is pasted: the result is told in a short
    // notice, never the staying one.
    QVERIFY(QTest::qWaitFor([&] { return screen_->notices()->shown(); }, 5000));
    QVERIFY(!screen_->notices()->text().isEmpty());
    QVERIFY2(screen_->notices()->text() != QStringLiteral("Ready on the computer clipboard."),
             qPrintable(screen_->notices()->text()));
    QVERIFY(screen_->notices()->actionLabel().isEmpty());
    kit::setClock(nullptr);
}

void TestViewerTools::quickMenuRunsTheChosenToolAfterItClosed() {
    int shown = 0;
    int ran = 0;
    // Starts as true so that the check at the end can pass only if the chosen tool really ran and
    // found the menu closed.
    bool openWhileRunning = true;
    // The quick menu is a coroutine that returns the chosen tool as a function and does not run
    // it. This one stays open for 500 ms on the fake clock, which gives the test time to act while
    // it shows.
    screen_->sheets()->setQuickMenu([&]() -> QCoro::Task<std::function<void()>> {
        ++shown;
        co_await clock_.sleep(500);
        co_return [&]() {
            ++ran;
            openWhileRunning = tools_->quickMenuOpen();
        };
    });
    screen_->setKeyboardOpen(true);
    const int epoch = screen_->stageEpoch();
    QCoro::Task<> first = tools_->openQuickMenu();
    drainEvents();
    QCOMPARE(shown, 1);
    QVERIFY(tools_->quickMenuOpen());
    QVERIFY(!screen_->keyboardOpen());
    QCOMPARE(screen_->stageEpoch(), epoch + 1);
    // A second opening while it shows does nothing.
    QCoro::Task<> second = tools_->openQuickMenu();
    drainEvents();
    QCOMPARE(shown, 1);
    // Nothing runs while the menu is open. Its function is called once the 500 ms are over and the
    // menu counts as closed, so a tool that opens a sheet of its own does not find this one in the
    // way.
    QCOMPARE(ran, 0);
    clock_.advance(500);
    drainEvents();
    QCOMPARE(ran, 1);
    QVERIFY(!openWhileRunning);
    QVERIFY(!tools_->quickMenuOpen());

    // The session ended while the sheet was open: the chosen tool does not run.
    QCoro::Task<> third = tools_->openQuickMenu();
    drainEvents();
    QCOMPARE(shown, 2);
    // The end comes between the opening and the choice. The menu still returns its function, but
    // the session is looked at again before the call, so the count stays at 1.
    session_->context().setStatus(QStringLiteral("Ended"));
    QVERIFY(session_->terminal());
    clock_.advance(500);
    drainEvents();
    QCOMPARE(ran, 1);
}

void TestViewerTools::quickMenuNotWhileThePanelIsOpen() {
    int shown = 0;
    screen_->sheets()->setQuickMenu([&]() -> QCoro::Task<std::function<void()>> {
        ++shown;
        // An empty function stands for closing the menu without a choice. It has to be checked
        // before it is called, as calling it would throw.
        co_return std::function<void()>();
    });
    // The panel covers the place of the menu, so the request is dropped, not kept for later: after
    // the panel closes it takes a new call to show the menu.
    screen_->setSidePanelOpen(true);
    QCoro::Task<> opening = tools_->openQuickMenu();
    drainEvents();
    QCOMPARE(shown, 0);
    screen_->setSidePanelOpen(false);
    QCoro::Task<> again = tools_->openQuickMenu();
    drainEvents();
    QCOMPARE(shown, 1);
}

// --- the choosers ---

void TestViewerTools::zoomChooserSetsAndRecentres() {
    const int epoch = screen_->stageEpoch();
    // The tool opens the question and returns; the answer comes later through choose(), which
    // takes the place in the list. Opening it pauses the stage once.
    tools_->run(QStringLiteral("chooseZoom"));
    drainEvents();
    QVERIFY(screen_->picker()->open());
    QCOMPARE(screen_->picker()->title(), QStringLiteral("Zoom"));
    QCOMPARE(pickerLabels(), (QStringList{"Fit to window *", "150%", "200%", "300%"}));
    QCOMPARE(screen_->stageEpoch(), epoch + 1);
    screen_->picker()->choose(1);
    drainEvents();
    QCOMPARE(stage_->zoom(), 1.5);
    // Moved off centre, then "Fit to window": back to the whole screen, centred.
    input_->setPanCenter(QPointF(0.7, 0.3));
    drainEvents();
    tools_->run(QStringLiteral("chooseZoom"));
    drainEvents();
    QCOMPARE(pickerLabels(), (QStringList{"Fit to window", "150% *", "200%", "300%"}));
    // "Fit to window" resets the centre along with the zoom. Otherwise the next zoom would start
    // from the old corner.
    screen_->picker()->choose(0);
    drainEvents();
    QCOMPARE(stage_->zoom(), 1.0);
    QCOMPARE(stage_->panCenter(), QPointF(0.5, 0.5));
}

void TestViewerTools::qualityChooserPausesFirstAndAsksTheHost() {
    QSignalSpy released(screen_.get(), &SessionViewState::releaseInputRequested);
    const int epoch = screen_->stageEpoch();
    tools_->run(QStringLiteral("chooseQuality"));
    drainEvents();
    QVERIFY(screen_->picker()->open());
    QCOMPARE(released.size(), 1);
    QCOMPARE(screen_->stageEpoch(), epoch + 1);
    QCOMPARE(screen_->picker()->title(), QStringLiteral("Video quality"));
    QCOMPARE(pickerLabels(), (QStringList{"Automatic *", "High detail", "Balanced", "Data saver"}));
    // The fourth option. The host is asked once, and the session takes the new value at once: this
    // test plays no answer from the host.
    screen_->picker()->choose(3);
    drainEvents();
    const QList<Json> set = sentOfType(QStringLiteral("quality.set"));
    QCOMPARE(set.size(), 1);
    QCOMPARE(getString(set[0], "value"), std::optional<QString>(QStringLiteral("Data saver")));
    QCOMPARE(session_->quality(), QStringLiteral("Data saver"));
}

void TestViewerTools::touchModeChooserStoresTheChoice() {
    QList<bool> stored;
    SessionViewState::Inputs in;
    // The screen does not store the setting itself but hands it to this function, so the test sees
    // exactly what would be kept.
    in.setTouchpadMode = [&stored](bool on) { stored << on; };
    screen_->setInputs(std::move(in));
    screen_->setTouchSeen(true);
    // Drawing is on beforehand to show that choosing a touch mode ends it.
    input_->setDrawing(true);
    tools_->run(QStringLiteral("chooseTouchMode"));
    drainEvents();
    QVERIFY(screen_->picker()->open());
    QCOMPARE(pickerLabels(), (QStringList{"Direct touch *", "Touchpad"}));
    const QVariantList options = screen_->picker()->options();
    QVERIFY(options[1]
                .toMap()
                .value(QStringLiteral("hint"))
                .toString()
                .startsWith(QStringLiteral("Move one finger")));
    // Taken after the question has opened, so the pause from opening it is not counted. The one
    // step seen below comes from the choice itself.
    const int epoch = screen_->stageEpoch();
    screen_->picker()->choose(1);
    drainEvents();
    QVERIFY(tools_->trackpad());
    QVERIFY(!input_->drawing());
    QCOMPARE(stored, QList<bool>{true});
    QCOMPARE(screen_->stageEpoch(), epoch + 1);
    bool selected = false;
    for (const SessionMenuAction& a : tools_->viewerTools())
        if (a.label == QLatin1String("Touch input mode"))
            selected = a.selected;
    QVERIFY(selected);
}

void TestViewerTools::displayChooserLabelsAndSwitches() {
    // The host's grant of two displays: the first is selected, counted from zero. One name is a
    // number and the other a real name, so the picker shows both kinds of label.
    session_->channel()->receiveMessage(
        toQString(dumpJson(Json{{"type", "display.access"},
                                {"count", 2},
                                {"selected", 0},
                                {"names", Json::array({"1", "Dell U2720"})}})));
    drainEvents();
    QCOMPARE(session_->displays()->displayNames().size(), 2);
    tools_->run(QStringLiteral("chooseDisplay"));
    drainEvents();
    QVERIFY(screen_->picker()->open());
    QCOMPARE(screen_->picker()->title(), QStringLiteral("Switch display"));
    QCOMPARE(pickerLabels(), (QStringList{"Display 1 *", "Dell U2720"}));
    bridge_->sent.clear();
    screen_->picker()->choose(1);
    drainEvents();
    const QList<Json> select = sentOfType(QStringLiteral("display.select"));
    QCOMPARE(select.size(), 1);
    // The index sent is the place in the host's own list, from zero, and not the number in the
    // label.
    QCOMPARE(getInt(select[0], "index"), std::optional<qint64>(1));
}

void TestViewerTools::dismissedChooserChangesNothing() {
    tools_->run(QStringLiteral("chooseZoom"));
    drainEvents();
    // Closing the question is an answer of its own, which must not be taken for the first option.
    // For the quality that would send "Automatic" to the host.
    screen_->picker()->dismiss();
    drainEvents();
    QCOMPARE(stage_->zoom(), 1.0);
    tools_->run(QStringLiteral("chooseQuality"));
    drainEvents();
    bridge_->sent.clear();
    screen_->picker()->dismiss();
    drainEvents();
    QVERIFY(sentOfType(QStringLiteral("quality.set")).isEmpty());
    // The screen went while the question was open: nothing applies.
    tools_->run(QStringLiteral("chooseZoom"));
    drainEvents();
    QVERIFY(screen_->picker()->open());
    // The screen's going settles the open question without a choice, so the waiting coroutine ends
    // here and does not touch a stage that may be gone by then.
    screen_->screenGoing();
    drainEvents();
    QCOMPARE(stage_->zoom(), 1.0);
}

QTEST_MAIN(TestViewerTools)
#include "tst_viewer_tools.moc"
