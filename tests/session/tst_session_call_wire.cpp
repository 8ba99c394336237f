// The session services between two machines: a voice call that carries sound both ways, a
// consented recording of the host's screen that ends as a playable file, "Data saver" halving the
// picture, and "Auto" stepping down on a lossy link. Host and viewer are two processes in two
// network namespaces with their own media bridges; the host shares the X display and both take
// their microphone from the test's own sound server.
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "tests/session/session_fixture.h"
#include "tests/support/network_namespace.h"
#include "tests/support/pulse_server.h"
#include "tests/support/session_peer_process.h"
#include "tests/support/stream_pipe.h"
#include "tests/support/x_colour_painter.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

bool pictures(const Json& s) {
    return s.value("videoWidth", 0) > 0;
}

QString text(const Json& s, const char* key) {
    return getString(s, key).value_or(QString());
}

// The pictures a peer has decoded, and when it counted them by its own clock (frames -1 when
// it did not answer).
struct Decoded {
    qint64 frames = -1;
    qint64 atMs = 0;
};

Decoded decoded(SessionPeerProcess& p) {
    Json result;
    if (!p.call({{"cmd", "stats"}}, 15000, &result).isEmpty())
        return {};
    return {result.value("framesDecoded", qint64(0)), result.value("atMs", qint64(0))};
}

// The loudest received call audio (0 when none arrives).
double loudest(SessionPeerProcess& p) {
    Json result;
    if (!p.call({{"cmd", "mediaLevels"}}, 15000, &result).isEmpty())
        return -1;
    double best = 0;
    if (const Json* levels = getArray(result, "audioLevels"))
        for (const Json& l : *levels)
            best = std::max(best, l.get<double>());
    return best;
}

// Polls until the level meets the test; answers the last level seen.
double levelUntil(SessionPeerProcess& p, const std::function<bool(double)>& done,
                  int timeoutMs = 20000) {
    QDeadlineTimer deadline(timeoutMs);
    double level = -1;
    while (!deadline.hasExpired()) {
        level = loudest(p);
        if (done(level))
            return level;
        eventually([] { return false; }, 250);
    }
    return level;
}

}  // namespace

class TestSessionCallWire : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void callCarriesSoundBothWays();
    void consentedRecordingIsAPlayableFile();
    void dataSaverHalvesThePicture();
    void lossyLinkStepsAutoDown();

private:
    void bringUp(SessionPeerProcess& host, SessionPeerProcess& viewer);

    std::unique_ptr<NetworkNamespace> a_, b_;
    TestServerProcess server_;
    QString base_;
    std::unique_ptr<UnixToTcpRelay> relay_;
    std::unique_ptr<PulseServer> pulse_;
    QTemporaryDir tmp_;
    Person hana_;
    std::unique_ptr<XColourPainter> painter_;
    QTimer animator_;
    bool animated_white_ = false;
};

void TestSessionCallWire::initTestCase() {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("The host needs an X display to share (scripts/test starts one).");
    QString why;
    if (!NetworkNamespace::available(&why))
        QSKIP(qPrintable(why));
    QVERIFY(tmp_.isValid());
    // The peers' temporary folders: a recording's files would be left here.
    qputenv("TMPDIR", tmp_.path().toLocal8Bit());
    if (PulseServer::available()) {
        pulse_ = std::make_unique<PulseServer>();
        QVERIFY2(pulse_->start(), qPrintable(pulse_->error()));
        // Both microphones hear a steady tone.
        QVERIFY(pulse_->pactl(
            {"load-module", "module-sine", "sink=" + QString(PulseServer::kMic), "frequency=440"}));
    }
    QString error;
    a_ = NetworkNamespace::createLinkedPair(&b_, &error);
    QVERIFY2(a_ && b_, qPrintable(error));
    QVERIFY(server_.start());
    base_ = server_.baseUrl().toString();
    relay_ = std::make_unique<UnixToTcpRelay>(
        QDir(tmp_.path()).filePath(QStringLiteral("relay.sock")), server_.port());
    QVERIFY(relay_->listening());
    hana_ = signUp(base_, "Hana");
    QVERIFY(!hana_.deviceId.isEmpty());
    painter_ = std::make_unique<XColourPainter>(qgetenv("DISPLAY"));
    QVERIFY(painter_->isOpen());
    QVERIFY(painter_->fill(QRect(0, 0, 16, 16), Qt::black));
    QObject::connect(&animator_, &QTimer::timeout, [this] {
        animated_white_ = !animated_white_;
        painter_->recolour(animated_white_ ? Qt::white : Qt::black);
    });
    animator_.start(25);
}

