// Connection details and the host tools in a real window on the suite's X screen, in English and
// Arabic: the session screen over real sessions whose media bridge end is scripted. Each state is
// checked in the window and saved under the screens folder as session-details-*.png and
// session-host-tools-*.png.
#include <QtQml/qqmlextensionplugin.h>
#include <QFile>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "app/core/api/api.h"
#include "app/core/design/kelvo_theme.h"
#include "app/core/fonts.h"
#include "app/media_bridge/media_stream_native.h"
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/media_bridge/rtc_video_renderer.h"
#include "app/media_bridge/web_rtc.h"
#include "app/session/remote_session.h"
#include "app/session/session_channel.h"
#include "app/session_screen/connection_details.h"
#include "app/session_screen/session_view_state.h"
#include "app/session_services/session_verification.h"
#include "tests/support/await.h"
#include "tests/support/screen_items.h"
#include "tests/support/task.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/fake_clock.h"
#include "toolkit/method_channel.h"

Q_IMPORT_QML_PLUGIN(Kelvo_CorePlugin)
Q_IMPORT_QML_PLUGIN(Kelvo_KitPlugin)
Q_IMPORT_QML_PLUGIN(Kelvo_SessionPlugin)
Q_IMPORT_QML_PLUGIN(Kelvo_SessionScreenPlugin)

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// The media bridge's native end: a microphone for a call, success for every other call.
struct AnsweringBridge {
    // The reset comes first, so nothing an earlier row left in WebRTC reaches this one; the
    // messenger then points at the app end of this object's own link, and the handler answers on
    // the other end.
    AnsweringBridge() {
        WebRTC::resetForTesting();
        WebRTC::setMessenger(link.appEnd());
        methods.setMethodCallHandler([](const MethodCall& call, MethodResult result) {
            // One live, enabled audio track and no video: what startCall() in hostTools gets as
            // its microphone.
            if (call.method == QLatin1String("getUserMedia"))
                return result.success(QVariantMap{
                    {"streamId", "MIC1"},
                    {"audioTracks", QVariantList{QVariantMap{{"id", "A1"},
                                                             {"label", "audio"},
                                                             {"kind", "audio"},
                                                             {"enabled", true},
                                                             {"remote", false},
                                                             {"readyState", "live"},
                                                             {"settings", QVariantMap{}}}}},
                    {"videoTracks", QVariantList{}}});
            // The reply has to carry a texture id, unlike the empty success below, because
            // hostTools initializes a renderer.
            if (call.method == QLatin1String("createVideoRenderer"))
                return result.success(QVariantMap{{"textureId", 7}});
            result.success(QVariant());
        });
    }
    ~AnsweringBridge() { WebRTC::resetForTesting(); }
    // Declared before methods, which is built from link.nativeEnd(), and so also destroyed after
    // it.
    MessengerLink link;
    MethodChannel methods{link.nativeEnd(), QString::fromLatin1(kWebRtcMethodChannel)};
};

// QString::arg replaces every %1 at once, so one call puts the same fingerprint into the video
// section and the data channel section.
QString sdpWith(const QString& fingerprint) {
    return QStringLiteral(
               "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
               "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=fingerprint:%1\r\na=setup:actpass\r\n"
               "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fingerprint:%1\r\n")
        .arg(fingerprint);
}

// SHA-256 is 32 bytes, so the pair is repeated 32 times with colons between: "AB" gives "sha-256
// AB:AB:...:AB".
QString fingerprint(const char* pair) {
    QStringList pairs;
    for (int i = 0; i < 32; ++i)
        pairs.append(QString::fromLatin1(pair));
    return QStringLiteral("sha-256 ") + pairs.join(QLatin1Char(':'));
}

