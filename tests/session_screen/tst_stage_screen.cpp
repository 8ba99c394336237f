// The viewer's stage in the application's real window with a live picture: a private X screen
// painted blue with an orange middle is captured by the real media bridge and sent over a real
// WebRTC connection (two peer connections in this process, inside a network namespace of its
// own) to a viewer session, whose renderer the stage draws. The picture is read back from the
// window: fitted below the band, then filled at full width; the press of "Request control"
// reaches the other end over the connection's data channel. Screenshots in both languages and
// both themes go under the screens folder.
#include <QProcess>
#include <QQuickItem>
#include <QtTest>
#include <memory>

#include <qcoro/qcorotask.h>

#include "app/core/state/workspace.h"
#include "app/media_bridge/media_stream_native.h"
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/media_bridge/rtc_peer_connection_native.h"
#include "app/media_bridge/rtc_video_renderer.h"
#include "app/media_bridge/rtc_video_view.h"
#include "app/media_bridge/web_rtc.h"
#include "app/session/remote_session.h"
#include "app/session/session_channel.h"
#include "app/session/session_control.h"
#include "app/session_screen/stage_video.h"
#include "app/session_screen/stage_view.h"
#include "app/shell/workspace_view_model.h"
#include "native/media_bridge/media_bridge_plugin.h"
#include "tests/account/app_window_fixture.h"
#include "tests/support/bridge_client.h"
#include "tests/support/loopback_call.h"
#include "tests/support/network_namespace.h"
#include "tests/support/test_server_process.h"
#include "tests/support/x_colour_painter.h"
#include "tests/support/xvfb_display.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

const QColor kBlue(20, 40, 200);
const QColor kOrange(230, 120, 20);
const QColor kStageBackground(0x07, 0x10, 0x1D);
constexpr int kTolerance = 40;
// The shared screen: 16:10.
const QSize kRemote(1920, 1200);
// The private screen the outer run started, as ":N"; set only inside the test's namespace.
constexpr const char* kRemoteDisplayVariable = "KELVO_STAGE_REMOTE_DISPLAY";

// One end of the call.
struct End : LoopbackEnd {
    bool connected = false;
};

}  // namespace

class TestStageScreen : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void livePictureFitsBelowTheBandAndFills_data();
    void livePictureFitsBelowTheBandAndFills();

private:
    void wire(End& from, End& to);
    void connect();
    QRect windowRect(QQuickItem* i) const {
        return i->mapRectToScene(QRectF(0, 0, i->width(), i->height())).toAlignedRect();
    }
    // Waits until the window shows `colour` at `at`, so frames from before a change are past.
    bool shows(QPoint at, const QColor& colour, QImage* shot, int timeoutMs = 15000);
    void save(const QString& name);

    TestServerProcess server_;
    ServerAccounts accounts_;
    std::unique_ptr<XColourPainter> painter_;
    std::unique_ptr<MessengerLink> link_;
    std::unique_ptr<native::MediaBridgePlugin> plugin_;
    AppWindowFixture win_;
    End host_, viewer_;
    MediaStreamPtr captured_;
    std::shared_ptr<RTCDataChannelNative> hostChannel_;
    std::shared_ptr<RTCDataChannelNative> viewerChannel_;
    QStringList hostReceived_;
    RemoteSession* session_ = nullptr;
    QString theme_;
};

void TestStageScreen::initTestCase() {
    const QByteArray remoteScreen = qgetenv(kRemoteDisplayVariable);
    if (remoteScreen.isEmpty())
        QSKIP("needs a network namespace (run as root)");
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "the window shows on the suite's X screen");
    QVERIFY2(server_.start(), qPrintable(server_.errorOutput()));
    accounts_.base = server_.baseUrl().toString();
    painter_ = std::make_unique<XColourPainter>(remoteScreen);
    QVERIFY(painter_->isOpen());
    QVERIFY(painter_->fill(QRect(QPoint(0, 0), kRemote), kBlue));
    QVERIFY(painter_->fill(
        QRect(kRemote.width() / 3, kRemote.height() / 3, kRemote.width() / 3, kRemote.height() / 3),
        kOrange));
    // The window is already on the suite's screen; what the bridge captures is the private one.
    qputenv("DISPLAY", remoteScreen);
    RTCVideoView::registerQmlType();
}

