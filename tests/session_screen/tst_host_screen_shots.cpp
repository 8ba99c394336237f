// The host's screens in a real window on the suite's X screen: the session screen over a real
// host session whose media bridge end is scripted (it lists two displays, one with a picture),
// in English and Arabic and the four themes, at the widths where the layout changes. Each state is
// checked in the window and saved under the screens folder as session-host-*.png.
#include <QtQml/qqmlextensionplugin.h>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <functional>
#include <memory>

#include "app/core/api/api.h"
#include "app/core/design/kelvo_theme.h"
#include "app/core/fonts.h"
#include "app/core/labels/labels.h"
#include "app/media_bridge/media_stream_native.h"
#include "app/media_bridge/rtc_data_channel_native.h"
#include "app/media_bridge/rtc_video_renderer.h"
#include "app/media_bridge/web_rtc.h"
#include "app/session/remote_session.h"
#include "app/session/session_channel.h"
#include "app/session/session_control.h"
#include "app/session/session_displays.h"
#include "app/session/session_sharing.h"
#include "app/session_screen/host_screens.h"
#include "tests/support/await.h"
#include "tests/support/screen_items.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/errors.h"
#include "toolkit/fake_clock.h"
#include "toolkit/method_channel.h"

// Builds a host session by hand, loads one small QML frame around it and then works the screens as
// a user would, with clicks, peer messages and waits on item state. A test first calls
// makeSession, sets up whatever the session should hold, and only then calls open, so the window's
// first layout already shows the wanted state. The fixture's bridge, session and view are shared
// by the helpers, made anew for each data row and taken down in cleanup. Pictures are saved
// through shot, which relies on the language and theme that open recorded.
Q_IMPORT_QML_PLUGIN(Kelvo_CorePlugin)
Q_IMPORT_QML_PLUGIN(Kelvo_KitPlugin)
Q_IMPORT_QML_PLUGIN(Kelvo_SessionPlugin)
Q_IMPORT_QML_PLUGIN(Kelvo_SessionScreenPlugin)

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

// Paints the scripted display's picture in memory at 320 by 180, the size that the listing reports
// for it. Later rectangles cover earlier ones, so the dark bar has to be drawn after the light
// panel it sits on.
QByteArray picturePng() {
    QImage image(320, 180, QImage::Format_RGB32);
    image.fill(QColor(0x2B, 0x6C, 0xB0));
    QPainter p(&image);
    p.fillRect(QRect(20, 20, 180, 110), QColor(0xF4, 0xF6, 0xF8));
    p.fillRect(QRect(20, 20, 180, 16), QColor(0x1F, 0x29, 0x37));
    p.fillRect(QRect(0, 160, 320, 20), QColor(0x11, 0x18, 0x27));
    // The painter must finish before the image is read for saving.
    p.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// The media bridge's native end: lists two displays, answers every other call with success.
struct ListingBridge {
    // The WebRTC side is static and would carry state over from an earlier test, so it is reset
    // before it gets this link's app end. The handler captures this, so the object has to stay
    // where it was built.
    ListingBridge() {
        WebRTC::resetForTesting();
        WebRTC::setMessenger(link.appEnd());
        methods.setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
            if (call.method == QLatin1String("getDesktopSources")) {
                // Counted so a test can tell that one press of the share button asked for the
                // display list exactly once.
                ++listings;
                const QVariantMap size{{"width", 320}, {"height", 180}};
                result.success(
                    QVariantMap{{"sources", QVariantList{QVariantMap{{"id", "screen:0"},
                                                                     {"name", "Built-in display"},
                                                                     {"type", "screen"},
                                                                     {"thumbnailSize", size},
                                                                     {"thumbnail", picturePng()}},
                                                         QVariantMap{{"id", "screen:1"},
                                                                     {"name", "DELL U2720Q"},
                                                                     {"type", "screen"},
                                                                     {"thumbnailSize", size}}}}});
                return;
            }
            // Making a renderer needs a texture id in the reply, so this call can't fall through
            // to the empty success below.
            if (call.method == QLatin1String("createVideoRenderer"))
                return result.success(QVariantMap{{"textureId", 7}});
            result.success(QVariant());
        });
    }
    // Runs before the members are destroyed, so the static side is reset while the link it was
    // given still exists.
    ~ListingBridge() { WebRTC::resetForTesting(); }
    // Declared before the channel because the channel is built on the link's native end;
    // destruction runs the other way round, channel first.
    MessengerLink link;
    MethodChannel methods{link.nativeEnd(), QString::fromLatin1(kWebRtcMethodChannel)};
    int listings = 0;
};

