// The audio hooks: processor order and removal, the renderers' PCM copies, the GStreamer sample
// path, and the microphone of a real "getUserMedia" track running through them.
#include <gst/gst.h>

#include <QtTest>
#include <cmath>

#include "native/media_bridge/audio_processing.h"
#include "native/media_bridge/gst_runtime.h"
#include "native/media_bridge/local_tracks.h"
#include "native/media_bridge/media_bridge_plugin.h"
#include "tests/native/media_bridge/peer_pair.h"
#include "tests/native/media_bridge/tone_microphone.h"
#include "tests/support/bridge_client.h"
#include "tests/support/network_namespace.h"

using namespace kelvo;
using namespace kelvo::test;
using namespace kelvo::native;

namespace {

// Adds `offset` then multiplies by `factor`, and keeps a journal shared between processors.
class StepProcessor : public AudioProcessor {
public:
    StepProcessor(QString name, float offset, float factor, std::shared_ptr<QStringList> journal)
        : name_(std::move(name)), offset_(offset), factor_(factor), journal_(std::move(journal)) {}
    void initialize(int rate, int channels) override {
        journal_->append(QStringLiteral("%1 init %2/%3").arg(name_).arg(rate).arg(channels));
    }
    void process(AudioBuffer& b) override {
        journal_->append(QStringLiteral("%1 process %2").arg(name_).arg(b.frames()));
        // The samples are changed in place, so a processor that runs later reads what this one
        // wrote. The offset goes in before the factor: offset 1 and factor 1 turn 10 into 11, and
        // offset 0 with factor 0 turns any sample into silence, which is how the live tests mute a
        // track.
        for (int c = 0; c < b.channels(); ++c)
            for (int i = 0; i < b.frames(); ++i)
                b.channel(c)[i] = (b.channel(c)[i] + offset_) * factor_;
    }
    void release() override { journal_->append(name_ + QStringLiteral(" release")); }

private:
    QString name_;
    float offset_;
    float factor_;
    std::shared_ptr<QStringList> journal_;
};

// Holds on to each buffer it is handed, so a test can look at the audio after the hook has
// returned.
class KeepingRenderer : public AudioRenderer {
public:
    void renderPCMBuffer(const PcmBufferPtr& buffer) override {
        // Live tests poll count() while audio is still arriving, so adding a buffer and reading
        // the list have to take the same lock.
        std::lock_guard lock(mutex);
        buffers.push_back(buffer);
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return buffers.size();
    }
    // Public so that a test can hold it while it reads `buffers` directly. It is not recursive:
    // calling count() with it held would deadlock.
    std::mutex mutex;
    std::vector<PcmBufferPtr> buffers;
};

// The microphone's audio fed into the track after the hooks: how loud its latest buffer is.
double peakOf(const VideoFrame& f) {
    // The buffer is borrowed from the sample and stays valid as long as the frame does, so there
    // is no unref here.
    GstBuffer* b = gst_sample_get_buffer(f.sample.get());
    GstMapInfo map;
    // -1 means there was nothing to measure, which keeps it apart from 0, the peak of real
    // silence.
    if (!b || !gst_buffer_map(b, &map, GST_MAP_READ))
        return -1;
    const auto* pcm = reinterpret_cast<const qint16*>(map.data);
    int peak = 0;
    // The map size is in bytes and a sample takes two, so 960 bytes give 480 values. Channels are
    // not told apart. Each value is widened to int before abs, because -32768 has no positive
    // counterpart in 16 bits.
    for (gsize i = 0; i < map.size / 2; ++i)
        peak = std::max(peak, std::abs(int(pcm[i])));
    gst_buffer_unmap(b, &map);
    return peak;
}

// Wraps interleaved 16-bit samples for the sample path. The caller owns the returned reference and
// must unref it or hand it on.
GstSample* s16Sample(const std::vector<qint16>& samples, int rate, int channels) {
    // The data is copied, so the vector may go away while the sample lives on. The size is in
    // bytes, hence the factor.
    GstBuffer* buffer = gst_buffer_new_memdup(samples.data(), samples.size() * sizeof(qint16));
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate",
                                        G_TYPE_INT, rate, "channels", G_TYPE_INT, channels,
                                        "layout", G_TYPE_STRING, "interleaved", nullptr);
    GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
    // The sample holds its own references to the buffer and the caps, so the two local ones are
    // dropped here to avoid a leak.
    gst_buffer_unref(buffer);
    gst_caps_unref(caps);
    return sample;
}