// Both checks of one session run their exchange, so the viewer's derives its code.
void deriveViewerCode(SessionVerification& viewer) {
    // The host half exists only inside this function and takes the viewer's session id, so both
    // halves belong to one session. Its commitment reaches the viewer before any nonce is
    // exchanged. Each fingerprint goes in twice, as one side's local and the other's remote
    // description: AB is the host's, CD the viewer's. A mismatch there would give the two sides
    // different inputs.
    SessionVerification host(true, viewer.sessionId());
    viewer.peerCommitment(*host.commitment());
    host.localDescription(sdpWith(fingerprint("AB")));
    viewer.remoteDescription(sdpWith(fingerprint("AB")));
    viewer.localDescription(sdpWith(fingerprint("CD")));
    host.remoteDescription(sdpWith(fingerprint("CD")));
    // Both takeNonce() results are dereferenced unchecked, so the steps above must already have
    // made each nonce available. The viewer's goes over first, then the host's comes back.
    host.peerNonce(*viewer.takeNonce());
    viewer.peerNonce(*host.takeNonce());
}

// A viewer's link: 30 frames a second, 2 of 100 packets lost, 41.6 ms, a relayed pair.
QList<StatsReport> measuredLink() {
    // packetsReceived leaves out the lost packets, so 98 received and 2 lost make the 100. WebRTC
    // reports the round trip in seconds: 0.0416 is 41.6 ms.
    return {
        {QStringLiteral("IN"),
         QStringLiteral("inbound-rtp"),
         {{"kind", "video"},
          {"framesPerSecond", 30.0},
          {"packetsLost", 2},
          {"packetsReceived", 98}}},
        {QStringLiteral("CP"),
         QStringLiteral("candidate-pair"),
         {{"state", "succeeded"}, {"currentRoundTripTime", 0.0416}}},
    };
}

}  // namespace

// Each row builds its own bridge, session and window: makeSession() first, then whatever state the
// row needs, then open(), which hands the session to the QML. cleanup() takes them apart again,
// while the folder, the clock and the Api serve the whole run.
class TestDetailsScreens : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void connectionDetails_data();
    void connectionDetails();
    void hostTools_data();
    void hostTools();

private:
    void makeSession(bool host);
    void open(bool arabic, QSize size);
    bool shot(const QString& name);
    // Searches below Frame.qml's root only; a popup is not found here, since Qt Quick parents it
    // to the window's overlay.
    QQuickItem* item(const QString& name) { return findItem(view_->rootObject(), name); }
    // Searches from the window's content item, which also holds the overlay, so the details
    // dialog's items are looked up through this one.
    QQuickItem* anywhere(const QString& name) { return findItem(view_->contentItem(), name); }
    // The view is dereferenced without a check, so a caller waits until "sessionView" exists. A
    // state of another type comes back as null.
    SessionViewState* screen() {
        return qobject_cast<SessionViewState*>(
            item(QStringLiteral("sessionView"))->property("state").value<QObject*>());
    }

    // Members are destroyed in reverse order: the window before the session it shows, the session
    // before its bridge, and the Api, clock and folder last.
    QTemporaryDir dir_;
    FakeClock clock_;
    std::unique_ptr<Api> api_;
    std::unique_ptr<AnsweringBridge> bridge_;
    std::unique_ptr<RemoteSession> session_;
    std::unique_ptr<QQuickView> view_;
    // Set by open() and read by shot() for the language ending of the picture's name.
    bool arabic_ = false;
};

