// The chat and files panel in a real window on the suite's X screen, over real sessions whose
// media bridge end answers every call: beside the host's column from 900 wide and below it in a
// card under that, and as the side panel over the viewer's stage, in English and Arabic. Each
// state is checked in the window and saved under the screens folder as session-panel-*.png.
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
#include "app/session_screen/session_view_state.h"
#include "tests/support/await.h"
#include "tests/support/screen_items.h"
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

// The media bridge's native end: a renderer for the picture, success for every other call.
struct QuietBridge {
    QuietBridge() {
        WebRTC::resetForTesting();
        WebRTC::setMessenger(link.appEnd());
        methods.setMethodCallHandler([](const MethodCall& call, MethodResult result) {
            if (call.method == QLatin1String("createVideoRenderer"))
                return result.success(QVariantMap{{"textureId", 7}});
            result.success(QVariant());
        });
    }
    ~QuietBridge() { WebRTC::resetForTesting(); }
    MessengerLink link;
    MethodChannel methods{link.nativeEnd(), QString::fromLatin1(kWebRtcMethodChannel)};
};

QString fileId(int n) {
    return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0'));
}

}  // namespace

class TestSessionPanelScreens : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void hostPanel_data();
    void hostPanel();
    void stagePanel_data();
    void stagePanel();

private:
    void makeSession(bool host);
    void open(bool arabic, QSize size);
    bool shot(const QString& name);
    SessionViewState* screen() const;
    QQuickItem* item(const QString& name) { return findItem(view_->rootObject(), name); }
    QQuickItem* inside(const QString& outer, const QString& name) {
        return findItem(item(outer), name);
    }

    QTemporaryDir dir_;
    FakeClock clock_;
    std::unique_ptr<Api> api_;
    std::unique_ptr<QuietBridge> bridge_;
    std::unique_ptr<RemoteSession> session_;
    std::unique_ptr<QQuickView> view_;
    bool arabic_ = false;
};

