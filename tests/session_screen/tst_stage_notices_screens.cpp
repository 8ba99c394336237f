// The stage's notices, the peer screen cover and the frame's banners in a real window on the
// suite's X screen, over a real viewer session whose media bridge end is scripted and whose host's
// messages arrive on its main channel: where the notice column and the phone's control element
// stand (520 wide, 10 above the bottom on the desktop, 8 or 44 below the top on the phone), the
// cover's colour and texts, the banners' order and focus, a dismissal by a real click. Each state
// is saved under the screens folder as session-notices-*.png in English and Arabic.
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
#include "app/session/session_context.h"
#include "app/session/session_control.h"
#include "app/session_screen/session_banners.h"
#include "app/session_services/session_verification.h"
#include "tests/support/await.h"
#include "tests/support/screen_items.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/fake_clock.h"
#include "toolkit/method_channel.h"

// Each test row builds a viewer session, feeds it state, shows it in a window and measures the
// items it finds there by name. `makeViewer` puts the scripted bridge in place and creates the
// session, `toStage` gives its renderer a stream, and `hostSays` hands JSON messages to its
// channel. `open` then loads the `Frame.qml` written once by `initTestCase` and attaches the
// session to it. `makeViewer` must come before the other helpers, which use `session_`, and `open`
// before any `item` lookup. `cleanup` takes the row's window, session and bridge down again, while
// the clock, the API object and the temporary folder serve all rows.
Q_IMPORT_QML_PLUGIN(Kelvo_CorePlugin)
Q_IMPORT_QML_PLUGIN(Kelvo_KitPlugin)
Q_IMPORT_QML_PLUGIN(Kelvo_SessionPlugin)
Q_IMPORT_QML_PLUGIN(Kelvo_SessionScreenPlugin)

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// The media bridge's native end: a renderer for the stage, success for every other call.
struct StageBridge {
    // The members are built before this body runs, so `link` is ready when its app end becomes the
    // global messenger. Bridge state left from an earlier row is reset first, and the destructor
    // resets it again so that nothing keeps using a link that is about to go.
    StageBridge() {
        WebRTC::resetForTesting();
        WebRTC::setMessenger(link.appEnd());
        methods.setMethodCallHandler([](const MethodCall& call, MethodResult result) {
            // The renderer's creation is answered with a map holding a texture id, while other
            // calls get an empty success. No real texture stands behind the 7.
            if (call.method == QLatin1String("createVideoRenderer"))
                return result.success(QVariantMap{{"textureId", 7}});
            result.success(QVariant());
        });
    }
    ~StageBridge() { WebRTC::resetForTesting(); }
    // Declared before `methods`, which is constructed from its native end; members are destroyed
    // in reverse, so the channel goes before the link.
    MessengerLink link;
    MethodChannel methods{link.nativeEnd(), QString::fromLatin1(kWebRtcMethodChannel)};
};

}  // namespace

class TestStageNoticesScreens : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void noticePlacements_data();
    void noticePlacements();
    void cover_data();
    void cover();
    void banners_data();
    void banners();

private:
    void makeViewer(const QString& platform);
    void toStage();
    void hostSays(const Json& message);
    void open(bool arabic, QSize size);
    bool shot(const QString& name);
    // Searches from the view's root object, so `view_` must exist. Tests treat a null result as
    // "this bubble or banner is gone", and look names up again instead of keeping pointers to
    // items that may be removed.
    QQuickItem* item(const QString& name) { return findItem(view_->rootObject(), name); }
    // Only the top left corner is mapped to the scene; the size is the item's own width and
    // height, so a scale on the item or its parents would not be counted.
    QRectF sceneRect(QQuickItem* i) const {
        return QRectF(i->mapToScene(QPointF(0, 0)), QSizeF(i->width(), i->height()));
    }

    QTemporaryDir dir_;
    // `api_` and `session_` are both constructed with this clock, so it is declared ahead of them
    // and outlives them.
    FakeClock clock_;
    std::unique_ptr<Api> api_;
    std::unique_ptr<StageBridge> bridge_;
    std::unique_ptr<RemoteSession> session_;
    std::unique_ptr<QQuickView> view_;
    // Set by `open` and read by `shot`, which picks the file name's language suffix from it.
    bool arabic_ = false;
};