void TestSessionCallWire::cleanupTestCase() {
    animator_.stop();
    painter_.reset();
}

void TestSessionCallWire::bringUp(SessionPeerProcess& host, SessionPeerProcess& viewer) {
    QVERIFY(host.started() && viewer.started());
    QCOMPARE(host.call({{"cmd", "configure"}, {"role", "host"}, {"token", toStd(hana_.token)}}),
             QString());
    QCOMPARE(viewer.call({{"cmd", "configure"}, {"role", "viewer"}}), QString());
    QCOMPARE(host.call({{"cmd", "startHost"}, {"deviceId", toStd(hana_.deviceId)}}), QString());
    QCOMPARE(viewer.call({{"cmd", "join"},
                          {"code", host.state()["code"]},
                          {"passcode", host.state()["passcode"]},
                          {"name", "Vera"}}),
             QString());
    QVERIFY(host.waitFor(
        [](const Json& s) { return getString(s, "status") == QString("Approval requested"); }));
    QCOMPARE(host.call({{"cmd", "approve"}, {"allow", true}}), QString());
    QVERIFY(viewer.waitFor([](const Json& s) { return getBool(s, "approved") == true; }));
    QCOMPARE(host.call({{"cmd", "share"}}), QString());
    auto hasCode = [](const Json& s) { return getString(s, "securityCode").has_value(); };
    QVERIFY2(host.waitFor(hasCode),
             (dumpJson(host.state()) + "\n" + dumpJson(viewer.state())).c_str());
    QVERIFY2(viewer.waitFor(hasCode), dumpJson(viewer.state()).c_str());
    QVERIFY(host.waitFor([](const Json& s) { return getBool(s, "ready") == true; }));
    QCOMPARE(host.call({{"cmd", "confirmCode"}}), QString());
    QVERIFY(viewer.waitFor(pictures, 15000));
    QVERIFY(viewer.waitFor([](const Json& s) { return getBool(s, "ready") == true; }));
}

// Once answered, each side hears the other's microphone; muted it goes silent there and comes
// back when its side unmutes.
void TestSessionCallWire::callCarriesSoundBothWays() {
    if (!pulse_)
        QSKIP("The microphones need the pulseaudio program.");
    SessionPeerProcess host(a_->name(), relay_->path());
    SessionPeerProcess viewer(b_->name(), relay_->path());
    bringUp(host, viewer);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(host.call({{"cmd", "startCall"}}), QString());
    QVERIFY(viewer.waitFor([](const Json& s) { return text(s, "callPhase") == "ringing"; }));
    QCOMPARE(viewer.call({{"cmd", "answerCall"}, {"accept", true}}), QString());
    QVERIFY(host.waitFor([](const Json& s) { return text(s, "callPhase") == "active"; }));
    QVERIFY(viewer.waitFor([](const Json& s) { return text(s, "callPhase") == "active"; }));

    auto loud = [](double l) { return l > 0.05; };
    auto silent = [](double l) { return l >= 0 && l < 0.001; };
    struct Direction {
        const char* name;
        SessionPeerProcess* speaker;
        SessionPeerProcess* listener;
    };
    const Direction directions[] = {{"the viewer hears the host", &host, &viewer},
                                    {"the host hears the viewer", &viewer, &host}};
    for (const Direction& d : directions) {
        double level = levelUntil(*d.listener, loud);
        QVERIFY2(loud(level), qPrintable(QString("%1: %2").arg(d.name).arg(level)));
        QCOMPARE(d.speaker->call({{"cmd", "setMicMuted"}, {"muted", true}}), QString());
        QVERIFY(
            d.listener->waitFor([](const Json& s) { return getBool(s, "peerMicMuted") == true; }));
        level = levelUntil(*d.listener, silent);
        QVERIFY2(silent(level), qPrintable(QString("%1 while muted: %2").arg(d.name).arg(level)));
        QCOMPARE(d.speaker->call({{"cmd", "setMicMuted"}, {"muted", false}}), QString());
        level = levelUntil(*d.listener, loud);
        QVERIFY2(loud(level), qPrintable(QString("%1 after unmuting: %2").arg(d.name).arg(level)));
    }

    QCOMPARE(host.call({{"cmd", "hangUp"}}), QString());
    QVERIFY(viewer.waitFor([](const Json& s) { return text(s, "callPhase") == "idle"; }));
    QCOMPARE(text(viewer.state(), "callNotice"), QStringLiteral("ended"));
}