void TestStageScreen::cleanupTestCase() {
    painter_.reset();
}

void TestStageScreen::init() {
    WebRTC::resetForTesting();
    link_ = std::make_unique<MessengerLink>();
    plugin_ = std::make_unique<native::MediaBridgePlugin>(link_->nativeEnd());
    WebRTC::setMessenger(link_->appEnd());
    QCoro::waitFor(WebRTC::initialize({{"logSeverity", "none"}}));
    hostReceived_.clear();
}

void TestStageScreen::cleanup() {
    // The window takes the session (and its renderer) with it before the call goes.
    win_.close();
    session_ = nullptr;
    viewerChannel_.reset();
    hostChannel_.reset();
    for (End* end : {&host_, &viewer_}) {
        if (end->pc)
            QCoro::waitFor(end->pc->close());
        end->pc.reset();
        end->held.clear();
        end->remoteSet = false;
        end->connected = false;
    }
    if (captured_)
        QCoro::waitFor(captured_->dispose());
    captured_.reset();
    plugin_.reset();
    link_.reset();
    WebRTC::resetForTesting();
}

void TestStageScreen::wire(End& from, End& to) {
    from.pc->onConnectionState = [&from](RTCPeerConnectionState s) {
        if (s == RTCPeerConnectionState::Connected)
            from.connected = true;
    };
    passCandidates(from, to);
}

// The host's end captures the private screen and offers it with the session's data channel;
// the viewer's end hands the channel to the session and the picture to its renderer.
void TestStageScreen::connect() {
    host_.pc = QCoro::waitFor(createPeerConnection({{"iceServers", QVariantList{}}}));
    viewer_.pc = QCoro::waitFor(createPeerConnection({{"iceServers", QVariantList{}}}));
    wire(host_, viewer_);
    wire(viewer_, host_);
    QList<RTCTrackEvent> tracks;
    viewer_.pc->onTrack = [&tracks](const RTCTrackEvent& e) { tracks.append(e); };
    viewer_.pc->onDataChannel = [this](std::shared_ptr<RTCDataChannelNative> c) {
        viewerChannel_ = c;
    };
    RTCDataChannelInit init;
    init.id = 0;
    hostChannel_ = QCoro::waitFor(host_.pc->createDataChannel("kelvo", init));
    hostChannel_->onMessage = [this](const RTCDataChannelMessage& m) {
        if (auto parsed = parseJson(m.text().toUtf8()))
            hostReceived_.append(getString(*parsed, "type").value_or(QString()));
    };
    captured_ = QCoro::waitFor(navigator().mediaDevices().getDisplayMedia({{"video", true}}));
    QCOMPARE(captured_->videoTracks().size(), 1);
    QCoro::waitFor(host_.pc->addTrack(captured_->videoTracks().first(), captured_));

    exchangeDescriptions(host_, viewer_);
    QVERIFY(spinUntil([&] { return host_.connected && viewer_.connected; }, 30000));
    QVERIFY(spinUntil([&] { return !tracks.isEmpty() && viewerChannel_; }, 30000));
    QVERIFY(spinUntil([&] { return viewerChannel_->state() == RTCDataChannelState::Open; }, 15000));

    SessionContext& ctx = session_->context();
    ctx.connected = true;
    session_->channel()->bindData(viewerChannel_);
    session_->controlPart()->takeReady(false);
    QVERIFY(spinUntil([&] { return session_->ready(); }, 10000));
    RTCVideoRenderer* renderer = session_->renderer();
    QCoro::waitFor(renderer->initialize());
    renderer->setSrcObject(tracks.first().streams.first());
    session_->notify();
}

bool TestStageScreen::shows(QPoint at, const QColor& colour, QImage* shot, int timeoutMs) {
    QImage last;
    const bool ok = spinUntil(
        [&] {
            last = win_.view->grabWindow();
            return !last.isNull() && last.rect().contains(at) &&
                   colourNear(last.pixel(at), colour, kTolerance);
        },
        timeoutMs);
    if (shot)
        *shot = last;
    if (!ok && !last.isNull() && last.rect().contains(at))
        qWarning("at (%d, %d): %s", at.x(), at.y(), qPrintable(describeColour(last.pixel(at))));
    return ok;
}

void TestStageScreen::save(const QString& name) {
    QVERIFY(win_.shot(QStringLiteral("session-stage-") + theme_ + QLatin1Char('-'), name));
}