std::vector<qint16> samplesOf(GstSample* sample) {
    GstBuffer* b = gst_sample_get_buffer(sample);
    GstMapInfo map;
    std::vector<qint16> out;
    // If mapping fails the result stays empty, which a caller notices when it compares sizes. The
    // values are copied out because the mapped pointer is no longer valid after the unmap.
    if (gst_buffer_map(b, &map, GST_MAP_READ)) {
        const auto* pcm = reinterpret_cast<const qint16*>(map.data);
        out.assign(pcm, pcm + map.size / 2);
        gst_buffer_unmap(b, &map);
    }
    return out;
}

}  // namespace

// Most cases build an adapter of their own. The last two go through the shared AudioManager, so
// they have to take their processors and renderers off again or later audio in this process would
// still pass through them.
class TestAudioProcessing : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // GStreamer has to be initialised before any case creates a buffer, caps or sample. The
        // microphone is started once and serves both getUserMedia cases.
        ensureGstreamer();
        QString why;
        QVERIFY2(microphone_.start(&why), qPrintable(why));
    }
    void cleanupTestCase() { microphone_.stop(); }
    void pcmBuffer_data();
    void pcmBuffer();
    void pcmBufferOfNothingIsNone();
    void processorsRunInOrderThenRenderers();
    void removingTakesEveryEntry();
    void nothingRegisteredLeavesTheSampleAlone();
    void samplePathWorksInTenMillisecondChunks_data();
    void samplePathWorksInTenMillisecondChunks();
    void microphoneRunsThroughTheCaptureHooks();
    void remoteAudioRunsThroughTheRenderHooks();

private:
    ToneMicrophone microphone_;
};

void TestAudioProcessing::pcmBuffer_data() {
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("rate");
    // Each row is 10 ms of audio: 480 / 48000, 441 / 44100 and 160 / 16000 all come to 0.01 s.
    QTest::newRow("48 kHz mono") << 480 << 1 << 48000;
    QTest::newRow("44.1 kHz stereo") << 441 << 2 << 44100;
    QTest::newRow("16 kHz mono") << 160 << 1 << 16000;
}

void TestAudioProcessing::pcmBuffer() {
    QFETCH(int, frames);
    QFETCH(int, channels);
    QFETCH(int, rate);
    AudioBuffer in(frames, channels);
    // The values pin down the conversion to 16 bits: fractions are cut towards zero (1000.7 gives
    // 1000, where rounding would give 1001) and values out of range stop at the limits instead of
    // wrapping.
    const float samples[] = {1000.7f, -1000.7f, 0.4f, -0.9f, 40000.0f, -40000.0f};
    const qint16 expected[] = {1000, -1000, 0, 0, 32767, -32768};
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < 6; ++i)
            in.channel(c)[i] = samples[i];
    PcmBufferPtr pcm = AudioProcessingAdapter::toPCMBuffer(in);
    QVERIFY(pcm);
    // The AudioBuffer was given frames and channels but no rate, so the rate has to come from the
    // 10 ms rule: 441 frames x 100 = 44100.
    QCOMPARE(pcm->sampleRate, rate);
    QCOMPARE(pcm->channels, channels);
    QCOMPARE(pcm->frameLength, frames);
    QCOMPARE(pcm->frameCapacity, frames);
    QCOMPARE(pcm->interleaved, false);
    QCOMPARE(int(pcm->channelData.size()), channels);
    for (int c = 0; c < channels; ++c) {
        QCOMPARE(int(pcm->channelData[c].size()), frames);
        for (int i = 0; i < 6; ++i)
            QCOMPARE(pcm->channelData[c][i], expected[i]);
        // Only the first six frames were written, so the last one shows that a new buffer starts
        // out silent and that the copy runs to its end.
        QCOMPARE(pcm->channelData[c][frames - 1], qint16(0));
    }
}