void TestDetailsScreens::initTestCase() {
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "runs on the suite's X screen");
    registerInterfaceFont();
    // The Api and the sessions share clock_, so they run on the same fake time.
    api_ = std::make_unique<Api>(clock_, QStringLiteral("http://127.0.0.1:9"));
    // Written once and loaded by every open(). The property names session and arabic must match
    // those open() sets by string.
    QFile f(dir_.filePath(QStringLiteral("Frame.qml")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(R"(import QtQuick
import Kelvo.Core
import Kelvo.Session
import Kelvo.SessionScreen
Rectangle {
    property bool arabic: false
    property RemoteSession session: null
    color: KelvoStyle.theme.background
    SessionView {
        anchors.fill: parent
        session: parent.session
        arabic: parent.arabic
    }
}
)");
}

void TestDetailsScreens::cleanup() {
    // The window goes first because its items are bound to the session. dispose() then runs while
    // the session and the bridge still exist, and draining lets the work it queued finish before
    // either is destroyed. The session may be null, since cleanup also runs after a row that
    // failed early.
    view_.reset();
    if (session_)
        session_->dispose();
    drainEvents();
    session_.reset();
    bridge_.reset();
}

void TestDetailsScreens::makeSession(bool host) {
    // Made before the session, so that WebRTC already has a messenger for whatever the session
    // calls.
    bridge_ = std::make_unique<AnsweringBridge>();
    session_ = std::make_unique<RemoteSession>(*api_, host, RemoteSession::Options{}, clock_);
    SessionContext& ctx = session_->context();
    ctx.sessionId = QStringLiteral("details-shots");
    // The check takes the session's own role and id. A viewer's is left unconfirmed and without a
    // code, which connectionDetails() then derives through deriveViewerCode().
    ctx.verification = std::make_unique<SessionVerification>(host, ctx.sessionId);
    // The host compared the codes: the viewer's messages (marks, the call's answer) are taken.
    if (host)
        ctx.verification->markConfirmed();
    // Written straight into the context in place of a real pairing and negotiation; these fields
    // together make the session count as connected to a named person.
    ctx.approved = true;
    ctx.everApproved = true;
    ctx.connected = true;
    ctx.status = QStringLiteral("Connected");
    ctx.peerName = QStringLiteral("Vera Lindqvist");
    // The channel is handed over already open, so no opening event has to be scripted, and later
    // receiveMessage() calls act on a bound channel.
    session_->channel()->bindData(
        std::make_shared<RTCDataChannelNative>(QStringLiteral("PC1"), QStringLiteral("kelvo"),
                                               QStringLiteral("DC1"), RTCDataChannelState::Open));
    drainEvents();
}

void TestDetailsScreens::open(bool arabic, QSize size) {
    arabic_ = arabic;
    view_ = std::make_unique<QQuickView>();
    // The linked modules keep their QML in the program's resources, where the engine looks for
    // imports only when told to.
    view_->engine()->addImportPath(QStringLiteral("qrc:/"));
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->resize(size);
    view_->setSource(QUrl::fromLocalFile(dir_.filePath(QStringLiteral("Frame.qml"))));
    QVERIFY2(
        view_->status() == QQuickView::Ready,
        qPrintable(view_->errors().isEmpty() ? QString() : view_->errors().first().toString()));
    // The style is a singleton of one engine, so every new window needs its theme set again. The
    // lookup follows setSource() because the type id is known only after the module has been
    // imported.
    auto* style = view_->engine()->singletonInstance<KelvoStyle*>(
        qmlTypeId("Kelvo.Core", 1, 0, "KelvoStyle"));
    QVERIFY(style);
    // shot() waits for this same theme, so the two calls must be changed together.
    style->setTheme(KelvoTheme::make(false, false));
    // Language and session are set before show(), so the window is first exposed with both in
    // place.
    view_->rootObject()->setProperty("arabic", arabic);
    view_->rootObject()->setProperty("session", QVariant::fromValue(session_.get()));
    view_->show();
    QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
}

// Waits for the theme to settle, so no picture catches a colour halfway through a change. False
// means a timeout, an empty grab or a failed save. "details" in Arabic becomes
// session-details-ar.png.
bool TestDetailsScreens::shot(const QString& name) {
    if (!until([&] { return themeSettled(view_.get(), KelvoTheme::make(false, false)); }))
        return false;
    const QImage image = view_->grabWindow();
    return !image.isNull() &&
           image.save(screensDir() + QStringLiteral("/session-") + name + QLatin1Char('-') +
                      (arabic_ ? "ar" : "en") + QStringLiteral(".png"));
}

void TestDetailsScreens::connectionDetails_data() {
    QTest::addColumn<bool>("arabic");
    QTest::newRow("en") << false;
    QTest::newRow("ar") << true;
}

// The dialog over the viewer's screen: eight lines as the session measured them, the security
// code left to right, the note and the three actions; Close takes it away.
void TestDetailsScreens::connectionDetails() {
    QFETCH(bool, arabic);
    makeSession(false);
    deriveViewerCode(*session_->context().verification);
    QVERIFY(session_->verification()->code());
    // The report goes straight into the session's measuring step and is awaited, so the figures
    // are there before the dialog reads them.
    QVERIFY(waitUntilReady(startTask(session_->_measure(measuredLink()))));
    open(arabic, QSize(900, 700));
    QVERIFY(until([&] { return item(QStringLiteral("sessionView")) != nullptr; }));
    SessionViewState* state = screen();
    QVERIFY(state);
    QMetaObject::invokeMethod(state, "showDiagnostics");
    QVERIFY(until([&] { return shown(anywhere(QStringLiteral("detailsLine7"))); }));
    const QStringList lines = state->connectionDetails()->lines();
    QCOMPARE(lines.size(), 8);
    for (int i = 0; i < lines.size(); ++i)
        QCOMPARE(anywhere(QStringLiteral("detailsLine%1").arg(i))->property("text").toString(),
                 lines.at(i));
    QQuickItem* code = anywhere(QStringLiteral("detailsSecurityCode"));
    QVERIFY(shown(code));
    // U+2066 and U+2069 isolate the whole line left to right, so the code keeps its order even
    // after an Arabic label.
    QCOMPARE(code->property("text").toString(),
             QChar(0x2066) +
                 (arabic ? QString::fromUtf8("رمز الأمان") : QStringLiteral("Security code")) +
                 QStringLiteral("  ") + *session_->verification()->code() + QChar(0x2069));
    QVERIFY(shown(anywhere(QStringLiteral("detailsReportNote"))));
    QQuickItem* save = anywhere(QStringLiteral("detailsSaveReport"));
    QQuickItem* copy = anywhere(QStringLiteral("detailsCopyPrompt"));
    QQuickItem* close = anywhere(QStringLiteral("detailsClose"));
    QVERIFY(shown(save) && shown(copy) && shown(close));
    QVERIFY(shot(QStringLiteral("details")));
    // On one row, in order from the start edge: Close, Copy troubleshooting prompt, Save report.
    const auto x = [](QQuickItem* i) { return i->mapToScene(QPointF(0, 0)).x(); };
    const auto y = [](QQuickItem* i) { return i->mapToScene(QPointF(0, 0)).y(); };
    QCOMPARE(y(close), y(save));
    QCOMPARE(y(copy), y(save));
    // The start edge is the left in English and the right in Arabic, so the same order gives Close
    // the smallest x in English and the largest in Arabic.
    QVERIFY2(
        arabic ? x(save) < x(copy) && x(copy) < x(close) : x(close) < x(copy) && x(copy) < x(save),
        "the actions' order");

    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centreOf(close));
    // Two things have to go: the state's details object and the dialog's items in the window,
    // which may disappear later.
    QVERIFY(until([&] { return state->connectionDetails() == nullptr; }));
    QVERIFY(until([&] { return !shown(anywhere(QStringLiteral("detailsLine0"))); }));
}