// A two-section SDP with one fingerprint, as the engine writes it.
QString sdpWith(const QString& fingerprint) {
    // One arg call replaces both %1 markers, so the two media sections carry the same fingerprint.
    return QStringLiteral(
               "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
               "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=fingerprint:%1\r\na=setup:actpass\r\n"
               "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fingerprint:%1\r\n")
        .arg(fingerprint);
}

// Repeats one hex pair 32 times, the byte length of a SHA-256 digest: "AB" gives "sha-256 AB:AB:"
// and so on up to 32 pairs. Different pairs thus stand for different ends of the connection.
QString fingerprint(const char* pair) {
    QStringList pairs;
    for (int i = 0; i < 32; ++i)
        pairs.append(QString::fromLatin1(pair));
    return QStringLiteral("sha-256 ") + pairs.join(QLatin1Char(':'));
}

// Runs the security check's exchange between the host's check and a viewer's, so the host's
// check derives its code as in a real session.
void deriveCode(SessionVerification& host) {
    // The viewer's check has to use the host's session id and the opposite role. It lives only for
    // this call, since the tests need just the host's side of the result.
    SessionVerification viewer(false, host.sessionId());
    // The commitment is handed over before any nonce. By the time the viewer's nonce is taken at
    // the end, the viewer holds the commitment and both descriptions, and the host holds both
    // descriptions too.
    viewer.peerCommitment(*host.commitment());
    // Each description is given to both checks, as local on the side that owns it and as remote on
    // the other: AB is the host's, CD the viewer's. Swapping one pair would leave the two sides
    // with different views of the connection.
    host.localDescription(sdpWith(fingerprint("AB")));
    viewer.remoteDescription(sdpWith(fingerprint("AB")));
    viewer.localDescription(sdpWith(fingerprint("CD")));
    host.remoteDescription(sdpWith(fingerprint("CD")));
    host.peerNonce(*viewer.takeNonce());
}

// Stands in for a capture the user turned down. The co_return is not reached, but it makes the
// function a coroutine, so the refusal is stored in the task and comes out where the task is
// awaited. Without it the exception would be thrown straight out of the call.
QCoro::Task<MediaStreamPtr> refusedCapture() {
    throw Refusal(QStringLiteral("Screen sharing was not granted."));
    co_return MediaStreamPtr();
}

}  // namespace

// Qt Test finds the private slots by name: initTestCase runs once before the tests, each _data
// slot fills the rows for the test of the same name, and cleanup runs after each row, also after a
// failed one.
class TestHostScreenShots : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void chooseScreen_data();
    void chooseScreen();
    void sharingScreen_data();
    void sharingScreen();
    void switchScreensConfirmation_data();
    void switchScreensConfirmation();
    void hostPreview_data();
    void hostPreview();
    void titleDotOnTheFirstLine_data();
    void titleDotOnTheFirstLine();
    void requestComesIntoView();

private:
    void open(bool arabic, bool dark, QSize size, bool highContrast = false);
    void shareAndOpen(bool arabic, QSize size);
    void makeSession(bool preview = false);
    bool shot(const QString& name);
    QQuickItem* item(const QString& name) { return findItem(view_->rootObject(), name); }
    // Items in the dialogs live in the window's overlay, outside the view's root.
    QQuickItem* anywhere(const QString& name) { return findItem(view_->contentItem(), name); }

    QTemporaryDir dir_;
    // The order of these members matters: the Api is built on the clock, and the session on both.
    // Being destroyed in reverse, the view goes first and the clock after everything that was
    // given it.
    FakeClock clock_;
    std::unique_ptr<Api> api_;
    std::unique_ptr<ListingBridge> bridge_;
    std::unique_ptr<RemoteSession> session_;
    std::unique_ptr<QQuickView> view_;
    // The look chosen in the last call to open, kept because shot needs it to know which theme to
    // wait for and how to name the picture.
    bool arabic_ = false;
    bool dark_ = false;
    bool highContrast_ = false;
};