void TestAudioProcessing::pcmBufferOfNothingIsNone() {
    // QtTest fails the case if this warning does not appear, so both the message and the null
    // result are checked.
    QTest::ignoreMessage(QtWarningMsg, "Failed to create the PCM buffer");
    QVERIFY(!AudioProcessingAdapter::toPCMBuffer(AudioBuffer(0, 1)));
}

void TestAudioProcessing::processorsRunInOrderThenRenderers() {
    AudioProcessingAdapter adapter;
    auto journal = std::make_shared<QStringList>();
    auto first = std::make_shared<StepProcessor>("first", 1, 1, journal);    // +1
    auto second = std::make_shared<StepProcessor>("second", 0, 2, journal);  // x2
    auto renderer = std::make_shared<KeepingRenderer>();
    adapter.addProcessing(first);
    adapter.addProcessing(second);
    adapter.addAudioRenderer(renderer);
    adapter.initialize(48000, 1);
    AudioBuffer b(480, 1);
    b.channel(0)[0] = 10;
    adapter.process(b);
    adapter.release();
    QCOMPARE(b.channel(0)[0], 22.0f);  // (10 + 1) x 2: the second saw the first's answer
    // Each phase goes through all the processors in the order they were added before the next
    // phase begins.
    QCOMPARE(*journal,
             (QStringList{"first init 48000/1", "second init 48000/1", "first process 480",
                          "second process 480", "first release", "second release"}));
    QCOMPARE(renderer->count(), size_t(1));
    // 22 and not 10: the renderer is given its copy after the last processor has run.
    QCOMPARE(renderer->buffers[0]->channelData[0][0], qint16(22));
    QCOMPARE(renderer->buffers[0]->sampleRate, 48000);
}

void TestAudioProcessing::removingTakesEveryEntry() {
    AudioProcessingAdapter adapter;
    auto journal = std::make_shared<QStringList>();
    auto twice = std::make_shared<StepProcessor>("twice", 1, 1, journal);
    auto once = std::make_shared<StepProcessor>("once", 0, 3, journal);
    auto renderer = std::make_shared<KeepingRenderer>();
    // Added on both sides of `once`, so a removal that stops at the first match would leave an
    // entry behind.
    adapter.addProcessing(twice);
    adapter.addProcessing(once);
    adapter.addProcessing(twice);
    adapter.addAudioRenderer(renderer);
    adapter.addAudioRenderer(renderer);
    QCOMPARE(adapter.processorCount(), 3);
    adapter.removeProcessing(twice);
    adapter.removeAudioRenderer(renderer);
    QCOMPARE(adapter.processorCount(), 1);
    QCOMPARE(adapter.rendererCount(), 0);
    AudioBuffer b(480, 1);
    b.channel(0)[0] = 5;
    adapter.process(b);
    // 5 x 3 = 15. A `twice` left in front would give (5 + 1) x 3 = 18, and one left behind would
    // give 16.
    QCOMPARE(b.channel(0)[0], 15.0f);
    QCOMPARE(*journal, QStringList{"once process 480"});
    QCOMPARE(renderer->count(), size_t(0));
}

void TestAudioProcessing::nothingRegisteredLeavesTheSampleAlone() {
    AudioProcessingAdapter adapter;
    bool asked = false;
    // The callback supplies the samples. With nothing registered it must not even be called, so
    // idle hooks cost no buffer access.
    QVERIFY(!adapter.processInterleaved(480, 1, 48000, [&]() -> int16_t* {
        asked = true;
        return nullptr;
    }));
    QVERIFY(!asked);
    GstSample* sample = s16Sample(std::vector<qint16>(960, 7), 48000, 1);
    GstSample* out = processAudioSample(adapter, sample);
    QCOMPARE(out, sample);  // the very sample, not a copy
    // processAudioSample takes over the reference it is given and returns one, so a single unref
    // is right even though both names point to the same sample.
    gst_sample_unref(out);
}