void TestDetailsScreens::hostTools_data() {
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<bool>("call");
    QTest::newRow("en") << false << false;
    QTest::newRow("ar") << true << false;
    QTest::newRow("en, on a call") << false << true;
    QTest::newRow("ar, on a call") << true << true;
}

// The host sharing screen with its tools: the row in its order, the call card above it while a
// call is on.
void TestDetailsScreens::hostTools() {
    QFETCH(bool, arabic);
    QFETCH(bool, call);
    makeSession(true);
    // The mark has to be there before the window opens: "Clear marks" shows only while there are
    // marks, and the end of this test clears it.
    session_->channel()->receiveMessage(QStringLiteral(R"({"type":"annotation","x":0.3,"y":0.4})"));
    // The stream is set only after the renderer has finished initializing, which needs the event
    // loop that until() runs.
    QCoro::Task<> making = session_->renderer()->initialize();
    QVERIFY(until([&] { return making.isReady(); }));
    session_->renderer()->setSrcObject(
        std::make_shared<MediaStreamNative>(QStringLiteral("shared"), QStringLiteral("local")));
    drainEvents();
    if (call) {
        // The order follows a real call: startCall() takes the microphone from the bridge, then
        // the viewer's accept moves the phase to active. Muting comes last, once there is a call
        // to mute.
        QVERIFY(waitUntilReady(startTask(session_->startCall())));
        session_->channel()->receiveMessage(QStringLiteral(R"({"type":"call.accept"})"));
        QVERIFY(until([&] { return session_->callPhase() == CallPhase::active; }));
        session_->setMicMuted(true);
    }
    open(arabic, QSize(900, 900));
    QVERIFY(until([&] { return shown(item(QStringLiteral("hostToolsCard"))); }));
    for (const char* name :
         {"hostToolChangeScreen", "hostToolSwitching", "hostToolFolder", "hostToolQuality",
          "hostToolRecord", "hostToolClearMarks", "hostToolReport"})
        QVERIFY2(shown(item(QString::fromLatin1(name))), name);
    // The call button and the call card replace each other, so exactly one of them shows in each
    // row.
    QCOMPARE(shown(item(QStringLiteral("hostToolCall"))), !call);
    QCOMPARE(shown(item(QStringLiteral("hostCallCard"))), call);
    if (call) {
        QVERIFY(shown(item(QStringLiteral("hostCallMic"))));
        QVERIFY(item(QStringLiteral("hostCallStatus"))
                    ->property("text")
                    .toString()
                    .contains(QStringLiteral("Vera Lindqvist")));
        // The call card stands above the tools.
        QVERIFY(item(QStringLiteral("hostCallCard"))->mapToScene(QPointF(0, 0)).y() <
                item(QStringLiteral("hostToolsCard"))->mapToScene(QPointF(0, 0)).y());
    }
    // The tool row wraps in reading order: the first tool at the start edge.
    QQuickItem* first =
        item(call ? QStringLiteral("hostToolChangeScreen") : QStringLiteral("hostToolCall"));
    QQuickItem* card = item(QStringLiteral("hostToolsCard"));
    // start is the gap left of the tool, end the gap right of it. In a card 400 wide, a tool 100
    // wide at x = 16 gives 16 and 400 - 116 = 284, so it stands at the left; mirrored for Arabic,
    // the two swap.
    const qreal start = first->mapToItem(card, QPointF(0, 0)).x();
    const qreal end = card->width() - first->mapToItem(card, QPointF(first->width(), 0)).x();
    QVERIFY2(arabic ? end < start : start < end, "the first tool at the start edge");
    QVERIFY(shot(call ? QStringLiteral("host-tools-call") : QStringLiteral("host-tools")));

    // "Clear marks" goes with the marks.
    QQuickItem* clear = item(QStringLiteral("hostToolClearMarks"));
    // Clicked after the picture, which still needs the button in it. The click must first empty
    // the session's list; the button then hides as a result.
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centreOf(clear));
    QVERIFY(until([&] { return session_->annotationList().isEmpty(); }));
    QVERIFY(until([&] { return !shown(item(QStringLiteral("hostToolClearMarks"))); }));
}

QTEST_MAIN(TestDetailsScreens)
#include "tst_details_screens.moc"
