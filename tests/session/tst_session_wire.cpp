// What changes on a running session between two machines: a renegotiation that adds audio to
// the shared screen, a display selection the host side refuses, an ICE restart, and a phone
// host's media leg. Host and viewer are two processes in two network namespaces with their own
// media bridges; the host shares the X display.
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

#include "app/session/session_media_leg.h"
#include "app/session_services/connection_pin.h"
#include "tests/session/session_fixture.h"
#include "tests/support/pulse_server.h"
#include "tests/support/x_colour_painter.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

bool pictures(const Json& s) {
    return s.value("videoWidth", 0) > 0;
}

qint64 generation(const SessionPeerProcess& p) {
    return p.state().value("offerGeneration", qint64(-1));
}

// The RTP streams of a side's connection ("inbound-rtp:video", ...) and its frame counts.
Json stats(SessionPeerProcess& p) {
    Json result;
    const QString error = p.call({{"cmd", "stats"}}, 15000, &result);
    return error.isEmpty() ? result : Json::object();
}

qint64 decoded(SessionPeerProcess& p) {
    return stats(p).value("framesDecoded", qint64(0));
}

bool hasStream(const Json& s, const char* name) {
    if (const Json* rtp = getArray(s, "rtp"))
        for (const Json& r : *rtp)
            if (r == Json(name))
                return true;
    return false;
}

// Polls a side's statistics until `done` holds of them or the time is up; answers the last seen.
Json statsUntil(SessionPeerProcess& p, const std::function<bool(const Json&)>& done,
                int timeoutMs = 15000) {
    QDeadlineTimer deadline(timeoutMs);
    Json seen = Json::object();
    while (!deadline.hasExpired()) {
        seen = stats(p);
        if (done(seen))
            break;
        eventually([] { return false; }, 250);
    }
    return seen;
}

// Polls the viewer's statistics until its decoded frames pass `above`.
bool framesPass(SessionPeerProcess& viewer, qint64 above, int timeoutMs = 15000) {
    auto passed = [above](const Json& s) { return s.value("framesDecoded", qint64(0)) > above; };
    return passed(statsUntil(viewer, passed, timeoutMs));
}

}  // namespace

class TestSessionWire : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void renegotiationAddsAudioKeepingVideo();
    void refusedDisplaySelectionKeepsTheEarlierDisplay();
    void iceRestartKeepsTheSession();
    void mediaLegCarriesTheScreenUntilFinished();
    void mediaLegWithUnannouncedKeysEndsTheSession();
    void finishedLegWhileMainLegLost();

private:
    // Host and viewer met by code, the host's display shared and its code confirmed: the viewer
    // shows the host's screen.
    void bringUp(SessionPeerProcess& host, SessionPeerProcess& viewer);
    // The host prepares a leg of that id; answers its certificate's fingerprint (null on failure).
    Json prepareLeg(SessionPeerProcess& host, const QString& legId, QString* why);
    QString newLegId() const { return toHexLower(secureRandomBytes(16)); }
    // A phone host's leg up and shown on the viewer; answers its id (empty on failure).
    QString openLeg(SessionPeerProcess& host, SessionPeerProcess& viewer, QString* why);

    TwoMachines m_;
    // Every case's host and viewer, brought up afresh before it (a case does not run when that
    // failed).
    std::unique_ptr<SessionPeerProcess> host_, viewer_;
    std::unique_ptr<PulseServer> pulse_;
    // Flickers a small corner of the shared screen: the capture sends only changes (and a
    // keep-alive a second), and these tests count the frames of a screen that keeps changing.
    std::unique_ptr<XColourPainter> painter_;
    QTimer animator_;
    bool animated_white_ = false;
};