void TestSessionPanelScreens::initTestCase() {
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "runs on the suite's X screen");
    registerInterfaceFont();
    api_ = std::make_unique<Api>(clock_, QStringLiteral("http://127.0.0.1:9"));
    QFile f(dir_.filePath(QStringLiteral("Frame.qml")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(R"(import QtQuick
import Kelvo.Core
import Kelvo.Session
import Kelvo.SessionScreen
Rectangle {
    property bool arabic: false
    property RemoteSession session: null
    readonly property SessionViewState state: frameView.state
    color: KelvoStyle.theme.background
    SessionView {
        id: frameView
        objectName: "frameView"
        anchors.fill: parent
        session: parent.session
        arabic: parent.arabic
    }
}
)");
}

void TestSessionPanelScreens::cleanup() {
    view_.reset();
    if (session_)
        session_->dispose();
    drainEvents();
    session_.reset();
    bridge_.reset();
}

// A live session with a picture, two messages each way and two offers from the other side.
void TestSessionPanelScreens::makeSession(bool host) {
    bridge_ = std::make_unique<QuietBridge>();
    session_ = std::make_unique<RemoteSession>(*api_, host, RemoteSession::Options{}, clock_);
    SessionContext& ctx = session_->context();
    ctx.sessionId = QStringLiteral("panel-shots");
    ctx.approved = true;
    ctx.everApproved = true;
    ctx.connected = true;
    ctx.status = QStringLiteral("Connected");
    ctx.peerName = host ? QStringLiteral("Vera Lindqvist") : QStringLiteral("Basel");
    ctx.requesterVerified = true;
    ctx.maxFileBytes = 2LL * 1024 * 1024 * 1024;
    session_->channel()->bindData(
        std::make_shared<RTCDataChannelNative>(QStringLiteral("PC1"), QStringLiteral("kelvo"),
                                               QStringLiteral("DC1"), RTCDataChannelState::Open));
    drainEvents();
    session_->channel()->receiveMessage(QStringLiteral(
        R"({"type":"chat","text":"Hi, the printer on the second floor stops after one page."})"));
    QVERIFY(session_->message(QStringLiteral("I see it. Let me open the print queue.")));
    session_->channel()->receiveMessage(QStringLiteral(R"({"type":"chat","text":"Thanks!"})"));
    for (int i = 1; i <= 2; ++i)
        session_->channel()->receiveMessage(
            QStringLiteral(R"({"type":"file.offer","id":"%1","name":"%2","size":%3})")
                .arg(fileId(i))
                .arg(i == 1 ? "printer-log.txt" : "quarterly-report-final-v3.pdf")
                .arg(i == 1 ? 48213 : 3817410));
    QVERIFY(until([&] { return session_->transfers().size() == 2; }));
    QCoro::Task<> making = session_->renderer()->initialize();
    QVERIFY(until([&] { return making.isReady(); }));
    session_->renderer()->setSrcObject(
        std::make_shared<MediaStreamNative>(QStringLiteral("shared"), QStringLiteral("local")));
    drainEvents();
}

void TestSessionPanelScreens::open(bool arabic, QSize size) {
    arabic_ = arabic;
    view_ = std::make_unique<QQuickView>();
    view_->engine()->addImportPath(QStringLiteral("qrc:/"));
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->resize(size);
    view_->setSource(QUrl::fromLocalFile(dir_.filePath(QStringLiteral("Frame.qml"))));
    QVERIFY2(
        view_->status() == QQuickView::Ready,
        qPrintable(view_->errors().isEmpty() ? QString() : view_->errors().first().toString()));
    view_->rootObject()->setProperty("arabic", arabic);
    view_->rootObject()->setProperty("session", QVariant::fromValue(session_.get()));
    view_->show();
    QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
}

SessionViewState* TestSessionPanelScreens::screen() const {
    return view_->rootObject()->property("state").value<SessionViewState*>();
}

bool TestSessionPanelScreens::shot(const QString& name) {
    if (!until([&] { return themeSettled(view_.get(), KelvoTheme::make(false, false)); }))
        return false;
    const QImage image = view_->grabWindow();
    return !image.isNull() &&
           image.save(screensDir() + QStringLiteral("/session-panel-") + name + QLatin1Char('-') +
                      (arabic_ ? "ar" : "en") + QStringLiteral(".png"));
}

void TestSessionPanelScreens::hostPanel_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("arabic");
    for (int width : {899, 900})
        for (bool arabic : {false, true})
            QTest::addRow("%d %s", width, arabic ? "ar" : "en") << width << arabic;
}

// From 900 the panel stands beside the column, 340 wide and full height, at the end edge; under
// that it comes below the column in a card 380 high. The offers stand in the column too.
void TestSessionPanelScreens::hostPanel() {
    QFETCH(int, width);
    QFETCH(bool, arabic);
    makeSession(true);
    open(arabic, QSize(width, 760));
    QVERIFY(until([&] { return shown(item("hostSharingScreen")); }));
    const bool wide = width >= 900;
    const QString place =
        wide ? QStringLiteral("sidePanelBeside") : QStringLiteral("sidePanelBelow");
    QQuickItem* panel = inside(place, QStringLiteral("collaboration"));
    QVERIFY(shown(panel));
    QVERIFY(
        !shown(item(wide ? QStringLiteral("sidePanelBelow") : QStringLiteral("sidePanelBeside"))));
    if (wide) {
        QCOMPARE(panel->width(), 340.0);
        QCOMPARE(panel->height(), item("hostSharingScreen")->height());
        const qreal x = panel->mapToScene(QPointF(0, 0)).x();
        QCOMPARE(x, arabic ? 0.0 : qreal(width - 340));
    } else {
        QCOMPARE(item(place)->height(), 380.0);
    }
    QVERIFY(shown(item("hostFileOffer0")));
    QVERIFY(shown(item("hostFileOffer1")));
    QVERIFY(shown(inside(QStringLiteral("hostFileOffer0"), QStringLiteral("fileOfferDecline"))));
    QVERIFY(shown(findItem(panel, QStringLiteral("chatMessage2"))));
    if (!wide) {
        // Below the column: scrolled to the end, as the person would, to reach it.
        QQuickItem* scroll = item("hostSharingScroll");
        auto* flick = scroll->property("contentItem").value<QQuickItem*>();
        QVERIFY(flick);
        flick->setProperty("contentY",
                           qMax(0.0, flick->property("contentHeight").toReal() - flick->height()));
        QVERIFY(until(
            [&] { return panel->mapToScene(QPointF(0, panel->height())).y() <= view_->height(); }));
    }
    QVERIFY(shot(QStringLiteral("host-%1-chat").arg(width)));

    // The file tab: the limit of 2 GiB, and both offers with Accept and Decline.
    QQuickItem* files = findItem(panel, QStringLiteral("panelTabFiles"));
    QVERIFY(shown(files));
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centreOf(files));
    QVERIFY(until([&] { return screen()->panelTab() == 1; }));
    QQuickItem* send = findItem(panel, QStringLiteral("sendFileButton"));
    QVERIFY(until([&] { return shown(send); }));
    QCOMPARE(send->property("text").toString(),
             arabic ? QString("إرسال ملف · حتى 2 غيغابايت") : QString("Send a file · up to 2 GB"));
    QVERIFY(until([&] { return shown(findItem(panel, QStringLiteral("transferCard1"))); }));
    QVERIFY(shot(QStringLiteral("host-%1-files").arg(width)));
}