// The viewer agrees, the host records three seconds of its screen, and the finished file is a
// playable H.264 MP4 with nothing left in the temporary folder.
void TestSessionCallWire::consentedRecordingIsAPlayableFile() {
    SessionPeerProcess host(a_->name(), relay_->path());
    SessionPeerProcess viewer(b_->name(), relay_->path());
    bringUp(host, viewer);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(host.call({{"cmd", "requestRecording"}}), QString());
    QVERIFY(viewer.waitFor([](const Json& s) { return getBool(s, "recordingRequested") == true; }));
    QCOMPARE(viewer.call({{"cmd", "answerRecording"}, {"allow", true}}), QString());
    QVERIFY(host.waitFor([](const Json& s) { return getBool(s, "recording") == true; }));
    QVERIFY(viewer.waitFor([](const Json& s) { return getBool(s, "peerRecording") == true; }));
    const QStringList running =
        QDir(tmp_.path()).entryList({"kelvo-recording-*"}, QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(running.size(), 1);
    eventually([] { return false; }, 3000);
    QCOMPARE(host.call({{"cmd", "stopRecording"}}, 30000), QString());
    QVERIFY(host.waitFor([](const Json& s) { return s.value("recordedBytes", 0) > 0; }));
    QVERIFY(viewer.waitFor([](const Json& s) { return getBool(s, "peerRecording") == false; }));
    QCOMPARE(text(host.state(), "error"), QString());
    // The recording waits as its file until it is saved and discarded.
    QCOMPARE(QDir(tmp_.path()).entryList({"kelvo-recording-*"}, QDir::AllEntries), running);

    const QString saved = QDir(tmp_.path()).filePath("kelvo-session.mp4");
    QCOMPARE(host.call({{"cmd", "saveRecording"}, {"path", toStd(saved)}}), QString());
    QVERIFY(host.waitFor([](const Json& s) { return s.value("recordedBytes", Json()).is_null(); }));
    QCOMPARE(QDir(tmp_.path()).entryList({"kelvo-recording-*"}, QDir::AllEntries), QStringList());
    QProcess discoverer;
    discoverer.start("gst-discoverer-1.0", {saved});
    QVERIFY(discoverer.waitForFinished(30000));
    const QString report = QString::fromUtf8(discoverer.readAllStandardOutput());
    QCOMPARE(discoverer.exitCode(), 0);
    QVERIFY2(report.contains("H.264"), qPrintable(report));
    QVERIFY2(report.contains("Seekable: yes"), qPrintable(report));
    const QRegularExpressionMatch duration =
        QRegularExpression("Duration: (\\d+):(\\d+):(\\d+)\\.").match(report);
    QVERIFY2(duration.hasMatch(), qPrintable(report));
    QVERIFY2(duration.captured(3).toInt() >= 2, qPrintable(report));
}

// "Data saver" from the viewer: half the size and at most 12 pictures a second.
void TestSessionCallWire::dataSaverHalvesThePicture() {
    SessionPeerProcess host(a_->name(), relay_->path());
    SessionPeerProcess viewer(b_->name(), relay_->path());
    bringUp(host, viewer);
    if (QTest::currentTestFailed())
        return;
    const qint64 width = viewer.state().value("videoWidth", qint64(0));
    const qint64 height = viewer.state().value("videoHeight", qint64(0));
    QVERIFY(width >= 640 && height >= 360);
    QCOMPARE(viewer.call({{"cmd", "requestQuality"}, {"value", "Data saver"}}), QString());
    QVERIFY(host.waitFor(
        [](const Json& s) { return text(s, "effectiveQuality") == QString("Data saver"); }));
    QVERIFY2(viewer.waitFor(
                 [&](const Json& s) {
                     return s.value("videoWidth", qint64(0)) == width / 2 &&
                            s.value("videoHeight", qint64(0)) == height / 2;
                 },
                 15000),
             dumpJson(viewer.state()).c_str());
    QCOMPARE(text(viewer.state(), "effectiveQuality"), QStringLiteral("Data saver"));
    // The switch holds pictures back (the encoder starts again at the new size) and the viewer
    // decodes the held ones in a burst: the rate is taken once a capped second has come through.
    const Decoded switched = decoded(viewer);
    QVERIFY(switched.frames >= 0);
    QVERIFY(eventually([&] { return decoded(viewer).frames >= switched.frames + 12; }, 15000));
    const Decoded before = decoded(viewer);
    QVERIFY(before.frames >= 0);
    eventually([] { return false; }, 4000);
    const Decoded after = decoded(viewer);
    QVERIFY(after.frames >= 0);
    // Over the time between the viewer's two counts: on a loaded machine each answer can spend
    // a good part of a second on its way, which is no time the viewer had to decode in.
    const qint64 spanMs = after.atMs - before.atMs;
    QVERIFY2(spanMs >= 4000, qPrintable(QString("counted %1 ms apart").arg(spanMs)));
    const double rate = double(after.frames - before.frames) * 1000.0 / double(spanMs);
    // The screen changes 40 times a second; the cap lets 12 through (one more for the window).
    QVERIFY2(rate > 6 && rate <= 13, qPrintable(QString("%1 pictures a second (%2 in %3 ms)")
                                                    .arg(rate)
                                                    .arg(after.frames - before.frames)
                                                    .arg(spanMs)));
}

// With a tenth of the packets dropped both ways, an "Auto" host steps down to "Balanced" and
// tells the viewer.
void TestSessionCallWire::lossyLinkStepsAutoDown() {
    SessionPeerProcess host(a_->name(), relay_->path());
    SessionPeerProcess viewer(b_->name(), relay_->path());
    bringUp(host, viewer);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(text(host.state(), "effectiveQuality"), QStringLiteral("High detail"));
    const QStringList rules = {
        "add table inet kelvo_loss",
        "add chain inet kelvo_loss input { type filter hook input priority -300 ; policy accept ; "
        "}",
        "add chain inet kelvo_loss output { type filter hook output priority -300 ; policy "
        "accept ; }",
        "add rule inet kelvo_loss input meta l4proto udp numgen random mod 100 < 10 drop",
        "add rule inet kelvo_loss output meta l4proto udp numgen random mod 100 < 10 drop",
    };
    for (const QString& rule : rules)
        QCOMPARE(a_->run({"nft", rule}), 0);
    QVERIFY2(host.waitFor(
                 [](const Json& s) { return text(s, "effectiveQuality") == QString("Balanced"); },
                 40000),
             dumpJson(host.state()).c_str());
    QVERIFY(viewer.waitFor(
        [](const Json& s) { return text(s, "effectiveQuality") == QString("Balanced"); }));
    QCOMPARE(text(viewer.state(), "quality"), QStringLiteral("Auto"));
    QCOMPARE(a_->run({"nft", "delete table inet kelvo_loss"}), 0);
}

QTEST_MAIN(TestSessionCallWire)
#include "tst_session_call_wire.moc"
