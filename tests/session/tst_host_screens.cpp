// The host's screens over real sessions in two processes: this process is the host, its real
// media bridge capturing a dummy X server laid out as two monitors; a kelvo-session-peer process
// is the viewer. Both run in one private network namespace (real host candidates, nothing leaves
// the machine) and reach the test server, the viewer through a relay. The host's side is driven
// through the screens' own state objects, as their buttons drive them.
#include <QtTest>
#include <memory>

#include "app/session/session_sharing.h"
#include "app/session_screen/host_screens.h"
#include "app/session_screen/session_view_state.h"
#include "tests/session/session_fixture.h"
#include "tests/support/xorg_dummy_display.h"

using namespace kelvo;
using namespace kelvo::app;
using namespace kelvo::test;

namespace {

int videoWidth(const Json& s) {
    return s.value("videoWidth", 0);
}

}  // namespace

class TestHostScreens : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void cancelSharesNothingAndATileSharesThatDisplay();
    void codesThatDifferEndBothSides();

private:
    // The host starts a session on Hana's computer, the viewer process joins by code and
    // passcode, the host approves; the host's screen state follows the session.
    void meet();
    // The host shares the display of tile `index` through the choose screen's step.
    void shareTile(int index);

    XorgDummyDisplay x_;
    SessionBed bed_;
    std::unique_ptr<UnixToTcpRelay> relay_;
    Person hana_;
    std::unique_ptr<Api> api_;
    std::unique_ptr<RemoteSession> host_;
    std::unique_ptr<SessionPeerProcess> viewer_;
    std::unique_ptr<SessionViewState> screen_;
    std::unique_ptr<HostShareState> share_;
    std::unique_ptr<HostSharingState> sharing_;
};

void TestHostScreens::initTestCase() {
    if (currentNetworkNamespace().isEmpty())
        QSKIP("needs a network namespace (run as root)");
    // Two monitors side by side, of different sizes.
    QVERIFY2(x_.start(), qPrintable(x_.error()));
    QVERIFY2(x_.xrandr({"--output", "DUMMY0", "--mode", "1920x1080", "--primary"}),
             qPrintable(x_.error()));
    QVERIFY2(x_.xrandr({"--addmode", "DUMMY1", "1024x768"}), qPrintable(x_.error()));
    QVERIFY2(x_.xrandr({"--output", "DUMMY1", "--mode", "1024x768", "--right-of", "DUMMY0"}),
             qPrintable(x_.error()));
    // The media bridge in this process captures the X server named here.
    qputenv("DISPLAY", x_.displayName());
    QVERIFY(bed_.start());
    relay_ = std::make_unique<UnixToTcpRelay>(
        QDir::temp().filePath(QStringLiteral("kelvo-hostscreens-relay-%1.sock")
                                  .arg(QCoreApplication::applicationPid())),
        bed_.server.port());
    QVERIFY(relay_->listening());
    hana_ = signUp(bed_.base, QStringLiteral("Hana"));
    QVERIFY(!hana_.deviceId.isEmpty());
}

void TestHostScreens::cleanup() {
    sharing_.reset();
    share_.reset();
    screen_.reset();
    viewer_.reset();
    if (host_)
        host_->dispose();
    drainEvents();
    host_.reset();
    api_.reset();
}

void TestHostScreens::meet() {
    api_ = std::make_unique<Api>(Clock::system(), bed_.base);
    api_->setToken(hana_.token);
    host_ = std::make_unique<RemoteSession>(*api_, true, RemoteSession::Options{}, Clock::system());
    viewer_ = std::make_unique<SessionPeerProcess>(currentNetworkNamespace(), relay_->path());
    QVERIFY(viewer_->started());
    QCOMPARE(viewer_->call({{"cmd", "configure"}, {"role", "viewer"}}), QString());
    QCOMPARE(run(host_->startHost(hana_.deviceId), 20000), QString());
    QVERIFY(!host_->code().isEmpty());
    QCOMPARE(viewer_->call({{"cmd", "join"},
                            {"code", toStd(host_->code())},
                            {"passcode", toStd(host_->passcode())},
                            {"name", "Vera"}},
                           20000),
             QString());
    QVERIFY(
        eventually([&] { return host_->status() == QLatin1String("Approval requested"); }, 20000));
    QCOMPARE(run(host_->approve(true), 20000), QString());
    QVERIFY(viewer_->waitFor([](const Json& s) { return getBool(s, "approved") == true; }, 20000));

    screen_ = std::make_unique<SessionViewState>(Clock::system());
    screen_->setSession(host_.get());
    QCOMPARE(screen_->body(), QString("choose"));
    share_ = std::make_unique<HostShareState>();
    share_->setScreen(screen_.get());
    share_->setSession(host_.get());
    sharing_ = std::make_unique<HostSharingState>();
    sharing_->setScreen(screen_.get());
    sharing_->setSession(host_.get());
}