void TestHostScreenShots::initTestCase() {
    // Without a display the whole suite fails here with a readable reason, before any window is
    // tried.
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "runs on the suite's X screen");
    registerInterfaceFont();
    // Points at the local machine only; the session needs an Api object, but these tests feed it
    // through its context, channel and bridge.
    api_ = std::make_unique<Api>(clock_, QStringLiteral("http://127.0.0.1:9"));
    // The frame is written to a temporary file that all tests load. Its session property starts as
    // null and is filled by open. The file is closed, and so flushed, when f goes out of scope at
    // the end of this method.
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
        objectName: "frameView"
        anchors.fill: parent
        session: parent.session
        arabic: parent.arabic
    }
}
)");
}

void TestHostScreenShots::cleanup() {
    // The view goes first because its QML holds a plain pointer to the session. The session is
    // then disposed and the pending events are run while both it and the bridge still exist, and
    // only after that are the two destroyed.
    view_.reset();
    // A row can fail before makeSession has run, and then there is nothing to dispose.
    if (session_)
        session_->dispose();
    drainEvents();
    session_.reset();
    bridge_.reset();
}

// Puts a host session straight into the approved and connected state by writing its context, with
// no server or viewer involved. The bridge is made first so that media calls from the session find
// an end that answers. With preview set, the session shows the preview screen instead of the
// choose or sharing screen.
void TestHostScreenShots::makeSession(bool preview) {
    bridge_ = std::make_unique<ListingBridge>();
    session_ = std::make_unique<RemoteSession>(*api_, true, RemoteSession::Options{}, clock_);
    SessionContext& ctx = session_->context();
    ctx.sessionId = QStringLiteral("hs-shots");
    ctx.verification = std::make_unique<SessionVerification>(true, ctx.sessionId);
    ctx.approved = true;
    ctx.everApproved = true;
    ctx.connected = true;
    ctx.preview = preview;
    ctx.status = QStringLiteral("Connected");
    ctx.peerName = QStringLiteral("Vera Lindqvist");
    ctx.requesterVerified = true;
    // An already open data channel is bound so that the session counts as ready; the peer's
    // messages are later passed directly to receiveMessage.
    session_->channel()->bindData(
        std::make_shared<RTCDataChannelNative>(QStringLiteral("PC1"), QStringLiteral("kelvo"),
                                               QStringLiteral("DC1"), RTCDataChannelState::Open));
    drainEvents();
}

// Needs makeSession to have run, since the frame is given the session here. A failed check only
// returns from this helper, not from the test that called it.
void TestHostScreenShots::open(bool arabic, bool dark, QSize size, bool highContrast) {
    arabic_ = arabic;
    dark_ = dark;
    highContrast_ = highContrast;
    view_ = std::make_unique<QQuickView>();
    view_->engine()->addImportPath(QStringLiteral("qrc:/"));
    // The root follows the window's size, so the size passed in is the width the layout rules see.
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->resize(size);
    view_->setSource(QUrl::fromLocalFile(dir_.filePath(QStringLiteral("Frame.qml"))));
    QVERIFY2(
        view_->status() == QQuickView::Ready,
        qPrintable(view_->errors().isEmpty() ? QString() : view_->errors().first().toString()));
    // Looked up after the source is loaded, because the frame's import of Kelvo.Core is what
    // brings the type into this engine.
    auto* style = view_->engine()->singletonInstance<KelvoStyle*>(
        qmlTypeId("Kelvo.Core", 1, 0, "KelvoStyle"));
    QVERIFY(style);
    style->setTheme(KelvoTheme::make(dark, highContrast));
    // Language and theme are in place before the session arrives, so the session's screen is built
    // with both already set.
    view_->rootObject()->setProperty("arabic", arabic);
    view_->rootObject()->setProperty("session", QVariant::fromValue(session_.get()));
    view_->show();
    QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
}

// Returns false instead of failing itself, so the caller's QVERIFY reports the place. The file
// name holds only the given name, the language and the theme, for example session-host-choose-ar-
// followed by the theme's name. Rows that differ in anything else must put it into the name, or a
// later picture replaces an earlier one.
bool TestHostScreenShots::shot(const QString& name) {
    // The theme's colours fade in over a moment: the picture waits until they have arrived.
    if (!until([&] { return themeSettled(view_.get(), KelvoTheme::make(dark_, highContrast_)); }))
        return false;
    const QImage image = view_->grabWindow();
    return !image.isNull() && image.save(screensDir() + QStringLiteral("/session-host-") + name +
                                         QLatin1Char('-') + (arabic_ ? "ar-" : "en-") +
                                         themeName(dark_, highContrast_) + QStringLiteral(".png"));
}