void TestStageNoticesScreens::initTestCase() {
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "runs on the suite's X screen");
    registerInterfaceFont();
    api_ = std::make_unique<Api>(clock_, QStringLiteral("http://127.0.0.1:9"));
    QFile f(dir_.filePath(QStringLiteral("Frame.qml")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The root starts with a null session and passes its two properties on to the `SessionView`;
    // `open` fills them in after loading. The file is closed, and so flushed, when `f` goes out of
    // scope, before the first row reads it.
    f.write(R"(import QtQuick
import Kelvo.Core
import Kelvo.Session
import Kelvo.SessionScreen
Rectangle {
    property bool arabic: false
    property RemoteSession session: null
    color: KelvoStyle.theme.background
    SessionView {
        objectName: "frameView"
        anchors.fill: parent
        session: parent.session
        arabic: parent.arabic
    }
}
)");
}

// The order matters: the window goes first because its items refer to the session, then the
// session is disposed and pending events run while the bridge can still answer, and only then are
// session and bridge destroyed. The null check covers a row that ended before a session was made.
void TestStageNoticesScreens::cleanup() {
    view_.reset();
    if (session_)
        session_->dispose();
    drainEvents();
    session_.reset();
    bridge_.reset();
}

void TestStageNoticesScreens::makeViewer(const QString& platform) {
    // The scripted bridge comes first, so that calls made by the session reach it and not a
    // messenger from an earlier row.
    bridge_ = std::make_unique<StageBridge>();
    session_ = std::make_unique<RemoteSession>(*api_, false, RemoteSession::Options{}, clock_);
    // The session's state is written straight into its context, as approved, verified and
    // connected, so no server or handshake takes part.
    SessionContext& ctx = session_->context();
    ctx.sessionId = QStringLiteral("notices");
    ctx.verification = std::make_unique<SessionVerification>(false, ctx.sessionId);
    ctx.verification->markConfirmed();
    ctx.approved = true;
    ctx.everApproved = true;
    ctx.connected = true;
    ctx.status = QStringLiteral("Connected");
    ctx.peerName = QStringLiteral("Vera Lindqvist");
    // The channel is already in the open state when it is bound, so the row does not have to wait
    // for an opening event.
    session_->channel()->bindData(
        std::make_shared<RTCDataChannelNative>(QStringLiteral("PC1"), QStringLiteral("kelvo"),
                                               QStringLiteral("DC1"), RTCDataChannelState::Open));
    drainEvents();
    // The platform reported here decides the cover's title later: "windows" gives a title naming
    // Windows, "linux" the general one.
    hostSays(Json{{"type", "input.capabilities"}, {"platform", platform.toStdString()}});
}

// The host's picture arrives: the viewer is on the stage.
void TestStageNoticesScreens::toStage() {
    // The call finishes through the bridge's reply, so events have to run until the task is ready;
    // the stream is set only after that.
    QCoro::Task<> making = session_->renderer()->initialize();
    QVERIFY(until([&] { return making.isReady(); }));
    session_->renderer()->setSrcObject(
        std::make_shared<MediaStreamNative>(QStringLiteral("remote"), QStringLiteral("remote")));
    drainEvents();
}

// The message is serialized and handed to the channel as text, so the session's own parsing is
// exercised. Events are drained before returning, which lets a test check the session's state on
// the next line.
void TestStageNoticesScreens::hostSays(const Json& message) {
    session_->channel()->receiveMessage(toQString(dumpJson(message)));
    drainEvents();
}

void TestStageNoticesScreens::open(bool arabic, QSize size) {
    arabic_ = arabic;
    view_ = std::make_unique<QQuickView>();
    view_->engine()->addImportPath(QStringLiteral("qrc:/"));
    // The root follows the window's size, which is what lets the tests work out expected positions
    // from `size` alone.
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->resize(size);
    view_->setSource(QUrl::fromLocalFile(dir_.filePath(QStringLiteral("Frame.qml"))));
    QVERIFY2(
        view_->status() == QQuickView::Ready,
        qPrintable(view_->errors().isEmpty() ? QString() : view_->errors().first().toString()));
    // Asked for after `setSource`, when the import in `Frame.qml` has registered the type and its
    // id can be found.
    auto* style = view_->engine()->singletonInstance<KelvoStyle*>(
        qmlTypeId("Kelvo.Core", 1, 0, "KelvoStyle"));
    QVERIFY(style);
    // This must be the same theme that `shot` waits for, otherwise the wait there would time out
    // and no picture would be saved.
    style->setTheme(KelvoTheme::make(false, false));
    view_->rootObject()->setProperty("arabic", arabic);
    view_->rootObject()->setProperty("session", QVariant::fromValue(session_.get()));
    view_->show();
    QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
}

// Returns false on a theme that does not settle, a null grab or a failed save, so the caller's
// `QVERIFY` reports it. For example, "stage-phone-top" in Arabic is saved as
// `session-notices-stage-phone-top-ar.png`.
bool TestStageNoticesScreens::shot(const QString& name) {
    if (!until([&] { return themeSettled(view_.get(), KelvoTheme::make(false, false)); }))
        return false;
    const QImage image = view_->grabWindow();
    return !image.isNull() &&
           image.save(screensDir() + QStringLiteral("/session-notices-") + name +
                      (arabic_ ? QStringLiteral("-ar.png") : QStringLiteral("-en.png")));
}

void TestStageNoticesScreens::noticePlacements_data() {
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("edge");
    QTest::addColumn<QString>("name");
    for (bool arabic : {false, true}) {
        const char* lang = arabic ? "ar" : "en";
        QTest::addRow("desktop %s", lang) << arabic << QSize(1000, 700) << "bottom"
                                          << "desktop";
        // 720 lies just above the 700 limit below which the test expects the phone layout, so the
        // column still stands at the bottom.
        QTest::addRow("narrow desktop %s", lang) << arabic << QSize(720, 700) << "bottom"
                                                 << "narrow";
        QTest::addRow("phone, grip at the bottom %s", lang) << arabic << QSize(390, 800) << "bottom"
                                                            << "phone";
        QTest::addRow("phone, grip at the top %s", lang) << arabic << QSize(390, 800) << "top"
                                                         << "phone-top";
    }
}

void TestStageNoticesScreens::noticePlacements() {
    QFETCH(bool, arabic);
    QFETCH(QSize, size);
    QFETCH(QString, edge);
    QFETCH(QString, name);
    makeViewer(QStringLiteral("windows"));
    toStage();
    hostSays(Json{{"type", "control.denied"}});
    hostSays(Json{{"type", "record.request"}});
    session_->context().error = QStringLiteral("The file could not be saved here.");
    // Assigning the context's error field announces nothing by itself; this call tells the
    // session's listeners.
    session_->_notify();
    open(arabic, size);
    QVERIFY(until([&] { return shown(item("viewerStage")); }));
    auto* notices = item("viewerStage")->findChild<SessionNoticesState*>();
    QVERIFY(notices);
    notices->setGripEdge(edge);
    QQuickItem* column = item("stageNotices");
    QVERIFY(until([&] { return shown(item("notice_recordingRequest")); }));
    QVERIFY(shown(item("notice_controlDenied")));
    QVERIFY(shown(item("notice_error")));

    const bool phone = size.width() < 700;
    // Windows 1000 and 720 wide both give 520, with the column at x 240 and 100. At 390 the
    // margins win: 390 - 24 = 366, at x 12.
    const double width = std::min(520.0, size.width() - 24.0);
    const QRectF at = sceneRect(column);
    QCOMPARE(at.width(), width);
    QCOMPARE(at.x(), (size.width() - width) / 2);
    if (!phone) {
        QCOMPARE(at.bottom(), size.height() - 10.0);
        QVERIFY(!shown(item("phoneControl")));
    } else {
        QCOMPARE(at.y(), edge == QLatin1String("top") ? 44.0 : 8.0);
        // The control element stands at the bottom, clear of a grip there.
        QQuickItem* control = item("phoneControl");
        QVERIFY(shown(control));
        // In the 800 high window the control ends at 782 with the grip at the top and at 748 with
        // the grip at the bottom.
        QCOMPARE(sceneRect(control).bottom(),
                 size.height() - (edge == QLatin1String("top") ? 18.0 : 52.0));
        QCOMPARE(sceneRect(control).center().x(), size.width() / 2.0);
    }
    // Bubbles fill the column, in its order, each 8 above the next.
    QQuickItem* denied = item("notice_controlDenied");
    QQuickItem* error = item("notice_error");
    QQuickItem* recording = item("notice_recordingRequest");
    QCOMPARE(sceneRect(denied).width(), width);
    // The order is the column's own, not that of arrival: the recording request came in before the
    // error was set, yet the error stands above it.
    QVERIFY(sceneRect(denied).bottom() <= sceneRect(error).top());
    QVERIFY(sceneRect(error).bottom() <= sceneRect(recording).top());
    QVERIFY(shot(QStringLiteral("stage-") + name));

    // The close button of a refusal clears it in the session; the others stay.
    QQuickItem* close = item("noticeClose_controlDenied");
    QVERIFY(shown(close));
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centreOf(close));
    // The name is looked up afresh on each try, because the bubble leaves the tree; `denied` must
    // not be used from here on.
    QVERIFY(until([&] { return !item("notice_controlDenied"); }));
    QVERIFY(!session_->controlPart()->controlDenied());
    QVERIFY(shown(item("notice_error")));
    // "Allow recording" answers the host.
    QQuickItem* allow = item("noticeButton_allowRecording");
    QVERIFY(shown(allow));
    // The button's centre is taken only now, since the remaining bubbles may have moved when the
    // refusal left the column.
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centreOf(allow));
    QVERIFY(until([&] { return !session_->recordingRequested(); }));
    QVERIFY(until([&] { return !item("notice_recordingRequest"); }));
}

