// The local recorder and the microphone mute through the app's proxies over the real bridge:
// a recording of the suite's X display becomes a playable MP4, the start checks reach the
// caller unchanged, and muting a microphone track silences what the native track delivers.
// GStreamer first: its headers use names that Qt's keywords would take.
#include <gst/gst.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/media_recorder.h"
#include "app/media_bridge/media_stream_native.h"
#include "app/media_bridge/rtc_video_renderer.h"
#include "app/media_bridge/web_rtc.h"
#include "native/media_bridge/audio_capture.h"
#include "native/media_bridge/media_bridge_plugin.h"
#include "native/media_bridge/x_displays.h"
#include "tests/media_bridge/scripted_native.h"
#include "tests/native/media_bridge/tone_microphone.h"
#include "tests/support/x_colour_painter.h"

using namespace kelvo;
using namespace kelvo::app;
using kelvo::test::failureOf;
using kelvo::test::spinUntil;
using kelvo::test::XColourPainter;

namespace {

// Returns what gst-discoverer-1.0 prints about the file. If the tool cannot start or needs more
// than 30 seconds, the result is empty, so the callers' searches in the text fail.
QString discover(const QString& file) {
    QProcess p;
    p.start("gst-discoverer-1.0", {file});
    if (!p.waitForFinished(30000))
        return {};
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The loudest sample (S16) of the audio frames a track delivers, from when it was reset.
struct PeakMeter {
    // Shared with the sink, which copies both pointers and so stays usable without the PeakMeter.
    // They are atomic because frames may be delivered on a different thread from the one that
    // reads them. A peak of -1 means nothing measured yet, as distinct from 0 for silence.
    std::shared_ptr<std::atomic<int>> peak = std::make_shared<std::atomic<int>>(-1);
    std::shared_ptr<std::atomic<int>> buffers = std::make_shared<std::atomic<int>>(0);

    // Builds the function a native track calls per frame. It finds the loudest sample of an audio
    // buffer, raises the shared peak if needed and then counts the buffer.
    native::VideoFrameSource::Sink sink() const {
        return [peak = peak, buffers = buffers](const native::VideoFrame& f) {
            if (f.format != native::VideoFrame::Format::Audio || !f.sample)
                return;
            GstBuffer* buffer = gst_sample_get_buffer(f.sample.get());
            GstMapInfo map;
            // A buffer that cannot be read is not counted, so it can never pass for a silent one.
            if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ))
                return;
            int loudest = 0;
            const auto* samples = reinterpret_cast<const qint16*>(map.data);
            // Two bytes make one sample, so 960 bytes hold 480. Widening to int matters for
            // -32768, whose absolute value does not fit into 16 bits.
            for (gsize i = 0; i < map.size / 2; ++i)
                loudest = std::max(loudest, std::abs(int(samples[i])));
            gst_buffer_unmap(buffer, &map);
            int seen = peak->load();
            // Raises the peak without a lock. When the exchange fails, seen receives the current
            // value: with 500 to store over 100, if another thread has just stored 700, seen
            // becomes 700 and the loop ends without lowering the peak.
            while (loudest > seen && !peak->compare_exchange_weak(seen, loudest)) {
            }
            // Counted last, so once over() sees the count, the peaks of those buffers are already
            // included.
            buffers->fetch_add(1);
        };
    }
    void reset() {
        peak->store(-1);
        buffers->store(0);
    }
    // The peak over `count` buffers delivered from now.
    int over(int count) {
        reset();
        // A timeout gives -2, so a track that delivers nothing fails the comparison with 0 instead
        // of looking silent.
        if (!spinUntil([&] { return buffers->load() >= count; }, 10000))
            return -2;
        return peak->load();
    }
};

}  // namespace