void TestHostScreenShots::chooseScreen_data() {
    addLanguageAndEveryThemeRows();
}

void TestHostScreenShots::chooseScreen() {
    QFETCH(bool, arabic);
    QFETCH(bool, dark);
    QFETCH(bool, highContrast);
    makeSession();
    open(arabic, dark, QSize(900, 640), highContrast);
    QVERIFY(until([&] { return shown(item("chooseScreen")); }));
    QQuickItem* share = item("shareMyScreen");
    QVERIFY(shown(share));
    QVERIFY(shown(item("includeSound")));
    QVERIFY(shot("choose"));

    // Include sound is kept while the screen lives.
    QQuickItem* sound = item("includeSound");
    // Ticked before the dialog is first opened; the capture at the end of this test must still ask
    // for sound after one cancelled dialog.
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centreOf(sound));
    QVERIFY(until([&] { return sound->property("checked").toBool(); }));

    // Two displays: the dialog lists both, in order, as 16:9 tiles.
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centreOf(share));
    QVERIFY(until([&] { return shown(anywhere("screenTile1")); }));
    QCOMPARE(bridge_->listings, 1);
    QQuickItem* first = anywhere("screenTile0");
    QQuickItem* second = anywhere("screenTile1");
    QVERIFY(first && second);
    QCOMPARE(first->width(), 245.0);
    // Side by side, in reading order: the first one at the start edge.
    const auto inReadingOrder = [&] {
        const QPointF a = first->mapToScene(QPointF(0, 0)), b = second->mapToScene(QPointF(0, 0));
        return a.y() == b.y() && (arabic ? a.x() > b.x() : a.x() < b.x());
    };
    // Waited for rather than checked once, because the tiles can be shown before they have their
    // final places. In English the first tile has the smaller x, in Arabic the larger, and both
    // must share one y.
    QVERIFY(until(inReadingOrder));
    QVERIFY(shot("choose-dialog"));

    // Cancel closes it and shares nothing; the choose screen stays.
    QQuickItem* cancel = anywhere("chooseCancel");
    QVERIFY(shown(cancel));
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centreOf(cancel));
    QVERIFY(until([&] { return !shown(anywhere("screenTile0")); }));
    QVERIFY(shown(item("chooseScreen")));
    // No stream on the renderer and no share in progress together show that cancelling left
    // nothing half started.
    QVERIFY(!session_->renderer()->srcObject());
    QVERIFY(!session_->sharing()->shareInProgress());

    // A tile closes the dialog and captures that display, with the sound ticked above.
    QList<QVariantMap> captures;
    // Takes the place of the real capture: it records the constraints the session asks for, then
    // refuses, so the test can check the request without a stream.
    session_->sharing()->getDisplayMedia = [&captures](QVariantMap constraints) {
        captures.append(constraints);
        return refusedCapture();
    };
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centreOf(share));
    QVERIFY(until([&] { return shown(anywhere("screenTile1")); }));
    QQuickItem* tile = anywhere("screenTile1");
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centreOf(tile));
    QVERIFY(until([&] { return captures.size() == 1; }));
    QVERIFY(until([&] { return !shown(anywhere("screenTile1")); }));
    // The chosen tile's id must arrive as the exact device id. The second tile is used so that a
    // fallback to the first display would be noticed.
    QCOMPARE(captures[0].value("video").toMap().value("deviceId").toMap().value("exact").toString(),
             QString("screen:1"));
    QCOMPARE(captures[0].value("audio").toBool(), true);
    // The refusal shows as the screen's notice, after the dialog has closed.
    QVERIFY(until([&] { return shown(item("sessionNotice")); }));
    QVERIFY(shown(item("chooseScreen")));
}

void TestHostScreenShots::sharingScreen_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<bool>("highContrast");
    // The two high-contrast themes at the width where the side panel stands beside the column.
    for (const char* state : {"compare", "asked", "requests", "control"})
        for (int width : {640, 899, 900})
            for (bool arabic : {false, true})
                for (bool highContrast : {false, true})
                    for (bool dark : {false, true})
                        if (!highContrast || width == 900)
                            QTest::addRow("%s %d %s %s", state, width, arabic ? "ar" : "en",
                                          qPrintable(themeName(dark, highContrast)))
                                << QString::fromLatin1(state) << width << arabic << dark
                                << highContrast;
}

