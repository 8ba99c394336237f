// Remote audio played on a real, private sound server: a tone played into one null sink is the
// host's microphone, the viewer plays what it receives into another, and the test listens on
// that sink's monitor. Also the server's devices in "getSources", the chosen output and
// "setVolume".
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <QtTest>
#include <atomic>
#include <cmath>

#include "native/media_bridge/capture/audio_capture.h"
#include "native/media_bridge/gst_runtime.h"
#include "native/media_bridge/media_bridge_plugin.h"
#include "native/media_bridge/tracks/audio_playout.h"
#include "tests/native/media_bridge/peer_pair.h"
#include "tests/support/bridge_client.h"
#include "tests/support/network_namespace.h"
#include "tests/support/pulse_server.h"

using namespace kelvo;
using namespace kelvo::test;
using namespace kelvo::native;

namespace {

// The limit in milliseconds given to spinUntil by the waits below; running out of it is a failure
// of the condition, not a pause that was meant to happen.
constexpr int kWaitMs = 15000;
constexpr double kHeard = 0.05;   // the tone is a 0.3 sine: RMS about 0.2
// Levels from 0.001 to 0.05 count as neither heard nor quiet, so a faint or fading signal
// satisfies neither check.
constexpr double kQuiet = 0.001;  // a null sink's monitor of nothing is exact zeros
// A single silent buffer may be just a gap in the stream, so quiet has to last this many buffers.
constexpr int kQuietBuffers = 20;

// A pipeline of the test whose server-side element (pulsesrc or pulsesink, named "dev") gets
// its device as a property.
class TestPipeline {
public:
    ~TestPipeline() { stop(); }
    bool start(const QString& description, const QString& device) {
        // gst_parse_launch can report an error and still return a pipeline, so the error is logged
        // and freed on its own and only a null pipeline ends the start.
        GError* e = nullptr;
        pipeline_ = gst_parse_launch(description.toUtf8().constData(), &e);
        if (e) {
            qWarning("%s", e->message);
            g_error_free(e);
        }
        if (!pipeline_)
            return false;
        GstElement* dev = gst_bin_get_by_name(GST_BIN(pipeline_), "dev");
        g_object_set(dev, "device", device.toUtf8().constData(), nullptr);
        gst_object_unref(dev);
        // The change to PLAYING may still be under way on return. True means only that it was not
        // refused at once; whether sound flows is for the meters to show.
        return gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    }
    void stop() {
        if (!pipeline_)
            return;
        // GStreamer requires an element to be in NULL before its last reference goes. This also
        // ends the streaming threads, so no further callbacks come. Clearing the pointer
        // afterwards lets the destructor follow an explicit stop().
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
        pipeline_ = nullptr;
    }
    GstElement* element(const char* name) const {
        // The caller owns the returned reference and must unref it; the result is null when no
        // element has that name.
        return gst_bin_get_by_name(GST_BIN(pipeline_), name);
    }

private:
    GstElement* pipeline_ = nullptr;
};

// Listens on a sink's monitor: the RMS of the latest buffer and how many quiet buffers came in
// a row.
class MonitorMeter {
public:
    bool start(const QString& sink) {
        // The caps fix the layout measure() relies on: one channel of 16-bit samples. With
        // sync=false buffers are handed over as they arrive, and drop=true discards the oldest of
        // eight instead of blocking the pipeline.
        if (!pipeline_.start(QStringLiteral("pulsesrc name=dev ! audioconvert ! audioresample "
                                            "! audio/x-raw,format=S16LE,channels=1,rate=48000 "
                                            "! appsink name=sink sync=false max-buffers=8 "
                                            "drop=true"),
                             sink + QStringLiteral(".monitor")))
            return false;
        GstElement* sinkElement = pipeline_.element("sink");
        GstAppSinkCallbacks callbacks{};
        // Without captures the lambda converts to the C function pointer GStreamer wants, so the
        // meter travels as user data. It runs on a streaming thread, which is why the results are
        // atomics, and the meter must not move or die while the pipeline runs.
        callbacks.new_sample = [](GstAppSink* s, gpointer d) -> GstFlowReturn {
            static_cast<MonitorMeter*>(d)->measure(s);
            return GST_FLOW_OK;
        };
        gst_app_sink_set_callbacks(GST_APP_SINK(sinkElement), &callbacks, this, nullptr);
        gst_object_unref(sinkElement);
        return true;
    }
    void stop() { pipeline_.stop(); }