void TestHostScreens::shareTile(int index) {
    share_->shareMyScreen();
    QVERIFY(eventually([&] { return share_->choosing(); }, 20000));
    QCOMPARE(share_->tiles().size(), 2);
    const QString chosen = share_->sources().at(index)->id();
    share_->pick(index);
    QVERIFY(!share_->choosing());
    QVERIFY(eventually(
        [&] {
            return host_->sharing()->sharedSourceId() == chosen && host_->renderer()->srcObject();
        },
        20000));
    QVERIFY(eventually([&] { return screen_->body() == QLatin1String("hostSharing"); }));
}

void TestHostScreens::cancelSharesNothingAndATileSharesThatDisplay() {
    meet();
    if (QTest::currentTestFailed())
        return;

    // Two displays: Share my screen opens the choice with a tile for each, in the listed order.
    share_->shareMyScreen();
    QVERIFY(eventually([&] { return share_->choosing(); }, 20000));
    QCOMPARE(share_->tiles().size(), 2);
    // The pictures follow the listing: each tile's comes when the bridge has made it.
    QVERIFY(eventually([&] {
        return share_->tiles()[0].toMap().value("image").toString().startsWith("data:image/png;base64,");
    }));
    const QVariantList tiles = share_->tiles();
    QVERIFY(!tiles[0].toMap().value("name").toString().isEmpty());

    // Cancel closes the choice and does nothing else: no capture, no offer to the viewer.
    share_->cancelChoice();
    QVERIFY(!share_->choosing());
    QVERIFY(share_->tiles().isEmpty());
    drainEvents();
    QVERIFY(!host_->sharing()->shareInProgress());
    QVERIFY(!host_->sharing()->sharedSourceId());
    QVERIFY(!host_->renderer()->srcObject());
    QCOMPARE(screen_->body(), QString("choose"));
    QVERIFY(bed_.sent(host_->sessionId(), "host", "offer").isEmpty());
    QCOMPARE(videoWidth(viewer_->state()), 0);

    // A tile shares that display; once the code is compared its picture reaches the viewer.
    shareTile(1);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(eventually([&] { return sharing_->codeKnown() && sharing_->canConfirm(); }, 20000));
    QVERIFY(viewer_->waitFor([](const Json& s) { return getString(s, "securityCode").has_value(); },
                             20000));
    QCOMPARE(getString(viewer_->state(), "securityCode").value_or(QString()).remove(' '),
             sharing_->code());
    sharing_->confirmCode();
    QVERIFY(viewer_->waitFor([](const Json& s) { return videoWidth(s) > 0; }, 30000));
    const int width = videoWidth(viewer_->state());

    // The other tile shares the other monitor: the picture takes the other monitor's size.
    shareTile(0);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(viewer_->waitFor(
        [&](const Json& s) { return videoWidth(s) > 0 && videoWidth(s) != width; }, 30000));
}

void TestHostScreens::codesThatDifferEndBothSides() {
    meet();
    if (QTest::currentTestFailed())
        return;
    shareTile(0);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(eventually([&] { return sharing_->codeKnown(); }, 20000));
    QVERIFY(sharing_->showComparison());

    // "It's different" ends the host's session as a failed security check, and ends the viewer's.
    sharing_->codeDifferent();
    QVERIFY(eventually([&] { return host_->terminal(); }, 20000));
    QVERIFY(host_->verificationFailed());
    QCOMPARE(host_->errorText(), QString("The security codes did not match."));
    QCOMPARE(screen_->body(), QString("endSummary"));
    // The viewer does not act on the host's word on the codes; the "end" after it ends the
    // viewer's session as an ordinary end by the other side.
    QVERIFY(viewer_->waitFor([](const Json& s) { return getBool(s, "terminal") == true; }, 20000));
    QCOMPARE(getBool(viewer_->state(), "verificationFailed"), std::optional<bool>(false));
    QCOMPARE(getString(viewer_->state(), "status").value_or(QString()), QString("Ended"));
    QCOMPARE(videoWidth(viewer_->state()), 0);
}

int main(int argc, char** argv) {
    return kelvo::test::runInNetworkNamespace(argc, argv, [](int c, char** v) {
        QCoreApplication app(c, v);
        TestHostScreens test;
        return QTest::qExec(&test, c, v);
    });
}

#include "tst_host_screens.moc"