void TestHostScreenShots::sharingScreen() {
    QFETCH(QString, state);
    QFETCH(int, width);
    QFETCH(bool, arabic);
    QFETCH(bool, dark);
    QFETCH(bool, highContrast);
    makeSession();
    SessionContext& ctx = session_->context();
    try {
        // Deriving the code can throw, so the text of the exception is reported as the failure.
        deriveCode(*ctx.verification);
    } catch (...) {
        QFAIL(qPrintable(exceptionText(std::current_exception())));
    }
    QVERIFY(ctx.verification->code());
    // The code comes with a space between its groups; the bare digits are what the glyph checks
    // below compare with.
    const QString digits = QString(*ctx.verification->code()).remove(QLatin1Char(' '));
    if (state == QLatin1String("requests")) {
        // A switch request passes only once the code is compared.
        ctx.verification->markConfirmed();
        session_->channel()->receiveMessage(QStringLiteral(R"({"type":"control.request"})"));
        session_->channel()->receiveMessage(QStringLiteral(R"({"type":"display.request"})"));
        // Both requests have to be registered before the window opens, so that the two cards are
        // there together.
        QVERIFY(until([&] {
            return session_->displays()->displaySwitchRequested() &&
                   session_->controlPart()->controlRequested();
        }));
    } else if (state == QLatin1String("control")) {
        // The compare and asked states leave the code unconfirmed; here it is confirmed first, so
        // the sharing screen shows the small code line in place of the comparison.
        ctx.verification->markConfirmed();
        session_->controlPart()->takeReady(true);
        // Draws a curve from (0.2, 0.3) to about (0.8, 0.6). Ten additions of 0.1 end just under
        // 1.0, so the loop still runs for the last point and adds 11. The two corner points below
        // make 13, the count checked at the end.
        for (double t = 0; t <= 1.0; t += 0.1)
            session_->appendAnnotation(0.2 + 0.6 * t, 0.3 + 0.3 * t * t);
        session_->appendAnnotation(0, 0);
        session_->appendAnnotation(1, 1);
    }
    // The renderer is made on the bridge first, as the session does before its first share.
    QCoro::Task<> making = session_->renderer()->initialize();
    QVERIFY(until([&] { return making.isReady(); }));
    // A stream on the renderer is what turns the choose screen into the sharing screen. It is set
    // before the window opens, so the sharing screen is the first one shown.
    session_->renderer()->setSrcObject(
        std::make_shared<MediaStreamNative>(QStringLiteral("shared"), QStringLiteral("local")));
    drainEvents();
    open(arabic, dark, QSize(width, 900), highContrast);
    QVERIFY(until([&] { return shown(item("hostSharingScreen")); }));
    if (state == QLatin1String("asked")) {
        // The host's own Allow control before comparing the code.
        auto* sharing = view_->rootObject()->findChild<HostSharingState*>();
        QVERIFY(sharing);
        sharing->offerControl();
        QVERIFY(until([&] { return shown(item("controlRequestCard")); }));
        QCOMPARE(item("controlRequestTitle")->property("text").toString(),
                 arabic ? QString("قارن رمز الأمان قبل منح التحكم")
                        : QString("Compare the security code before giving control"));
        QVERIFY(shown(item("controlCardCode")));
        QCOMPARE(item("controlCardCode")->property("code").toString(), formatCode(digits));
        QVERIFY(shown(item("controlCodesDifferent")));
        QVERIFY(item("allowControl")->isEnabled());
        QVERIFY(!shown(item("codeComparison")));
    }
    QVERIFY(shown(item("statusCard")));
    QVERIFY(shown(item("sharedPreview")));

    // The column is at most 640 wide; the side panel stands beside it from 900 on.
    QVERIFY(item("statusCard")->width() <= 640);
    // The widths 899 and 900 lie on either side of the change: at 899 only the lower panel is
    // shown, at 900 only the one beside the column.
    QCOMPARE(shown(item("sidePanelBeside")), width >= 900);
    QCOMPARE(shown(item("sidePanelBelow")), width < 900);
    // The preview keeps the display's 16:9 box.
    QQuickItem* preview = item("sharedPreview");
    // For example, a preview 608 wide should be 342 high. Less than one pixel of difference is
    // allowed for rounding.
    QVERIFY(std::abs(preview->height() - preview->width() * 9 / 16) < 1);

    if (state == QLatin1String("compare")) {
        QQuickItem* code = item("hostSecurityCode");
        QVERIFY(shown(code));
        QCOMPARE(code->property("code").toString(), digits);
        // The viewer's element: the code in its two groups on the primary container's box.
        QCOMPARE(code->property("color").value<QColor>(),
                 KelvoTheme::make(dark, highContrast).scheme.primaryContainer);
        // The digits read left to right in either language.
        QList<QQuickItem*> glyphs;
        // Walks the tree depth first and keeps items with visible text, passing over the gap
        // between the groups. It is a std::function because the lambda has to call itself.
        std::function<void(QQuickItem*)> collect = [&](QQuickItem* i) {
            for (QQuickItem* child : i->childItems()) {
                if (!child->property("text").toString().trimmed().isEmpty())
                    glyphs.append(child);
                collect(child);
            }
        };
        collect(code);
        qreal lastX = -1;
        QString read;
        for (QQuickItem* glyph : glyphs) {
            // The glyphs are read in tree order, so their text alone would look right even if
            // Arabic mirroring had reversed them on screen. The strictly growing x is what proves
            // the direction.
            QVERIFY(glyph->mapToScene(QPointF(0, 0)).x() > lastX);
            lastX = glyph->mapToScene(QPointF(0, 0)).x();
            read += glyph->property("text").toString();
        }
        QCOMPARE(read, digits);
        // It matches can be pressed while the session is ready, and only then.
        QVERIFY(shown(item("codeMatches")));
        QVERIFY(session_->ready());
        QVERIFY(item("codeMatches")->isEnabled());
        QVERIFY(shown(item("codeDifferent")));
        QVERIFY(shown(item("offerControl")));
        QVERIFY(!shown(item("controlRequestCard")));
    } else if (state == QLatin1String("requests")) {
        QVERIFY(shown(item("controlRequestCard")));
        QVERIFY(shown(item("displayRequestCard")));
        // The control card sits above the display card, both above the status card.
        QVERIFY(item("controlRequestCard")->y() < item("displayRequestCard")->y());
        QVERIFY(item("displayRequestCard")->y() < item("statusCard")->y());
        QVERIFY(item("allowControl")->isEnabled());
        // With Decline focused, a key press that arrives as the card appears does not land on
        // Allow.
        QVERIFY(item("declineControl")->hasActiveFocus());
        // The paste switch only where this computer can offer the helper's paste.
        QCOMPARE(shown(item("controlPasteSwitch")), session_->canConfigureControlPaste());
        QVERIFY(!shown(item("codeComparison")));
        QVERIFY(!shown(item("offerControl")));
        QVERIFY(!shown(item("stopControl")));
    } else if (state == QLatin1String("control")) {
        QVERIFY(shown(item("stopControl")));
        QVERIFY(!shown(item("codeComparison")));
        QVERIFY(shown(item("sharingCodeLine")));
        // The confirmed code's groups read left to right in either language.
        QList<QQuickItem*> groups = item("sharingCodeDigits")->childItems();
        std::sort(groups.begin(), groups.end(), [](QQuickItem* a, QQuickItem* b) {
            return a->mapToScene(QPointF(0, 0)).x() < b->mapToScene(QPointF(0, 0)).x();
        });
        QString read;
        for (QQuickItem* group : groups)
            read += group->property("text").toString();
        QCOMPARE(read, digits);
        // The 11 points of the curve and the two corners: none may be dropped, including those
        // exactly on the edges.
        QCOMPARE(item("sharedPreviewMarks")->property("points").toList().size(), 13);
    }
    QVERIFY(shot(QStringLiteral("sharing-%1-%2").arg(state).arg(width)));
}