    bool hears() {
        // Looks at the latest level without resetting it, so sound that was already playing passes
        // at once. To prove that sound came back, wait for quiet() first, as the tests below do.
        return spinUntil([&] { return rms_.load() > kHeard; }, kWaitMs);
    }
    // Quiet for kQuietBuffers buffers in a row, counted from now.
    bool quiet() {
        // Drops any run gathered earlier, so silence from before the call proves nothing. A
        // monitor that delivers no buffers fails too: the count has to climb from 0 to 20 on fresh
        // ones.
        quiet_run_ = 0;
        return spinUntil([&] { return quiet_run_.load() >= kQuietBuffers; }, kWaitMs);
    }
    double rms() const { return rms_.load(); }
    int buffers() const { return buffers_.load(); }

private:
    void measure(GstAppSink* s) {
        // The pulled sample belongs to this method, hence the unref at the end; null comes back
        // when the sink is stopped or at end of stream.
        GstSample* sample = gst_app_sink_pull_sample(s);
        if (!sample)
            return;
        GstBuffer* b = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (b && gst_buffer_map(b, &map, GST_MAP_READ)) {
            const auto* pcm = reinterpret_cast<const qint16*>(map.data);
            const gsize n = map.size / 2;
            double sum = 0;
            for (gsize i = 0; i < n; ++i)
                sum += double(pcm[i]) * pcm[i];
            // Dividing by 32768 scales full range to 1. For the 0.3 sine the peak is about 9830,
            // the root mean square about 6951 and the result about 0.212. An empty buffer gives
            // 0.0 and so counts as quiet.
            const double rms = n ? std::sqrt(sum / double(n)) / 32768.0 : 0.0;
            gst_buffer_unmap(b, &map);
            rms_ = rms;
            ++buffers_;
            if (rms < kQuiet)
                ++quiet_run_;
            else
                quiet_run_ = 0;
        }
        gst_sample_unref(sample);
    }

    TestPipeline pipeline_;
    // -1 means nothing has been measured yet. It cannot pass as heard, nor as quiet, because
    // quiet() goes by the run of buffers and not by this value.
    std::atomic<double> rms_{-1};
    std::atomic<int> quiet_run_{0};
    std::atomic<int> buffers_{0};
};

// Takes the id from the first audio entry among the recorded onTrack events; empty while none has
// come in, which is what connectWithMicrophone() polls for.
QString remoteTrackId(const BridgePeer& peer) {
    const QVariantList tracks = peer.events->named(QStringLiteral("onTrack"));
    for (const QVariant& e : tracks) {
        const QVariantMap t = e.toMap().value(QStringLiteral("track")).toMap();
        if (t.value(QStringLiteral("kind")) == QLatin1String("audio"))
            return t.value(QStringLiteral("id")).toString();
    }
    return {};
}

// Sends the host's microphone to the viewer and waits until the viewer has the remote track.
bool connectWithMicrophone(PeerPair& p, QString* remoteId) {
    if (!p.create())
        return false;
    const QVariantMap media =
        p.host.client->value("getUserMedia", {{"constraints", QVariantMap{{"audio", true}}}})
            .toMap();
    const QString trackId =
        media.value("audioTracks").toList().value(0).toMap().value("id").toString();
    // The track has to be added before negotiate(), so that the first offer already carries the
    // audio. An empty id means getUserMedia gave no audio track.
    if (trackId.isEmpty() ||
        !PeerPair::ok(p.host.client->call(
            "addTrack",
            PeerPair::withPc(p.host, {{"trackId", trackId},
                                      {"streamIds", QVariantList{media.value("streamId")}}}))))
        return false;
    if (!p.negotiate() || !p.bothConnected(20000))
        return false;
    // Being connected does not imply that the onTrack event has been recorded, so it is awaited
    // separately. remoteId is written only on success.
    if (!spinUntil([&] { return !remoteTrackId(p.viewer).isEmpty(); }, kWaitMs))
        return false;
    *remoteId = remoteTrackId(p.viewer);
    return true;
}

}  // namespace

// All tests share one sound server and one tone, set up once in initTestCase(). Qt Test runs the
// slots in the order declared and calls a test once per row of its _data slot, so whatever a test
// changes on the server or in the environment must be undone before it ends.
class TestAudioPlayout : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void noSoundServerMakesNoPlayout();
    void getSourcesListsTheServersDevices_data();
    void getSourcesListsTheServersDevices();
    void microphonePlaysOnTheChosenSink_data();
    void microphonePlaysOnTheChosenSink();
    void volumeIsClampedAndKept();
    void remoteAudioIsHeardAndFollowsSetVolume();
    void laterPlayoutsUseTheChosenOutput();