void TestSessionPanelScreens::stagePanel_data() {
    QTest::addColumn<bool>("arabic");
    QTest::newRow("en") << false;
    QTest::newRow("ar") << true;
}

// The viewer opens the panel from the stage's toggle: 340 wide at the end edge, over the stage,
// full height; a message typed and sent with Enter shows as mine and the field clears; the
// offer waits on the file tab with Accept and Decline.
void TestSessionPanelScreens::stagePanel() {
    QFETCH(bool, arabic);
    makeSession(false);
    open(arabic, QSize(1280, 760));
    QVERIFY(until([&] { return shown(item("viewerStage")); }));
    QQuickItem* toggle = item("tool_togglePanel");
    QVERIFY(shown(toggle));
    // The offer waiting for an answer counts on the tool's badge.
    QVERIFY(toggle->property("badge").toInt() > 0);
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centreOf(toggle));
    QQuickItem* side = item("sidePanel");
    QVERIFY(until([&] { return shown(side); }));
    QCOMPARE(side->width(), 340.0);
    QCOMPARE(side->height(), 760.0);
    QCOMPARE(side->mapToScene(QPointF(0, 0)).x(), arabic ? 0.0 : 940.0);
    QVERIFY(until([&] { return session_->unreadChat() == 0; }));

    QQuickItem* field = findItem(side, QStringLiteral("chatField"));
    QVERIFY(shown(field));
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centreOf(field));
    QVERIFY(until([&] { return field->hasActiveFocus(); }));
    for (const char c : {'D', 'o', 'n', 'e'})
        QTest::keyClick(view_.get(), c);
    QTest::keyClick(view_.get(), Qt::Key_Return);
    QVERIFY(until([&] { return field->property("text").toString().isEmpty(); }));
    QVERIFY(until([&] { return shown(findItem(side, QStringLiteral("chatMessage3"))); }));
    QCOMPARE(session_->chatList().last().toMap().value("text").toString(), QString("Done"));
    QVERIFY(shot(QStringLiteral("stage-chat")));

    QQuickItem* files = findItem(side, QStringLiteral("panelTabFiles"));
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centreOf(files));
    QQuickItem* card = nullptr;
    QVERIFY(until([&] { return shown(card = findItem(side, QStringLiteral("transferCard0"))); }));
    QVERIFY(shown(findItem(card, QStringLiteral("transferAccept"))));
    QVERIFY(shown(findItem(card, QStringLiteral("transferStop"))));
    QVERIFY(shot(QStringLiteral("stage-files")));

    // Close: the panel goes, the tab is kept for the next time.
    QQuickItem* close = findItem(side, QStringLiteral("sidePanelClose"));
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centreOf(close));
    QVERIFY(until([&] { return !shown(side); }));
    QCOMPARE(screen()->panelTab(), 1);
}

QTEST_MAIN(TestSessionPanelScreens)
#include "tst_session_panel_screens.moc"