// Tests the recorder and the microphone mute from the app's proxies down to the real plugin. The
// microphone lives for the whole run, while the link and the plugin are made anew for each test.
// The mute test also looks straight into plugin_ to compare the native track with the app's view
// of it.
class TestMediaRecorderBridge : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase() { microphone_.stop(); }
    void init();
    void cleanup();
    void recordingIsAPlayableMp4();
    void startIsCheckedAndLeavesTheRecorderStopped_data();
    void startIsCheckedAndLeavesTheRecorderStopped();
    void microphoneMuteSilencesTheTrack();

private:
    MediaStreamPtr captureDisplay();
    kelvo::test::ToneMicrophone microphone_;
    std::unique_ptr<MessengerLink> link_;
    // Built on link_ and therefore released before it, both in cleanup() and by the order of
    // declaration.
    std::unique_ptr<native::MediaBridgePlugin> plugin_;
};

void TestMediaRecorderBridge::initTestCase() {
    // The bridge opens only a real microphone: a private sound server that hears a tone.
    QString why;
    // A failure here stops the run: Qt Test executes no test function after a failed
    // initTestCase().
    QVERIFY2(microphone_.start(&why), qPrintable(why));
}

void TestMediaRecorderBridge::init() {
    WebRTC::resetForTesting();
    link_ = std::make_unique<MessengerLink>();
    plugin_ = std::make_unique<native::MediaBridgePlugin>(link_->nativeEnd());
    WebRTC::setMessenger(link_->appEnd());
}

// WebRTC is reset here as well as in init(), so its static state does not stay set up for a link
// that is gone.
void TestMediaRecorderBridge::cleanup() {
    plugin_.reset();
    link_.reset();
    WebRTC::resetForTesting();
}

// Names no display in its request, so the choice is left to the native side.
MediaStreamPtr TestMediaRecorderBridge::captureDisplay() {
    return QCoro::waitFor(navigator().mediaDevices().getDisplayMedia({{"video", true}}));
}

// Records a screen with changing colours, checks who may start and stop meanwhile, and then has an
// external tool examine the finished file.
void TestMediaRecorderBridge::recordingIsAPlayableMp4() {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X display to record");
    XColourPainter painter(qgetenv("DISPLAY"));
    const QRect screen = native::mainMonitorArea(qgetenv("DISPLAY"));
    QVERIFY(!screen.isEmpty());
    QVERIFY(painter.fill(screen, QColor(90, 90, 200)));
    MediaStreamPtr stream = captureDisplay();
    QCOMPARE(stream->videoTracks().size(), 1);
    const MediaStreamTrackPtr track = stream->videoTracks().first();

    QTemporaryDir folder(QDir::tempPath() + "/kelvo-recording-XXXXXX");
    QVERIFY(folder.isValid());
    const QString path = folder.filePath("session.mp4");
    MediaRecorder recorder;
    QCoro::waitFor(recorder.start(path, track));
    QVERIFY(recorder.started());

    // One recording at a time: a second recorder is refused and stays stopped.
    QTemporaryDir other(QDir::tempPath() + "/kelvo-recording-XXXXXX");
    MediaRecorder second;
    // Each recorder has its own id, even when nothing has been started with it.
    QVERIFY(second.recorderId() != recorder.recorderId());
    // The file is a fresh one in another folder, so the refusal can only be due to the running
    // recording.
    QCOMPARE(failureOf(second.start(other.filePath("session.mp4"), track)),
             QString("PlatformError(RECORDING_BUSY, Finish the current local recording first.)"));
    QVERIFY(!second.started());
    // A recorder that never started is refused with a plain text and no platform error code.
    QCOMPARE(failureOf(second.stop()), QString("Media recorder not started!"));

    // Six rounds of 500 ms record about three seconds. Even rounds paint the reddish colour and
    // odd ones the bluish, so the picture keeps changing.
    for (int i = 0; i < 6; ++i) {
        QTest::qWait(500);
        painter.recolour(i % 2 ? QColor(90, 90, 200) : QColor(200, 90, 90));
    }
    QCOMPARE(QCoro::waitFor(recorder.stop()), QVariant());
    // This recorder did start, so its second stop gets the platform's answer that there is no
    // recording, unlike the recorder that never started.
    QCOMPARE(failureOf(recorder.stop()),
             QString("PlatformError(RECORDING_MISSING, The local recording is unavailable.)"));

    const QString info = discover(path);
    QVERIFY2(info.contains("Width: 1920") && info.contains("Height: 1080"), qPrintable(info));
    QVERIFY2(info.contains("H.264"), qPrintable(info));
    QVERIFY2(info.contains("Quicktime") || info.contains("QuickTime") ||
                 info.contains("video/quicktime"),
             qPrintable(info));
    // Captures the last digit of the seconds: "0:00:03" gives 3. Asking for at least 2 leaves room
    // below the three seconds recorded. A length of ten seconds or more would not match at all.
    const auto match = QRegularExpression("Duration: 0:00:0(\\d)").match(info);
    QVERIFY2(match.hasMatch() && match.captured(1).toInt() >= 2, qPrintable(info));

    // The recording is over: a new one may start.
    MediaRecorder third;
    // Uses the path refused earlier. As an existing file is rejected, this also shows that the
    // refused start left none behind.
    QCoro::waitFor(third.start(other.filePath("session.mp4"), track));
    QVERIFY(third.started());
    QTest::qWait(1000);
    QCOMPARE(failureOf(third.stop()), QString());
    QCoro::waitFor(stream->dispose());
}