private:
    PulseServer server_;
    TestPipeline tone_;
};

void TestAudioPlayout::initTestCase() {
    ensureGstreamer();
    if (!PulseServer::available())
        QSKIP("pulseaudio is not installed (scripts/setup installs it)");
    // The server comes first: both the availability check and the tone's pulsesink need it
    // running.
    QVERIFY2(server_.start(), qPrintable(server_.error()));
    QVERIFY(AudioCapture::soundServerAvailable());
    // The microphone: the default source is the monitor of the sink this tone plays into.
    QVERIFY(tone_.start(QStringLiteral("audiotestsrc is-live=true wave=sine freq=440 volume=0.3 "
                                       "! audioconvert ! pulsesink name=dev"),
                        QLatin1String(PulseServer::kMic)));
}

void TestAudioPlayout::cleanupTestCase() {
    // The tone is a client of the server, so it is closed while the server is still there.
    tone_.stop();
    server_.stop();
}

void TestAudioPlayout::noSoundServerMakesNoPlayout() {
    // Without PULSE_SERVER and with a runtime folder that holds no server socket.
    QTemporaryDir runtime;
    const QByteArray server = qgetenv("PULSE_SERVER");
    // qgetenv returns an empty array both for an unset and for an empty variable, so this flag
    // decides between restoring the value and unsetting it.
    const bool hadXdg = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("PULSE_SERVER");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    auto frames = std::make_shared<VideoFrameSource>();
    QString why;
    auto playout = AudioPlayout::start(frames, {}, 1.0, &why);
    // The environment is put back before the first QVERIFY: a failing check returns from the
    // function at once and would leave the later tests without their sound server.
    qputenv("PULSE_SERVER", server);
    if (hadXdg)
        qputenv("XDG_RUNTIME_DIR", xdg);
    else
        qunsetenv("XDG_RUNTIME_DIR");
    QVERIFY(!playout);
    QCOMPARE(why, QStringLiteral("no sound server"));
    // And a remote track made then keeps its volume for a playout made later.
    MediaTrack track(QStringLiteral("T"), QStringLiteral("audio"), true);
    track.setVolume(0.5);
    QVERIFY(!track.playout());
    QCOMPARE(track.volume(), 0.5);
}

void TestAudioPlayout::getSourcesListsTheServersDevices_data() {
    QTest::addColumn<QString>("deviceId");
    QTest::addColumn<QString>("kind");
    QTest::newRow("output sink") << "kelvo_test_out"
                                 << "audiooutput";
    QTest::newRow("alternative sink") << "kelvo_test_alt"
                                      << "audiooutput";
    QTest::newRow("output's monitor") << "kelvo_test_out.monitor"
                                      << "audioinput";
    QTest::newRow("alternative's monitor") << "kelvo_test_alt.monitor"
                                           << "audioinput";
}

void TestAudioPlayout::getSourcesListsTheServersDevices() {
    QFETCH(QString, deviceId);
    QFETCH(QString, kind);
    MessengerLink link;
    MediaBridgePlugin plugin(link.nativeEnd());
    BridgeClient client(link.appEnd());
    const QVariantList sources = client.value("getSources").toMap().value("sources").toList();
    QStringList kinds;
    for (const QVariant& s : sources) {
        const QVariantMap m = s.toMap();
        if (m.value("deviceId").toString() == deviceId) {
            kinds.append(m.value("kind").toString());
            QVERIFY(!m.value("label").toString().isEmpty());
        }
    }
    // Comparing the whole list demands exactly one entry for the device: a missing one gives an
    // empty list, and a duplicate or one listed under both kinds gives two.
    QCOMPARE(kinds, QStringList{kind});
}

void TestAudioPlayout::microphonePlaysOnTheChosenSink_data() {
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("heardOn");
    QTest::addColumn<QString>("quietOn");
    // An empty device leaves the choice to the server, whose default sink is expected to be
    // kelvo_test_out. The two rows swap the heard and the quiet sink, so a playout that ignored
    // its device argument would fail the second.
    QTest::newRow("server's default") << ""
                                      << "kelvo_test_out"
                                      << "kelvo_test_alt";
    QTest::newRow("chosen sink") << "kelvo_test_alt"
                                 << "kelvo_test_alt"
                                 << "kelvo_test_out";
}