void TestAudioProcessing::samplePathWorksInTenMillisecondChunks_data() {
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("rate");
    QTest::addColumn<QStringList>("calls");
    QTest::newRow("20 ms mono") << 960 << 1 << 48000
                                << QStringList{"p init 48000/1", "p process 480", "p process 480"};
    // 720 frames split into 480 and a remainder of 240, which is passed on short and not padded.
    // The format is announced once, ahead of the first chunk.
    QTest::newRow("15 ms stereo") << 720 << 2 << 48000
                                  << QStringList{"p init 48000/2", "p process 480",
                                                 "p process 240"};
}

void TestAudioProcessing::samplePathWorksInTenMillisecondChunks() {
    QFETCH(int, frames);
    QFETCH(int, channels);
    QFETCH(int, rate);
    QFETCH(QStringList, calls);
    AudioProcessingAdapter adapter;
    auto journal = std::make_shared<QStringList>();
    adapter.addProcessing(std::make_shared<StepProcessor>("p", 0.4f, 2, journal));
    std::vector<qint16> in(static_cast<size_t>(frames) * channels);
    // Even positions run from 16000 to 16006 and odd ones hold -100. In stereo that makes the left
    // channel loud and the right one quiet, so swapped channels or a misplaced chunk would show.
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<qint16>(i % 2 ? -100 : 16000 + int(i % 7));
    GstSample* sample = s16Sample(in, rate, channels);
    gst_sample_ref(sample);  // kept to show the original is not written to
    GstSample* out = processAudioSample(adapter, sample);
    QVERIFY(out != sample);
    QCOMPARE(*journal, calls);
    const std::vector<qint16> processed = samplesOf(out);
    QCOMPARE(processed.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        // The way back to 16 bits rounds here: (16000 + 0.4) x 2 = 32000.8 gives 32001, and (-100
        // + 0.4) x 2 = -199.2 gives -199.
        const long want = std::clamp(std::lround((in[i] + 0.4) * 2), -32768L, 32767L);
        QCOMPARE(long(processed[i]), want);
    }
    QCOMPARE(samplesOf(sample), in);
    // Of the two references to the input, one went into the call and the other is dropped below,
    // after the comparison.
    gst_sample_unref(out);
    gst_sample_unref(sample);
}

void TestAudioProcessing::microphoneRunsThroughTheCaptureHooks() {
    MessengerLink link;
    MediaBridgePlugin plugin(link.nativeEnd());
    BridgeClient client(link.appEnd());
    const QString id = client.value("getUserMedia", {{"constraints", QVariantMap{{"audio", true}}}})
                           .toMap()
                           .value("audioTracks")
                           .toList()
                           .value(0)
                           .toMap()
                           .value("id")
                           .toString();
    auto track = std::dynamic_pointer_cast<LocalAudioTrack>(plugin.localTrack(id));
    QVERIFY(track);
    // Written by the sink and read by the polling test, hence atomic. -1 says that no buffer has
    // been measured yet.
    std::atomic<double> peak{-1};
    const int sink = track->frames()->addSink([&](const VideoFrame& f) { peak = peakOf(f); });
    // The tone must be heard before it is muted, otherwise the silence further down would prove
    // nothing.
    QVERIFY(spinUntil([&] { return peak.load() > 1000; }, 5000));

    auto journal = std::make_shared<QStringList>();
    auto silence = std::make_shared<StepProcessor>("mute", 0, 0, journal);
    auto renderer = std::make_shared<KeepingRenderer>();
    track->addProcessing(silence);
    track->addRenderer(renderer);
    // Cleared so that the 0 waited for next can only come from a buffer measured after this point.
    peak = -1;
    QVERIFY(spinUntil([&] { return peak.load() == 0 && renderer->count() >= 4; }, 5000));
    {
        // The renderer is still registered and may be receiving buffers, so the list is read under
        // its lock.
        std::lock_guard lock(renderer->mutex);
        QCOMPARE(renderer->buffers[0]->sampleRate, 48000);
        QCOMPARE(renderer->buffers[0]->frameLength, 480);
        QCOMPARE(renderer->buffers[0]->channelData[0][0], qint16(0));
    }
    track->removeProcessing(silence);
    track->removeRenderer(renderer);
    // Processors added through the track end up on the shared capture adapter, so this shows that
    // removal by way of the track cleared it there too.
    QCOMPARE(AudioManager::sharedInstance().capturePostProcessingAdapter().processorCount(), 0);
    QVERIFY(spinUntil([&] { return peak.load() > 1000; }, 5000));
    // The sink refers to the local `peak`, so it must be gone before this function returns.
    track->frames()->removeSink(sink);
    // The processor was told the microphone's format before its first buffer.
    QVERIFY(!journal->isEmpty());
    QCOMPARE(journal->first(), QString("mute init 48000/1"));
}