// Four rows are enough for each answer to be seen in both languages and in both light and dark.
void TestHostScreenShots::switchScreensConfirmation_data() {
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<bool>("allow");
    QTest::newRow("en light, allow") << false << false << true;
    QTest::newRow("ar light, cancel") << true << false << false;
    QTest::newRow("en dark, cancel") << false << true << false;
    QTest::newRow("ar dark, allow") << true << true << true;
}

void TestHostScreenShots::switchScreensConfirmation() {
    QFETCH(bool, arabic);
    QFETCH(bool, dark);
    QFETCH(bool, allow);
    makeSession();
    session_->context().verification->markConfirmed();
    QCoro::Task<> making = session_->renderer()->initialize();
    QVERIFY(until([&] { return making.isReady(); }));
    session_->renderer()->setSrcObject(
        std::make_shared<MediaStreamNative>(QStringLiteral("shared"), QStringLiteral("local")));
    open(arabic, dark, QSize(900, 700));
    QVERIFY(until([&] { return shown(item("hostSharingScreen")); }));
    auto* share = view_->rootObject()->findChild<HostShareState*>();
    QVERIFY(share);
    // Empty until the dialog is answered, so a cancel, which gives false, can be told from no
    // answer yet.
    std::optional<bool> answer;
    // The coroutine reaches its captures through the lambda object, so the lambda is kept in a
    // named variable that lives until the answer is in. Calling it opens the dialog and returns
    // while the question is still pending, which leaves the test free to click.
    auto ask = [&]() -> QCoro::Task<> {
        QCoro::Task<bool> asking = share->confirmDisplaySharing();
        const bool allowed = co_await std::move(asking);
        answer = allowed;
    };
    QCoro::Task<> asked = ask();
    QVERIFY(until([&] { return shown(anywhere("switchScreensAllow")); }));
    QVERIFY(shot("switch-screens"));
    QQuickItem* button = anywhere(allow ? "switchScreensAllow" : "switchScreensCancel");
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centreOf(button));
    QVERIFY(until([&] { return answer.has_value(); }));
    QCOMPARE(*answer, allow);
    // The answer can arrive before the dialog has gone from the screen, so its closing is waited
    // for separately.
    QVERIFY(until([&] { return !shown(anywhere("switchScreensAllow")); }));
}