void TestAudioPlayout::microphonePlaysOnTheChosenSink() {
    QFETCH(QString, device);
    QFETCH(QString, heardOn);
    QFETCH(QString, quietOn);
    MessengerLink link;
    MediaBridgePlugin plugin(link.nativeEnd());
    BridgeClient client(link.appEnd());
    // Each missing level of the reply falls through to an empty value, so a failed getUserMedia
    // ends as an empty id and shows up at the check on the track below.
    const QString id = client.value("getUserMedia", {{"constraints", QVariantMap{{"audio", true}}}})
                           .toMap()
                           .value("audioTracks")
                           .toList()
                           .value(0)
                           .toMap()
                           .value("id")
                           .toString();
    TrackPtr mic = plugin.localTrack(id);
    QVERIFY(mic);
    MonitorMeter heard;
    MonitorMeter other;
    QVERIFY(heard.start(heardOn));
    QVERIFY(other.start(quietOn));
    // Sets the baseline: the sink is silent and its monitor delivers buffers, so sound heard later
    // must come from the playout.
    QVERIFY(heard.quiet());
    QString why;
    auto playout = AudioPlayout::start(mic->frames(), device, 1.0, &why);
    QVERIFY2(playout, qPrintable(why));
    QCOMPARE(playout->device(), device);
    QVERIFY2(heard.hears(), qPrintable(QString::number(heard.rms())));
    // Sound on the right sink is not enough; the other must stay silent, or the playout is
    // reaching both.
    QVERIFY(other.quiet());
    // Stopping unsubscribes and closes the stream: the sink goes quiet.
    playout->stop();
    QVERIFY(!playout->isRunning());
    QVERIFY(heard.quiet());
    client.value("trackDispose", {{"trackId", id}});
}

void TestAudioPlayout::volumeIsClampedAndKept() {
    auto frames = std::make_shared<VideoFrameSource>();
    // The volume given at the start is limited as well: 25.0 becomes kMaxVolume. Nothing feeds
    // this frame source, as only the numbers matter here.
    auto playout = AudioPlayout::start(frames, {}, 25.0);
    QVERIFY(playout);
    QCOMPARE(playout->volume(), AudioPlayout::kMaxVolume);
    playout->setVolume(-1);
    QCOMPARE(playout->volume(), 0.0);
    // Follows the -1 case, so the volume stands at 0.0 and must still be 0.0 afterwards; a stored
    // NaN would fail the comparison, since it equals nothing.
    playout->setVolume(std::nan(""));
    QCOMPARE(playout->volume(), 0.0);
    playout->setVolume(2.5);
    QCOMPARE(playout->volume(), 2.5);
    // The track passes its volume on and keeps it.
    MediaTrack track(QStringLiteral("T"), QStringLiteral("audio"), true);
    track.setPlayout(playout);
    track.setVolume(0.25);
    QCOMPARE(playout->volume(), 0.25);
    // The track limits the value itself, 11 to 10.0, and its playout must agree with it.
    track.setVolume(11);
    QCOMPARE(track.volume(), 10.0);
    QCOMPARE(playout->volume(), 10.0);
    // Ending the track stops and drops its playout.
    track.end();
    QVERIFY(!track.playout());
    QVERIFY(!playout->isRunning());
}