void TestStageNoticesScreens::cover_data() {
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("title");
    for (bool arabic : {false, true}) {
        const char* lang = arabic ? "ar" : "en";
        QTest::addRow("windows %s", lang)
            << arabic << "windows"
            << (arabic ? "توقفت مشاركة شاشة Windows مؤقتًا" : "Windows sharing paused");
        QTest::addRow("linux %s", lang)
            << arabic << "linux" << (arabic ? "توقفت المشاركة مؤقتًا" : "Sharing paused");
    }
}

void TestStageNoticesScreens::cover() {
    QFETCH(bool, arabic);
    QFETCH(QString, platform);
    QFETCH(QString, title);
    makeViewer(platform);
    toStage();
    open(arabic, QSize(1000, 700));
    QVERIFY(until([&] { return shown(item("viewerStage")); }));
    QVERIFY(!shown(item("peerScreenCover")));
    // The host's desktop goes out of reach (a security prompt, the lock screen).
    hostSays(Json{{"type", "desktop.availability"}, {"available", false}});
    QQuickItem* cover = item("peerScreenCover");
    QVERIFY(until([&] { return shown(cover); }));
    QCOMPARE(item("peerScreenCoverTitle")->property("text").toString(), title);
    // The same colour that `tst_stage_screen.cpp` expects of the stage's background.
    QCOMPARE(cover->property("color").value<QColor>(), QColor(0x07, 0x10, 0x1D));
    // The column is at most 440 wide and leaves 72 above for the bar.
    const QRectF body = sceneRect(item("peerScreenCoverBody"));
    // The window is 1000 wide, so the body reaches its limit and the width can be compared
    // exactly.
    QCOMPARE(body.width(), 440.0);
    QVERIFY(body.top() >= 72.0);
    // The bar stays above the cover.
    QVERIFY(shown(item("stageBand")));
    QVERIFY(shown(item("coverConnectionDetails")));
    // The session is connected: no status bubble, and no input status while the desktop is away.
    QVERIFY(!item("notice_sessionStatus"));
    QVERIFY(!item("notice_inputStatus"));
    QVERIFY(shot(QStringLiteral("cover-") + platform));
    // Back: the cover goes.
    hostSays(Json{{"type", "desktop.availability"}, {"available", true}});
    // The cover is hidden rather than removed, so the pointer taken earlier is still used here,
    // unlike with the notice bubbles.
    QVERIFY(until([&] { return !shown(cover); }));
}