// Live and ended are each covered in both languages and in both light and dark, with four rows
// instead of eight.
void TestHostScreenShots::hostPreview_data() {
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<bool>("ended");
    QTest::newRow("en light live") << false << false << false;
    QTest::newRow("ar dark live") << true << true << false;
    QTest::newRow("en dark ended") << false << true << true;
    QTest::newRow("ar light ended") << true << false << true;
}

void TestHostScreenShots::hostPreview() {
    QFETCH(bool, arabic);
    QFETCH(bool, dark);
    QFETCH(bool, ended);
    makeSession(true);
    // The end is written to the context before the window opens, so the text is checked as first
    // shown, not after a change.
    if (ended) {
        session_->context().ended = true;
        session_->context().status = QStringLiteral("Ended");
    }
    open(arabic, dark, QSize(900, 600));
    QVERIFY(until([&] { return shown(item("hostPreview")); }));
    const QString line = item("hostPreviewLine")->property("text").toString();
    QCOMPARE(line,
             ended ? (arabic ? QString("انتهت معاينة الشاشة.") : QString("Screen preview ended."))
                   : (arabic ? QString("أحد أعضاء مساحة العمل المصرح لهم يشاهد شاشتك.")
                             : QString("An approved workspace member is viewing your screen.")));
    QVERIFY(shot(ended ? "preview-ended" : "preview-live"));
}

// Needs makeSession first, and uses the light theme. Its checks return only from this helper, so
// callers look at currentTestFailed before they touch the view's items.
void TestHostScreenShots::shareAndOpen(bool arabic, QSize size) {
    // The renderer is made on the bridge first, as the session does before its first share.
    QCoro::Task<> making = session_->renderer()->initialize();
    QVERIFY(until([&] { return making.isReady(); }));
    session_->renderer()->setSrcObject(
        std::make_shared<MediaStreamNative>(QStringLiteral("shared"), QStringLiteral("local")));
    drainEvents();
    open(arabic, false, size);
    QVERIFY(until([&] { return shown(item("hostSharingScreen")); }));
}

void TestHostScreenShots::titleDotOnTheFirstLine_data() {
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("name");
    QTest::newRow("en, one line") << false << "Vera";
    QTest::newRow("ar, one line") << true << "Vera";
    QTest::newRow("en, wrapped") << false << "Vera Lindqvist-Åkerström of the Göteborg office";
    QTest::newRow("ar, wrapped") << true << "Vera Lindqvist-Åkerström of the Göteborg office";
}