void TestAudioPlayout::remoteAudioIsHeardAndFollowsSetVolume() {
    if (currentNetworkNamespace().isEmpty())
        QSKIP("needs a network namespace (run as root)");
    MonitorMeter out;
    MonitorMeter alt;
    QVERIFY(out.start(QLatin1String(PulseServer::kOut)));
    QVERIFY(alt.start(QLatin1String(PulseServer::kAlt)));
    PeerPair p;
    QString remoteId;
    QVERIFY(connectWithMicrophone(p, &remoteId));
    // Held until the end of the test, so the track's state can still be read after the connection
    // has closed.
    TrackPtr remote = p.viewer.pc()->remoteTrack(remoteId);
    QVERIFY(remote);
    QVERIFY(remote->playout());
    // Nothing chosen: the server's default sink.
    QVERIFY2(out.hears(), qPrintable(QString::number(out.rms())));
    QVERIFY(alt.quiet());

    // Success is a plain reply with a null value. The volume is a QVariant so that doubles,
    // integers and even text can be sent through the same call.
    auto setVolume = [&](const QVariant& volume, const QString& trackId) {
        const MethodResponse r = p.viewer.client->call(
            "setVolume", PeerPair::withPc(p.viewer, {{"trackId", trackId}, {"volume", volume}}));
        return r.kind == MethodResponse::Kind::Value && r.value.isNull();
    };
    QVERIFY(setVolume(0.0, remoteId));
    QCOMPARE(remote->volume(), 0.0);
    // Waiting for silence here gives the next hears() its meaning: the tone has to return after
    // the volume is raised, not linger from before.
    QVERIFY(out.quiet());
    QVERIFY(setVolume(1, remoteId));
    QVERIFY(out.hears());
    // A value that is not a number changes nothing; an id that names nothing still answers.
    QVERIFY(setVolume(QStringLiteral("loud"), remoteId));
    QCOMPARE(remote->volume(), 1.0);
    QVERIFY(setVolume(0.5, QStringLiteral("no-such-track")));
    QCOMPARE(remote->volume(), 1.0);
    // Beyond the range: clamped.
    QVERIFY(setVolume(40, remoteId));
    QCOMPARE(remote->volume(), AudioPlayout::kMaxVolume);
    // Back to 1 before the mute check, so the level heard on enabling and the volume compared
    // there are those of an ordinary track.
    QVERIFY(setVolume(1, remoteId));

    // A disabled remote track is silent here and heard again once enabled (the viewer's
    // "Mute sound"), its volume kept.
    auto setEnabled = [&](bool on) {
        return PeerPair::ok(p.viewer.client->call(
            "mediaStreamTrackSetEnable",
            PeerPair::withPc(p.viewer, {{"trackId", remoteId}, {"enabled", on}})));
    };
    QVERIFY(setEnabled(false));
    QVERIFY(!remote->enabled());
    QVERIFY(out.quiet());
    QVERIFY(setEnabled(true));
    QVERIFY2(out.hears(), qPrintable(QString::number(out.rms())));
    QCOMPARE(remote->volume(), 1.0);

    // Closing the connection ends the track and its playout.
    QVERIFY(
        PeerPair::ok(p.viewer.client->call("peerConnectionClose", PeerPair::withPc(p.viewer, {}))));
    QCOMPARE(remote->readyState(), QStringLiteral("ended"));
    QVERIFY(!remote->playout());
    // The host's tone is still playing into its microphone, so silence here comes from the
    // viewer's side having closed.
    QVERIFY(out.quiet());
}

void TestAudioPlayout::laterPlayoutsUseTheChosenOutput() {
    if (currentNetworkNamespace().isEmpty())
        QSKIP("needs a network namespace (run as root)");
    MonitorMeter out;
    MonitorMeter alt;
    QVERIFY(out.start(QLatin1String(PulseServer::kOut)));
    QVERIFY(alt.start(QLatin1String(PulseServer::kAlt)));
    PeerPair p;
    // An output that is not there is refused and changes nothing.
    const MethodResponse refused = p.viewer.client->call(
        "selectAudioOutput", {{"deviceId", QStringLiteral("kelvo_test_missing")}});
    QCOMPARE(refused.code, QStringLiteral("selectAudioOutputFailed"));
    // Chosen before any remote track exists: the playout made during connectWithMicrophone() has
    // to pick it up. The expected sinks are the reverse of the previous test, where nothing was
    // chosen.
    QVERIFY(PeerPair::ok(p.viewer.client->call("selectAudioOutput",
                                               {{"deviceId", QLatin1String(PulseServer::kAlt)}})));
    QCOMPARE(p.viewer.plugin->selectedAudioOutput(), QLatin1String(PulseServer::kAlt));
    QString remoteId;
    QVERIFY(connectWithMicrophone(p, &remoteId));
    QVERIFY2(alt.hears(), qPrintable(QString::number(alt.rms())));
    QVERIFY(out.quiet());
    // The volume applies to a playout on the chosen sink as well.
    QVERIFY(PeerPair::ok(p.viewer.client->call(
        "setVolume", PeerPair::withPc(p.viewer, {{"trackId", remoteId}, {"volume", 0}}))));
    QVERIFY(alt.quiet());
}

int main(int argc, char** argv) {
    // The application object is created inside the callback, so it lives where the tests run. The
    // two tests that connect peers skip themselves without a namespace; the others need only the
    // sound server.
    return runInNetworkNamespace(argc, argv, [](int c, char** v) {
        QCoreApplication app(c, v);
        TestAudioPlayout test;
        return QTest::qExec(&test, c, v);
    });
}
#include "tst_audio_playout.moc"
