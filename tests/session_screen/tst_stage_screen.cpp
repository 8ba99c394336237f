// The viewer's stage in the application's real window with a live picture: a private X screen
// painted blue with an orange middle is captured by the real media bridge and sent over a real
// WebRTC connection (two peer connections in this process, inside a network namespace of its
// own) to a viewer session, whose renderer the stage draws. The picture is read back from the
// window: fitted below the band, then filled at full width; the press of "Request control"
// reaches the other end over the connection's data channel. Screenshots in both languages and
// both themes go under the screens folder.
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

QCoro::Task<> quietly(QCoro::Task<> task) {
    try {
        co_await task;
    } catch (const std::exception& e) {
        qWarning("signaller: %s", e.what());
    }
}

// One end of the call.
struct End {
    std::unique_ptr<RTCPeerConnectionNative> pc;
    QList<RTCIceCandidate> held;
    bool remoteSet = false;
    bool connected = false;
};

QQuickItem* findItem(QQuickItem* root, const QString& name) {
    if (!root)
        return nullptr;
    if (root->objectName() == name)
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name))
            return found;
    return nullptr;
}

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
    QQuickItem* item(const char* name) const {
        return findItem(win_.view->contentItem(), QString::fromLatin1(name));
    }
    QRect windowRect(QQuickItem* i) const {
        return i->mapRectToScene(QRectF(0, 0, i->width(), i->height())).toAlignedRect();
    }
    // Waits until the window shows `colour` at `at`, so frames from before a change are past.
    bool shows(QPoint at, const QColor& colour, QImage* shot, int timeoutMs = 15000);
    void save(const QString& name);

    TestServerProcess server_;
    ServerAccounts accounts_;
    XvfbDisplay remoteScreen_;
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
    if (currentNetworkNamespace().isEmpty())
        QSKIP("needs a network namespace (run as root)");
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "the window shows on the suite's X screen");
    QVERIFY2(server_.start(), qPrintable(server_.errorOutput()));
    accounts_.base = server_.baseUrl().toString();
    QVERIFY2(remoteScreen_.start(kRemote), qPrintable(remoteScreen_.error()));
    painter_ = std::make_unique<XColourPainter>(remoteScreen_.displayName());
    QVERIFY(painter_->isOpen());
    QVERIFY(painter_->fill(QRect(QPoint(0, 0), kRemote), kBlue));
    QVERIFY(painter_->fill(
        QRect(kRemote.width() / 3, kRemote.height() / 3, kRemote.width() / 3, kRemote.height() / 3),
        kOrange));
    // The window is already on the suite's screen; what the bridge captures is the private one.
    qputenv("DISPLAY", remoteScreen_.displayName());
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
    from.pc->onIceCandidate = [&to](const RTCIceCandidate& c) {
        if (!to.remoteSet) {
            to.held.append(c);
            return;
        }
        auto t = quietly(to.pc->addCandidate(c));
        Q_UNUSED(t);
    };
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

    const auto flush = [](End& e) {
        e.remoteSet = true;
        for (const RTCIceCandidate& c : std::exchange(e.held, {})) {
            auto t = quietly(e.pc->addCandidate(c));
            Q_UNUSED(t);
        }
    };
    const RTCSessionDescription offer = QCoro::waitFor(host_.pc->createOffer());
    QCoro::waitFor(host_.pc->setLocalDescription(offer));
    QCoro::waitFor(viewer_.pc->setRemoteDescription(offer));
    flush(viewer_);
    const RTCSessionDescription answer = QCoro::waitFor(viewer_.pc->createAnswer());
    QCoro::waitFor(viewer_.pc->setLocalDescription(answer));
    QCoro::waitFor(host_.pc->setRemoteDescription(answer));
    flush(host_);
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
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<bool>("dark");
    QTest::newRow("en light") << false << false;
    QTest::newRow("ar light") << true << false;
    QTest::newRow("en dark") << false << true;
    QTest::newRow("ar dark") << true << true;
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
    QVERIFY(win_.settle([&] { return item("sessionView") != nullptr; }, 10000));
    connect();
    if (QTest::currentTestFailed())
        return;

    // The stage takes the whole window once the picture is there.
    QVERIFY(win_.settle(
        [&] {
            auto* video = qobject_cast<StageVideo*>(item("stageVideo"));
            return video && video->isVisible() && video->videoWidth() == kRemote.width() &&
                   video->videoHeight() == kRemote.height() && video->view()->framesDrawn() > 3;
        },
        30000));
    QQuickItem* band = item("stageBand");
    QVERIFY(band);
    QCOMPARE(band->height(), 70.0);
    QVERIFY(!item("sessionHeader")->isVisible());
    // Outside the phone layout the stage takes the keys from the start.
    QVERIFY(win_.settle([&] { return item("stageInput")->hasActiveFocus(); }));

    // Fitted: 16:10 in the 1280 x 730 below the band is 1168 x 730, bars left and right.
    const QRect fitted(56, 70, 1168, 730);
    auto* video = qobject_cast<StageVideo*>(item("stageVideo"));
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
    QCOMPARE(item("stagePeerName")->property("text").toString(), ctx.peerName);
    QCOMPARE(item("connectionWord")->property("text").toString(),
             arabic ? QString::fromUtf8("جيد") : QStringLiteral("Good"));
    QQuickItem* control = item("requestControl");
    QVERIFY(control);
    QCOMPARE(control->property("text").toString(),
             arabic ? QString::fromUtf8("طلب التحكم") : QStringLiteral("Request control"));
    QVERIFY(control->isEnabled());
    QVERIFY(item("stageEnd")->isVisible());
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

    // Filled: the full width, the top edge right below the band, cut at the bottom.
    auto* stage = item("viewerStage")->findChild<StageViewState*>();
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
    QQuickItem* end = item("stageEnd");
    QVERIFY(windowRect(end).right() <= 760 && windowRect(end).left() >= 0);
    QVERIFY(shows(QPoint(380, windowRect(video).center().y()), kOrange, &shot));
    save(QStringLiteral("fit-760"));
}

int main(int argc, char** argv) {
    return runInNetworkNamespace(argc, argv, [](int c, char** v) {
        QGuiApplication app(c, v);
        TestStageScreen test;
        return QTest::qExec(&test, c, v);
    });
}

#include "tst_stage_screen.moc"