void TestStageNoticesScreens::banners_data() {
    QTest::addColumn<bool>("arabic");
    QTest::newRow("en") << false;
    QTest::newRow("ar") << true;
}

void TestStageNoticesScreens::banners() {
    QFETCH(bool, arabic);
    // Before the picture the viewer sees the frame: its news comes as banners.
    makeViewer(QStringLiteral("linux"));
    session_->context().error = QStringLiteral("The file could not be saved here.");
    hostSays(Json{{"type", "record.request"}});
    hostSays(Json{{"type", "call.invite"}});
    // Checked before the window opens, so a missing call banner later points to the display and
    // not to the session's handling of the invitation.
    QCOMPARE(session_->callPhaseText(), QStringLiteral("ringing"));
    open(arabic, QSize(1000, 700));
    QVERIFY(until([&] { return shown(item("banner_recordingRequest")); }));
    QQuickItem* error = item("banner_error");
    QQuickItem* call = item("banner_incomingCall");
    QQuickItem* recording = item("banner_recordingRequest");
    QVERIFY(shown(error) && shown(call));
    // In order, full width, above the body.
    QVERIFY(sceneRect(error).bottom() <= sceneRect(call).top());
    // Again not the order of arrival: the recording request was sent before the call, but its
    // banner stands below.
    QVERIFY(sceneRect(call).bottom() <= sceneRect(recording).top());
    QCOMPARE(sceneRect(call).width(), 1000.0);
    // Half a pixel is allowed for banner heights that are not whole numbers.
    QVERIFY(sceneRect(recording).bottom() <= sceneRect(item("sessionBodyRegion")).top() + 0.5);
    // "Not now" has the keyboard focus.
    QQuickItem* notNow = item("bannerButton_declineCall");
    QVERIFY(until([&] { return notNow->hasActiveFocus(); }));
    QVERIFY(shown(item("bannerButton_answerCall")));
    QVERIFY(shot(QStringLiteral("banners")));
    // "Dismiss" clears the session's error; the other banners stay.
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centreOf(item("bannerButton_dismissError")));
    QVERIFY(until([&] { return !item("banner_error"); }));
    QVERIFY(!session_->error());
    QVERIFY(shown(item("banner_incomingCall")));
}

// Supplies `main` with the application object the window needs. The `.moc` include after it is
// required because the `Q_OBJECT` class is declared in this source file and not in a header.
QTEST_MAIN(TestStageNoticesScreens)
#include "tst_stage_notices_screens.moc"