// The status card's dot stands on the middle of the title's first line, also when the title
// wraps (it stood in the middle of the whole title, well below its first line).
void TestHostScreenShots::titleDotOnTheFirstLine() {
    QFETCH(bool, arabic);
    QFETCH(QString, name);
    makeSession();
    // Set before the window opens, as the title is built from the peer's name.
    session_->context().peerName = name;
    shareAndOpen(arabic, QSize(520, 800));
    if (QTest::currentTestFailed())
        return;
    QQuickItem* dot = item("sharingDot");
    QQuickItem* title = item("sharingTitle");
    QVERIFY(shown(dot) && shown(title));
    QVERIFY(until([&] { return title->height() > 0; }));
    // The length stands for the expected layout: "Vera" has 4 characters and must fit on one line,
    // the long name has 47 and must wrap at this width. The line count check below makes sure the
    // rows really cover both cases.
    const bool wrapped = name.size() > 10;
    QCOMPARE(title->property("lineCount").toInt() > 1, wrapped);
    const qreal lineHeight = title->property("lineHeight").toReal();
    // With a title of two lines of 24 each, the dot belongs at 12 from the top, while the middle
    // of the whole title would be 24. A single line uses the title's own height.
    const qreal firstLine = wrapped ? lineHeight : title->height();
    const qreal dotMiddle = dot->mapToScene(QPointF(0, dot->height() / 2)).y();
    const qreal lineMiddle = title->mapToScene(QPointF(0, firstLine / 2)).y();
    QVERIFY2(
        std::abs(dotMiddle - lineMiddle) <= 1,
        qPrintable(
            QStringLiteral("dot at %1, first line's middle at %2").arg(dotMiddle).arg(lineMiddle)));
    // Beside the title, at its start.
    const QRectF d = dot->mapRectToScene(QRectF(0, 0, dot->width(), dot->height()));
    const QRectF t = title->mapRectToScene(QRectF(0, 0, title->width(), title->height()));
    // The start edge is the right one in Arabic, so there the dot must lie wholly to the right of
    // the title.
    QVERIFY(arabic ? d.left() >= t.right() : d.right() <= t.left());
    QVERIFY(shot(wrapped ? "sharing-title-wrapped" : "sharing-title"));
}

// A request that arrives while the host has scrolled down to the preview comes into view with
// its answer buttons.
void TestHostScreenShots::requestComesIntoView() {
    makeSession();
    try {
        deriveCode(*session_->context().verification);
    } catch (...) {
        QFAIL(qPrintable(exceptionText(std::current_exception())));
    }
    session_->context().verification->markConfirmed();
    shareAndOpen(false, QSize(640, 480));
    if (QTest::currentTestFailed())
        return;
    auto* scroll = item("hostSharingScroll");
    QVERIFY(scroll);
    auto* flick = scroll->property("contentItem").value<QQuickItem*>();
    // The content must exceed the 480 high window by more than 100, or there would be too little
    // to scroll and the test would prove nothing.
    QVERIFY(flick && flick->property("contentHeight").toReal() > 480 + 100);
    // Scrolls to the very end: content 700 high gives a contentY of 220, which hides the top of
    // the column, where request cards appear.
    flick->setProperty("contentY", flick->property("contentHeight").toReal() - 480);
    QVERIFY(until([&] { return flick->property("contentY").toReal() > 100; }));
    session_->channel()->receiveMessage(QStringLiteral(R"({"type":"control.request"})"));
    QVERIFY(until([&] { return shown(item("controlRequestCard")); }));
    const QRectF window(0, 0, view_->width(), view_->height());
    // Looks the item up on each try, since the card is made only after the message. The whole
    // button has to lie within the window; a part of it is not enough.
    const auto inView = [&](const char* name) {
        QQuickItem* i = item(name);
        return i && window.contains(i->mapRectToScene(QRectF(0, 0, i->width(), i->height())));
    };
    QVERIFY(until([&] { return inView("allowControl") && inView("declineControl"); }));
    QVERIFY(item("declineControl")->hasActiveFocus());
}

// Provides main and the application object. The moc output is included below because the class
// with Q_OBJECT is declared in this source and not in a header.
QTEST_MAIN(TestHostScreenShots)
#include "tst_host_screen_shots.moc"