void TestAudioProcessing::remoteAudioRunsThroughTheRenderHooks() {
    if (currentNetworkNamespace().isEmpty())
        QSKIP("needs a network namespace (run as root)");
    PeerPair p;
    QVERIFY(p.create());
    const QVariantMap media =
        p.host.client->value("getUserMedia", {{"constraints", QVariantMap{{"audio", true}}}})
            .toMap();
    const QString trackId =
        media.value("audioTracks").toList().value(0).toMap().value("id").toString();
    QVERIFY(PeerPair::ok(p.host.client->call(
        "addTrack",
        PeerPair::withPc(p.host, {{"trackId", trackId},
                                  {"streamIds", QVariantList{media.value("streamId")}}}))));
    QVERIFY(p.negotiate());
    QVERIFY(p.bothConnected(20000));
    // Reads the loudness the viewer measured for the received audio. -1 means no row carries a
    // level yet, which must not be mistaken for silence.
    auto level = [&] {
        const QVariantList stats =
            p.viewer.client->value("getStats", PeerPair::withPc(p.viewer, {}))
                .toMap()
                .value("stats")
                .toList();
        for (const QVariant& s : stats) {
            const QVariantMap v = s.toMap().value("values").toMap();
            if (s.toMap().value("type") == "inbound-rtp" && v.contains("audioLevel"))
                return v.value("audioLevel").toDouble();
        }
        return -1.0;
    };
    QVERIFY(spinUntil([&] { return level() > 0.05; }, 10000));

    // The decoded audio is silenced before it is measured, and a sink hears the result.
    AudioManager& manager = AudioManager::sharedInstance();
    auto journal = std::make_shared<QStringList>();
    auto silence = std::make_shared<StepProcessor>("quiet", 0, 0, journal);
    auto sink = std::make_shared<KeepingRenderer>();
    manager.renderPreProcessingAdapter().addProcessing(silence);
    manager.addRemoteAudioSink(sink);
    QVERIFY(spinUntil(
        [&] {
            // A missing level (-1) is ruled out first, since it would also be below 0.001.
            const double l = level();
            return l >= 0 && l < 0.001 && sink->count() >= 4;
        },
        10000));
    {
        std::lock_guard lock(sink->mutex);
        // The newest buffer is examined: remote audio reaches the sink as 480 frames at 48 kHz,
        // the same 10 ms as on the capture side.
        QCOMPARE(sink->buffers.back()->sampleRate, 48000);
        QCOMPARE(sink->buffers.back()->frameLength, 480);
    }
    manager.renderPreProcessingAdapter().removeProcessing(silence);
    manager.removeRemoteAudioSink(sink);
    // Once the processor is off, the level has to come back, so the silence was its doing and not
    // a broken link.
    QVERIFY(spinUntil([&] { return level() > 0.05; }, 10000));
    // The microphone's own path was never touched.
    QCOMPARE(manager.capturePostProcessingAdapter().processorCount(), 0);
}

int main(int argc, char** argv) {
    // The application and the test object are created inside the callback, so everything they open
    // belongs to the namespace. The result of qExec becomes the exit code.
    return runInNetworkNamespace(argc, argv, [](int c, char** v) {
        QCoreApplication app(c, v);
        TestAudioProcessing test;
        return QTest::qExec(&test, c, v);
    });
}
#include "tst_audio_processing.moc"