void TestSessionWire::initTestCase() {
    if (const QString why = TwoMachines::unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    // The host's microphone: a private sound server whose socket the peer processes inherit.
    if (PulseServer::available()) {
        pulse_ = std::make_unique<PulseServer>();
        QVERIFY2(pulse_->start(), qPrintable(pulse_->error()));
    }
    QString error;
    QVERIFY2(m_.start("wire", &error), qPrintable(error));
    painter_ = std::make_unique<XColourPainter>(qgetenv("DISPLAY"));
    QVERIFY(painter_->isOpen());
    QVERIFY(painter_->fill(QRect(0, 0, 16, 16), Qt::black));
    QObject::connect(&animator_, &QTimer::timeout, [this] {
        animated_white_ = !animated_white_;
        painter_->recolour(animated_white_ ? Qt::white : Qt::black);
    });
    animator_.start(25);
}

void TestSessionWire::cleanupTestCase() {
    animator_.stop();
    painter_.reset();
}

void TestSessionWire::init() {
    host_ = std::make_unique<SessionPeerProcess>(m_.hostSide(), m_.relayPath());
    viewer_ = std::make_unique<SessionPeerProcess>(m_.viewerSide(), m_.relayPath());
    bringUp(*host_, *viewer_);
}

void TestSessionWire::cleanup() {
    viewer_.reset();
    host_.reset();
}

void TestSessionWire::bringUp(SessionPeerProcess& host, SessionPeerProcess& viewer) {
    m_.meet(host, viewer);
    if (QTest::currentTestFailed())
        return;
    auto hasCode = [](const Json& s) { return getString(s, "securityCode").has_value(); };
    QVERIFY(host.waitFor(hasCode));
    QVERIFY(viewer.waitFor(hasCode));
    // The host's person confirms once the connection is up and the code is on both screens.
    QVERIFY(host.waitFor([](const Json& s) { return getBool(s, "ready") == true; }));
    QCOMPARE(host.call({{"cmd", "confirmCode"}}), QString());
    QVERIFY(viewer.waitFor(pictures, 15000));
}

Json TestSessionWire::prepareLeg(SessionPeerProcess& host, const QString& legId, QString* why) {
    Json fingerprint;
    *why = host.call({{"cmd", "legPrepare"}, {"legId", toStd(legId)}}, 20000, &fingerprint);
    return why->isEmpty() ? fingerprint : Json();
}

// The viewer keeps decoding the screen while a renegotiation adds an audio section, and the
// audio then arrives on its own stream.
void TestSessionWire::renegotiationAddsAudioKeepingVideo() {
    if (!pulse_)
        QSKIP("The host's microphone needs the pulseaudio program.");
    SessionPeerProcess& host = *host_;
    SessionPeerProcess& viewer = *viewer_;
    QVERIFY(framesPass(viewer, 0));
    const qint64 before = generation(host);
    QVERIFY(!hasStream(stats(viewer), "inbound-rtp:audio"));

    QCOMPARE(host.call({{"cmd", "addAudio"}}), QString());
    QVERIFY(host.waitFor([&](const Json&) { return generation(host) == before + 1; }));
    const Json seen =
        statsUntil(viewer, [](const Json& s) { return hasStream(s, "inbound-rtp:audio"); });
    QVERIFY2(hasStream(seen, "inbound-rtp:audio"), dumpJson(seen).c_str());
    QVERIFY(hasStream(seen, "inbound-rtp:video"));
    // Pictures keep coming after the renegotiation, on the same session.
    QVERIFY(framesPass(viewer, seen.value("framesDecoded", qint64(0)) + 15));
    QVERIFY(getBool(viewer.state(), "ready") == true);
    QVERIFY(!getBool(viewer.state(), "terminal").value_or(true));
    QVERIFY(!getBool(viewer.state(), "verificationFailed").value_or(true));
}

// A display the host channel will not select leaves the earlier one shared and selected again,
// and the person who picked it is told why; once selection works the second screen replaces the
// first on the same senders, without a new offer.
void TestSessionWire::refusedDisplaySelectionKeepsTheEarlierDisplay() {
    SessionPeerProcess& host = *host_;
    SessionPeerProcess& viewer = *viewer_;
    Json screens;
    QCOMPARE(host.call({{"cmd", "screens"}}, 15000, &screens), QString());
    QVERIFY(screens.is_array() && !screens.empty());
    const Json chosen = screens.front();
    QVERIFY(host.state()["sharedSourceId"].is_null());  // the first share took the main display
    const qint64 offers = generation(host);

    QCOMPARE(host.call({{"cmd", "hostChannel"}, {"selectDisplay", "fail"}}), QString());
    // The host channel's refusal reaches the person who picked the display.
    const QString refused = host.call({{"cmd", "share"}, {"source", chosen}});
    QVERIFY2(refused.contains("The display could not be selected."), qPrintable(refused));
    Json calls;
    QCOMPARE(host.call({{"cmd", "hostCalls"}}, 15000, &calls), QString());
    QList<Json> selections;
    for (const Json& c : calls)
        if (c.at(0) == Json("selectDisplay"))
            selections.append(c.at(1));
    QVERIFY(selections.size() >= 3);
    // The refused display, then the earlier one (the main display: no source id) again.
    QCOMPARE(selections.at(selections.size() - 2).value("sourceId", Json()), chosen);
    QVERIFY(selections.last().value("sourceId", Json("x")).is_null());
    QVERIFY(host.state()["sharedSourceId"].is_null());
    QVERIFY(!getBool(host.state(), "shareInProgress").value_or(true));
    QVERIFY(framesPass(viewer, decoded(viewer) + 10));

    QCOMPARE(host.call({{"cmd", "hostChannel"}, {"selectDisplay", "ok"}}), QString());
    QCOMPARE(host.call({{"cmd", "share"}, {"source", chosen}}), QString());
    QCOMPARE(host.state()["sharedSourceId"], chosen);
    QVERIFY(framesPass(viewer, decoded(viewer) + 10));
    QCOMPARE(generation(host), offers);
}

// An ICE restart rebuilds the transport inside the same connection: the certificate stays, so
// the pinned fingerprints hold, the main channel opens again and the screen keeps coming.
void TestSessionWire::iceRestartKeepsTheSession() {
    SessionPeerProcess& host = *host_;
    SessionPeerProcess& viewer = *viewer_;
    const qint64 before = generation(host);
    const Json fingerprint = host.state()["fingerprint"];
    QVERIFY(fingerprint.is_string());
    QCOMPARE(host.call({{"cmd", "renegotiate"}, {"iceRestart", true}}), QString());
    QVERIFY(host.waitFor([&](const Json&) { return generation(host) == before + 1; }));
    // The restart's offer brings new ICE credentials and the same certificate.
    const QString id = getString(host.state(), "sessionId").value_or(QString());
    const Json frames = m_.signalling(id);
    QList<QString> offers;
    if (const Json* sent = getArray(frames, "host"))
        for (const Json& f : *sent)
            if (getString(f, "type") == QString("offer") && !f.contains("leg"))
                offers.append(getString(f, "sdp").value_or(QString()));
    QVERIFY(offers.size() >= 2);
    auto ufrag = [](const QString& sdp) {
        return QRegularExpression("a=ice-ufrag:(\\S+)").match(sdp).captured(1);
    };
    const QString previous = offers.at(offers.size() - 2), restarted = offers.last();
    QVERIFY(!ufrag(restarted).isEmpty());
    QVERIFY2(ufrag(restarted) != ufrag(previous), qPrintable(ufrag(restarted)));
    QCOMPARE(app::sdpFingerprint(restarted), app::sdpFingerprint(previous));
    QVERIFY(host.waitFor([](const Json& s) { return getBool(s, "ready") == true; }, 15000));
    // Receivers of the rebuilt transport count from their own start: pictures come again.
    QVERIFY(framesPass(viewer, 0, 20000));
    QCOMPARE(host.state()["fingerprint"], fingerprint);
    QVERIFY(!getBool(viewer.state(), "verificationFailed").value_or(true));
    QVERIFY(!getBool(host.state(), "terminal").value_or(true));
    QVERIFY(!getBool(viewer.state(), "terminal").value_or(true));

    // And they keep coming: 30 per second before the restart. Now and then the picture holds
    // for a few seconds after a restart before it flows again (seen once in about six runs,
    // not yet explained), so the test gives it 10 s and says how long the 30 frames took.
    const qint64 settled = decoded(viewer);
    QElapsedTimer took;
    took.start();
    eventually([&] { return decoded(viewer) - settled > 30; }, 10000);
    const qint64 later = decoded(viewer);
    qInfo("after the restart: %lld frames in %lld ms", later - settled, took.elapsed());
    QVERIFY2(later - settled > 30,
             qPrintable(QString("%1 frames in %2 ms").arg(later - settled).arg(took.elapsed())));
}

// A phone host's second connection: announced on the main channel, offered over signalling,
// answered with "leg": "media", shown instead of the main connection's picture, followed by its
// state, and closed when the host says it finished.
void TestSessionWire::mediaLegCarriesTheScreenUntilFinished() {
    SessionPeerProcess& host = *host_;
    SessionPeerProcess& viewer = *viewer_;
    const QString legId = newLegId();
    QString why;
    const Json fingerprint = prepareLeg(host, legId, &why);
    QCOMPARE(why, QString());
    QVERIFY(fingerprint.is_string());
    QCOMPARE(
        viewer.call(
            {{"cmd", "deliver"},
             {"message",
              {{"type", "media.leg"}, {"legId", toStd(legId)}, {"fingerprint", fingerprint}}}}),
        QString());
    QVERIFY(viewer.waitFor([&](const Json& s) { return s["mediaLegId"] == Json(toStd(legId)); }));
    QCOMPARE(host.call({{"cmd", "legSend"}}), QString());
    QVERIFY(viewer.waitFor([](const Json& s) { return getBool(s, "mediaLegRemoteSet") == true; },
                           15000));
    QVERIFY(
        viewer.waitFor([](const Json& s) { return getBool(s, "mediaLegShown") == true; }, 15000));
    QVERIFY(framesPass(viewer, 10));  // the leg's own statistics while it is open

    QCOMPARE(host.call({{"cmd", "mediaState"}, {"legId", toStd(legId)}, {"state", "started"}}),
             QString());
    QVERIFY(viewer.waitFor([](const Json& s) { return s["mediaLegState"] == Json("started"); }));
    QVERIFY(
        viewer.waitFor([](const Json& s) { return s["peerScreen"] == Json("sharing"); }, 10000));

    // Another leg's state changes nothing.
    QCOMPARE(
        host.call({{"cmd", "mediaState"}, {"legId", toStd(newLegId())}, {"state", "finished"}}),
        QString());
    QCOMPARE(host.call({{"cmd", "mediaState"}, {"legId", toStd(legId)}, {"state", "finished"}}),
             QString());
    QVERIFY(viewer.waitFor([](const Json& s) {
        return s["peerScreen"] == Json("stopped") && getBool(s, "mediaLegPeer") == false;
    }));
    QCOMPARE(viewer.state()["mediaLegState"], Json("finished"));
    QVERIFY(!getBool(viewer.state(), "mediaLegShown").value_or(true));
    QVERIFY(!getBool(viewer.state(), "terminal").value_or(true));
    QCOMPARE(host.call({{"cmd", "legClose"}}), QString());
}

QString TestSessionWire::openLeg(SessionPeerProcess& host, SessionPeerProcess& viewer,
                                 QString* why) {
    const QString legId = newLegId();
    const Json fingerprint = prepareLeg(host, legId, why);
    if (!why->isEmpty() || !fingerprint.is_string())
        return {};
    const Json announce{
        {"type", "media.leg"}, {"legId", toStd(legId)}, {"fingerprint", fingerprint}};
    *why = viewer.call({{"cmd", "deliver"}, {"message", announce}});
    if (why->isEmpty())
        *why = host.call({{"cmd", "legSend"}});
    if (!why->isEmpty())
        return {};
    if (!viewer.waitFor([](const Json& s) { return getBool(s, "mediaLegShown") == true; }, 20000)) {
        *why = QString::fromStdString("the leg was not shown: " + dumpJson(viewer.state()));
        return {};
    }
    return legId;
}

// A leg that finishes while the main connection is lost takes the last picture with it: the
// leg closes, and the main connection's loss is no longer covered by it.
void TestSessionWire::finishedLegWhileMainLegLost() {
    SessionPeerProcess& host = *host_;
    SessionPeerProcess& viewer = *viewer_;
    QString why;
    const QString legId = openLeg(host, viewer, &why);
    QVERIFY2(!legId.isEmpty(), qPrintable(why));
    QCOMPARE(viewer.call({{"cmd", "loseMainLeg"}}), QString());
    QVERIFY(viewer.waitFor([](const Json& s) { return getBool(s, "mainLegLost") == true; }));
    QCOMPARE(host.call({{"cmd", "mediaState"}, {"legId", toStd(legId)}, {"state", "finished"}}),
             QString());
    QVERIFY(viewer.waitFor([](const Json& s) {
        return getBool(s, "mediaLegPeer") == false && getBool(s, "mainLegLost") == false;
    }));
    QCOMPARE(viewer.state()["peerScreen"], Json("stopped"));
    QVERIFY(!getBool(viewer.state(), "mediaLegShown").value_or(true));
    QCOMPARE(host.call({{"cmd", "legClose"}}), QString());
}

// A leg whose offer brings another certificate than the one announced over the verified main
// channel is someone else's screen: the viewer ends the session for both.
void TestSessionWire::mediaLegWithUnannouncedKeysEndsTheSession() {
    SessionPeerProcess& host = *host_;
    SessionPeerProcess& viewer = *viewer_;
    const QString legId = newLegId();
    QString why;
    const Json fingerprint = prepareLeg(host, legId, &why);
    QCOMPARE(why, QString());
    QString other = QString::fromStdString(fingerprint.get<std::string>());
    other[other.size() - 1] = other.endsWith(u'0') ? u'1' : u'0';
    QVERIFY(app::SessionMediaLeg::validFingerprint(other));
    QCOMPARE(
        viewer.call(
            {{"cmd", "deliver"},
             {"message",
              {{"type", "media.leg"}, {"legId", toStd(legId)}, {"fingerprint", toStd(other)}}}}),
        QString());
    QCOMPARE(host.call({{"cmd", "legSend"}}), QString());
    QVERIFY(viewer.waitFor([](const Json& s) {
        return getBool(s, "verificationFailed") == true &&
               getString(s, "status") == QString("Ended");
    }));
    QCOMPARE(viewer.state()["error"], Json(toStd(app::session_text::kMediaLegKeysUnannounced)));
    QVERIFY(!getBool(viewer.state(), "mediaLegPeer").value_or(true));
    QVERIFY(host.waitFor([](const Json& s) { return getBool(s, "terminal") == true; }));
    QCOMPARE(host.call({{"cmd", "legClose"}}), QString());
}

QTEST_GUILESS_MAIN(TestSessionWire)
#include "tst_session_wire.moc"