// Each row breaks one condition of a valid start, and the same error text is expected for all
// three.
void TestMediaRecorderBridge::startIsCheckedAndLeavesTheRecorderStopped_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("audioTrack");
    QTest::newRow("outside the temporary folder") << "outside" << false;
    QTest::newRow("a file that exists") << "existing" << false;
    // "owned" matches neither path case in the test, so the path stays valid and only the kind of
    // track is wrong.
    QTest::newRow("an audio track") << "owned" << true;
}

// After the refusal the recorder must still count as not started, and a file that was already
// there must keep its content.
void TestMediaRecorderBridge::startIsCheckedAndLeavesTheRecorderStopped() {
    QFETCH(QString, target);
    QFETCH(bool, audioTrack);
    // The audio row captures no screen, so it can run without a display.
    if (!audioTrack && qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X display to capture");
    MediaStreamPtr stream = audioTrack ? QCoro::waitFor(navigator().mediaDevices().getUserMedia(
                                             {{"audio", true}, {"video", false}}))
                                       : captureDisplay();
    // value(0) yields a null pointer for an empty list, which the check below turns into an
    // ordinary test failure.
    const MediaStreamTrackPtr track =
        audioTrack ? stream->audioTracks().value(0) : stream->videoTracks().value(0);
    QVERIFY(track);
    QTemporaryDir folder(QDir::tempPath() + "/kelvo-recording-XXXXXX");
    QString path = folder.filePath("session.mp4");
    if (target == "outside") {
        // The folder name resembles the accepted ones, so it is the location that makes this path
        // unacceptable.
        path = "/var/kelvo-recording-x/session.mp4";
    } else if (target == "existing") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not a recording");
    }
    MediaRecorder recorder;
    QCOMPARE(failureOf(recorder.start(path, track)),
             QString("PlatformError(RECORDING_INPUT, Choose an active screen track and a new "
                     "owned recording file.)"));
    QVERIFY(!recorder.started());
    QCOMPARE(failureOf(recorder.stop()), QString("Media recorder not started!"));
    // Reads the file back to prove that the refused start neither emptied nor overwrote it.
    if (target == "existing") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("not a recording"));
    }
    QCoro::waitFor(stream->dispose());
}