void TestStageScreen::livePictureFitsBelowTheBandAndFills_data() {
    addLanguageAndThemeRows();
}

void TestStageScreen::livePictureFitsBelowTheBandAndFills() {
    QFETCH(bool, arabic);
    QFETCH(bool, dark);
    theme_ = dark ? QStringLiteral("dark") : QStringLiteral("light");
    const QSize window(1280, 800);
    QVERIFY(win_.open(accounts_.base, window));
    Workspace& ws = *win_.workspace;
    ws.setArabic(arabic);
    ws.setDark(dark);
    auto* vm = win_.view->rootObject()->findChild<WorkspaceViewModel*>();
    QVERIFY(vm);
    QVERIFY(win_.settle([&] { return ws.initialized(); }, 10000));
    QVERIFY(!ws.fillLandscape().value_or(false));

    auto session =
        std::make_unique<RemoteSession>(ws.api(), false, RemoteSession::Options{}, win_.fx->clock);
    session_ = session.get();
    SessionContext& ctx = session_->context();
    ctx.sessionId = QStringLiteral("stage-") + theme_ + (arabic ? "-ar" : "-en");
    ctx.verification = std::make_unique<SessionVerification>(false, ctx.sessionId);
    ctx.verification->markConfirmed();
    ctx.approved = true;
    ctx.peerName = arabic ? QString::fromUtf8("نادية حداد") : QStringLiteral("Nadia Haddad");
    vm->takeSession(std::move(session));
    QVERIFY(win_.settle([&] { return win_.item("sessionView") != nullptr; }, 10000));
    // The toolbar hides 4 s after the screen opened; pinned, it stays for the band's checks.
    auto* screenState =
        win_.item("sessionView")->property("state").value<kelvo::app::SessionViewState*>();
    QVERIFY(screenState);
    screenState->toolbar()->togglePin();
    connect();
    if (QTest::currentTestFailed())
        return;

    // The stage takes the whole window once the picture is there.
    QVERIFY(win_.settle(
        [&] {
            auto* video = qobject_cast<StageVideo*>(win_.item("stageVideo"));
            return video && video->isVisible() && video->videoWidth() == kRemote.width() &&
                   video->videoHeight() == kRemote.height() && video->view()->framesDrawn() > 3;
        },
        30000));
    QQuickItem* band = win_.item("stageBand");
    QVERIFY(band);
    QCOMPARE(band->height(), 70.0);
    QVERIFY(!win_.item("sessionHeader")->isVisible());
    // Outside the phone layout the stage takes the keys from the start.
    QVERIFY(win_.settle([&] { return win_.item("stageInput")->hasActiveFocus(); }));

    // Fitted: 16:10 in the 1280 x 730 below the band is 1168 x 730, bars left and right.
    const QRect fitted(56, 70, 1168, 730);
    auto* video = qobject_cast<StageVideo*>(win_.item("stageVideo"));
    QVERIFY(std::abs(windowRect(video).x() - fitted.x()) <= 1);
    QVERIFY(std::abs(windowRect(video).y() - fitted.y()) <= 1);
    QVERIFY(std::abs(windowRect(video).width() - fitted.width()) <= 1);
    QVERIFY(std::abs(windowRect(video).height() - fitted.height()) <= 1);
    QImage shot;
    QVERIFY(shows(fitted.center(), kOrange, &shot));
    const int midY = fitted.center().y();
    // Blue just inside each edge of the picture, the stage's own colour outside it.
    QVERIFY(colourNear(shot.pixel(fitted.left() + 12, midY), kBlue, kTolerance));
    QVERIFY(colourNear(shot.pixel(fitted.right() - 12, midY), kBlue, kTolerance));
    QVERIFY(colourNear(shot.pixel(fitted.left() + 200, fitted.top() + 6), kBlue, kTolerance));
    QVERIFY(colourNear(shot.pixel(fitted.left() + 200, fitted.bottom() - 4), kBlue, kTolerance));
    QVERIFY2(colourNear(shot.pixel(fitted.left() / 2, midY), kStageBackground, 12),
             qPrintable(describeColour(shot.pixel(fitted.left() / 2, midY))));
    QVERIFY2(colourNear(shot.pixel(window.width() - fitted.left() / 2, midY), kStageBackground, 12),
             qPrintable(describeColour(shot.pixel(window.width() - fitted.left() / 2, midY))));
    // Nothing of the picture above its top: the band's corner shows the stage's colour.
    QVERIFY(colourNear(shot.pixel(4, 30), kStageBackground, 12));
    // The orange middle third sits in the middle third of the picture.
    QVERIFY(
        colourNear(shot.pixel(fitted.left() + fitted.width() / 3 + 12, midY), kOrange, kTolerance));
    QVERIFY(
        colourNear(shot.pixel(fitted.left() + fitted.width() / 3 - 12, midY), kBlue, kTolerance));

    // The band's values.
    QCOMPARE(win_.item("stagePeerName")->property("text").toString(), ctx.peerName);
    QCOMPARE(win_.item("connectionWord")->property("text").toString(),
             arabic ? QString::fromUtf8("جيد") : QStringLiteral("Good"));
    QQuickItem* control = win_.item("requestControl");
    QVERIFY(control);
    QCOMPARE(control->property("text").toString(),
             arabic ? QString::fromUtf8("طلب التحكم") : QStringLiteral("Request control"));
    QVERIFY(control->isEnabled());
    QVERIFY(win_.item("stageEnd")->isVisible());
    QVERIFY(win_.settle([] { return true; }, 100, 300));
    save(QStringLiteral("fit"));

    // The request goes to the other end over the data channel.
    QTest::mouseClick(win_.view.get(), Qt::LeftButton, {}, windowRect(control).center());
    QVERIFY(spinUntil([&] { return hostReceived_.contains(QStringLiteral("control.request")); },
                      15000));
    QVERIFY(win_.settle([&] { return !control->isEnabled(); }));
    QCOMPARE(control->property("text").toString(),
             arabic ? QString::fromUtf8("بانتظار الموافقة…")
                    : QString::fromUtf8("Waiting for approval…"));
    save(QStringLiteral("request-pending"));

    // The host allows: its input side announces itself over the data channel and the server's
    // "control" message (handed to the session's control part, as its socket would) grants it;
    // the element becomes the green pill.
    QCoro::waitFor(hostChannel_->send(RTCDataChannelMessage::fromText(toQString(
        dumpJson(Json{{"type", "input.capabilities"}, {"platform", "linux"}, {"text", true}})))));
    session_->controlPart()->onSignal(Json{{"type", "control"}, {"enabled", true}});
    session_->notify();
    const QString youHaveControl =
        arabic ? QString::fromUtf8("لديك التحكم") : QStringLiteral("You have control");
    QVERIFY2(
        win_.settle([&] { return control->property("text").toString() == youHaveControl; }, 15000),
        qPrintable(control->property("text").toString()));
    QVERIFY(!control->isEnabled());
    QVERIFY(shows(windowRect(control).topLeft() + QPoint(4, windowRect(control).height() / 2),
                  QColor(0x0A, 0x7A, 0x4B), &shot, 5000));
    save(QStringLiteral("control"));

    // The keys are the remote screen's right after the grant, without a click on the picture
    // (pressing "Request control" had taken the focus from it).
    QQuickItem* input = win_.item("stageInput");
    QVERIFY(win_.settle([&] { return input->hasActiveFocus(); }));
    // A question over the stage (the back action's "End this session?") takes them while it is
    // open and gives them back when it closes.
    QVERIFY(vm->back());
    QVERIFY(win_.settle([&] { return shown(win_.item("questionCancel")); }));
    QVERIFY(!input->hasActiveFocus());
    QTest::mouseClick(win_.view.get(), Qt::LeftButton, {}, centreOf(win_.item("questionCancel")));
    QVERIFY(win_.settle(
        [&] { return !shown(win_.item("questionCancel")) && input->hasActiveFocus(); }));
    QVERIFY(!session_->terminal());

    // Filled: the full width, the top edge right below the band, cut at the bottom.
    auto* stage = win_.item("viewerStage")->findChild<StageViewState*>();
    QVERIFY(stage);
    stage->setFill(true);
    QVERIFY(win_.settle([&] { return ws.fillLandscape() == std::optional<bool>(true); }));
    const QRect filled(0, 70, 1280, 800);
    QVERIFY(win_.settle([&] { return std::abs(windowRect(video).width() - filled.width()) <= 1; }));
    QCOMPARE(windowRect(video).x(), 0);
    QVERIFY(std::abs(windowRect(video).y() - filled.y()) <= 1);
    QVERIFY(std::abs(windowRect(video).height() - filled.height()) <= 1);
    QVERIFY(shows(QPoint(4, 300), kBlue, &shot));
    QVERIFY(colourNear(shot.pixel(window.width() - 4, 300), kBlue, kTolerance));
    QVERIFY(colourNear(shot.pixel(200, 74), kBlue, kTolerance));
    // The remote screen's middle third starts a third of 800 below the picture's top.
    QVERIFY(colourNear(shot.pixel(window.width() / 2, 70 + 800 / 3 + 12), kOrange, kTolerance));
    QVERIFY(colourNear(shot.pixel(window.width() / 2, 70 + 800 / 3 - 12), kBlue, kTolerance));
    save(QStringLiteral("fill"));

    // A narrower window: the fitted picture has bars above and below, the bar still fits.
    stage->setFill(false);
    win_.view->resize(760, 800);
    QVERIFY(win_.settle([&] {
        return win_.view->width() == 760 && std::abs(windowRect(video).width() - 760) <= 1;
    }));
    QVERIFY(std::abs(windowRect(video).height() - 475) <= 1);
    QVERIFY(std::abs(windowRect(video).y() - (70 + (730 - 475) / 2)) <= 1);
    QQuickItem* end = win_.item("stageEnd");
    QVERIFY(windowRect(end).right() <= 760 && windowRect(end).left() >= 0);
    QVERIFY(shows(QPoint(380, windowRect(video).center().y()), kOrange, &shot));
    save(QStringLiteral("fit-760"));

    // The host says its desktop cannot be shown: the stage stays, without the picture, and
    // control is paused; when it can again the picture comes back.
    const auto availability = [&](bool available) {
        QCoro::waitFor(hostChannel_->send(RTCDataChannelMessage::fromText(toQString(
            dumpJson(Json{{"type", "desktop.availability"}, {"available", available}})))));
    };
    availability(false);
    QVERIFY(win_.settle([&] { return !win_.item("stageScreenArea")->isVisible(); }, 15000));
    QVERIFY(win_.item("viewerStage")->isVisible());
    QCOMPARE(control->property("text").toString(),
             arabic ? QString::fromUtf8("التحكم متوقف مؤقتًا") : QStringLiteral("Control paused"));
    QVERIFY(shows(QPoint(380, 435), kStageBackground, &shot, 5000));
    save(QStringLiteral("desktop-unavailable-760"));
    availability(true);
    QVERIFY(win_.settle([&] { return win_.item("stageScreenArea")->isVisible(); }, 15000));
    QVERIFY(shows(QPoint(380, 435), kOrange, &shot));

    // A phone-wide window: the phone layout, the picture from the top under the floating bar,
    // the bar inside the window.
    win_.view->resize(400, 760);
    QVERIFY(win_.settle([&] {
        return win_.view->width() == 400 && stage->property("phone").toBool() &&
               std::abs(windowRect(video).width() - 400) <= 1;
    }));
    QVERIFY(windowRect(end).right() <= 400 && windowRect(end).left() >= 0);
    QVERIFY(windowRect(control).right() <= 400 && windowRect(control).left() >= 0);
    QVERIFY(shows(QPoint(200, windowRect(video).center().y()), kOrange, &shot));
    save(QStringLiteral("phone-400"));
}

// The private screen is started by an outer run of this program in the machine's own network
// namespace, where its X server sees every other server's sockets (one made inside the test's
// namespace would find the display numbers there free and take over other servers' socket files);
// the outer run then runs the tests again inside a fresh namespace and waits for them.
int outerRun(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    XvfbDisplay screen;
    if (!screen.start(kRemote)) {
        qWarning("%s", qPrintable(screen.error()));
        return 1;
    }
    QString error;
    auto ns = NetworkNamespace::create(&error);
    if (!ns) {
        qWarning("%s", qPrintable(error));
        return 1;
    }
    return rerunInNamespace(
        *ns, argc, argv,
        {{QString::fromLatin1(kRemoteDisplayVariable), QString::fromLatin1(screen.displayName())}});
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty(kRemoteDisplayVariable) && NetworkNamespace::available())
        return outerRun(argc, argv);
    QGuiApplication app(argc, argv);
    TestStageScreen test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_stage_screen.moc"