// Mutes in three ways, by a bare native call, through the proxy function and through a renderer.
// After the first it checks the native track's flag, and after the other two the delivered sound
// as well.
void TestMediaRecorderBridge::microphoneMuteSilencesTheTrack() {
    MediaStreamPtr stream = QCoro::waitFor(
        navigator().mediaDevices().getUserMedia({{"audio", true}, {"video", false}}));
    QCOMPARE(stream->ownerTag(), QString("local"));
    QCOMPARE(stream->audioTracks().size(), 1);
    const MediaStreamTrackPtr track = stream->audioTracks().first();
    // Fetches the plugin's own track by the id the proxy knows, so the test can see the effect
    // without going through the app.
    const native::TrackPtr nativeTrack = plugin_->localTrack(track->id());
    QVERIFY(nativeTrack);
    QVERIFY(nativeTrack->enabled());
    PeakMeter meter;
    // The returned number is needed at the end to remove the sink again.
    const int sink = nativeTrack->frames()->addSink(meter.sink());
    // Without a sound server the microphone is a test tone, so its loudness is known.
    const bool tone = !native::AudioCapture::soundServerAvailable();
    // With a sound server the loudness is not known in advance, so only the checks for silence run
    // in that case.
    if (tone)
        QVERIFY(meter.over(5) > 3000);

    // The native answer alone flips the native track, before anything else is sent.
    const QString method = "setMicrophoneMute";
    QCoro::waitFor(
        WebRTC::invokeMethod(method, QVariantMap{{"trackId", track->id()}, {"mute", true}}));
    QVERIFY(!nativeTrack->enabled());
    QCoro::waitFor(
        WebRTC::invokeMethod(method, QVariantMap{{"trackId", track->id()}, {"mute", false}}));
    QVERIFY(nativeTrack->enabled());
    // No such track: still an answer, nothing changes.
    QCOMPARE(QCoro::waitFor(WebRTC::invokeMethod(
                 method, QVariantMap{{"trackId", "no-such-track"}, {"mute", true}})),
             QVariant());

    // Through the proxy: the track ends disabled and muted, and delivers only silence.
    QCoro::waitFor(setMicrophoneMute(true, track));
    QVERIFY(!track->enabled());
    QVERIFY(track->muted());
    QVERIFY(spinUntil([&] { return !nativeTrack->enabled(); }, 5000));
    meter.over(2);  // a buffer pulled before the change may still pass
    // Silence means exactly 0 over ten buffers. A timeout would give -2 and fail.
    QCOMPARE(meter.over(10), 0);

    QCoro::waitFor(setMicrophoneMute(false, track));
    QVERIFY(track->enabled());
    QVERIFY(!track->muted());
    QVERIFY(nativeTrack->enabled());
    // Measures again and again for up to ten seconds, as the first buffers after unmuting may
    // still be quiet.
    if (tone)
        QVERIFY(spinUntil([&] { return meter.over(3) > 3000; }, 10000));

    // The renderer's `muted` of the shown local stream goes the same way.
    RTCVideoRenderer renderer;
    QCoro::waitFor(renderer.initialize());
    renderer.setSrcObject(stream);
    renderer.setMuted(true);
    // setMuted offers nothing to wait for, so the test spins until both the native track and the
    // proxy have changed.
    QVERIFY(spinUntil([&] { return !nativeTrack->enabled() && track->muted(); }, 5000));
    // Lets buffers from before the change pass, as above, before silence is measured.
    meter.over(2);
    QCOMPARE(meter.over(10), 0);
    renderer.setMuted(false);
    QVERIFY(spinUntil([&] { return nativeTrack->enabled() && track->enabled(); }, 5000));

    // The sink is removed while the track is still in use, before the renderer and the stream are
    // disposed.
    nativeTrack->frames()->removeSink(sink);
    QCoro::waitFor(renderer.dispose());
    QCoro::waitFor(stream->dispose());
}

QTEST_GUILESS_MAIN(TestMediaRecorderBridge)
#include "tst_media_recorder_bridge.moc"
