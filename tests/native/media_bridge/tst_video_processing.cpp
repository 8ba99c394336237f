/*
 * Drives VideoProcessingAdapter with synthetic GStreamer frames and checks what comes out at the
 * far end. A frame made here goes into capture(), passes through the processors added so far, and
 * reaches a sink on the VideoFrameSource that the adapter was built on. The sink stores it in a
 * shared record, so tests compare frame counts, widths and sample pointers right after capture()
 * returns. GStreamer must be initialised before the first frame is made.
 */
#include <gst/gst.h>

#include <QTest>
#include <thread>

#include "native/media_bridge/tracks/video_processing.h"

using namespace kelvo::native;

namespace {

// Builds an I420 frame whose bytes are left unset, since the tests look at size and identity but
// not at pixels. I420 takes twelve bits a pixel, so 64 by 32 allocates 64 * 32 * 3 / 2 = 3072
// bytes.
VideoFrame makeFrame(int width, int height) {
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width",
                                        G_TYPE_INT, width, "height", G_TYPE_INT, height, nullptr);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, width * height * 3 / 2, nullptr);
    GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
    // The sample holds its own references to the buffer and caps, so the local ones are dropped
    // here; keeping them would leak on each call.
    gst_buffer_unref(buffer);
    gst_caps_unref(caps);
    VideoFrame frame = VideoFrame::fromSample(sample);
    gst_sample_unref(sample);
    return frame;
}

// Answers a new frame one pixel wider than the one it was given, and remembers what it saw.
class Widen : public VideoFrameProcessor {
public:
    VideoFrame onFrame(const VideoFrame& frame) override {
        seen.push_back(frame.width);
        // The new width is the old one plus two, so a chain of these turns 64 into 66 and then 68,
        // and each width tells how many processors ran before.
        return makeFrame(frame.width + 2, frame.height);
    }
    std::vector<int> seen;
};

class PassThrough : public VideoFrameProcessor {
public:
    VideoFrame onFrame(const VideoFrame& frame) override {
        ++calls;
        return frame;
    }
    int calls = 0;
};

struct Received {
    std::vector<VideoFrame> frames;
};

std::shared_ptr<Received> watch(const std::shared_ptr<VideoFrameSource>& source) {
    auto received = std::make_shared<Received>();
    // The sink captures the shared pointer by value, so the record stays valid for as long as
    // either the source or the test holds it.
    source->addSink([received](const VideoFrame& f) { received->frames.push_back(f); });
    return received;
}

}  // namespace

class TestVideoProcessing : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { gst_init(nullptr, nullptr); }
    // Frees what GStreamer set up, so the leak checker sees only the adapter's own memory.
    void cleanupTestCase() { gst_deinit(); }

    void withoutProcessorsTheCapturedFrameArrivesItself() {
        auto source = std::make_shared<VideoFrameSource>();
        auto received = watch(source);
        VideoProcessingAdapter adapter(source);
        const VideoFrame frame = makeFrame(64, 32);
        adapter.capture(frame);
        QCOMPARE(received->frames.size(), size_t(1));
        // Comparing sample pointers proves that no copy was made; equal sizes alone would not.
        QCOMPARE(received->frames[0].sample.get(), frame.sample.get());
    }

    void processorsChainInOrder() {
        auto source = std::make_shared<VideoFrameSource>();
        auto received = watch(source);
        VideoProcessingAdapter adapter(source);
        auto first = std::make_shared<Widen>();
        auto second = std::make_shared<Widen>();
        adapter.addProcessing(first);
        adapter.addProcessing(second);
        adapter.capture(makeFrame(64, 32));
        QCOMPARE(first->seen, std::vector<int>{64});
        // The second processor must see 66, the first one's output, and not the captured 64.
        QCOMPARE(second->seen, std::vector<int>{66});
        QCOMPARE(received->frames.size(), size_t(1));
        QCOMPARE(received->frames[0].width, 68);
    }

    void removingTakesEveryEntryOfTheProcessor() {
        auto source = std::make_shared<VideoFrameSource>();
        auto received = watch(source);
        VideoProcessingAdapter adapter(source);
        auto twice = std::make_shared<PassThrough>();
        auto other = std::make_shared<PassThrough>();
        adapter.addProcessing(twice);
        adapter.addProcessing(other);
        adapter.addProcessing(twice);
        adapter.capture(makeFrame(16, 16));
        // The same object was added twice, so one captured frame calls it two times.
        QCOMPARE(twice->calls, 2);
        adapter.removeProcessing(twice);
        QCOMPARE(adapter.processorCount(), 1);
        adapter.capture(makeFrame(16, 16));
        // Still 2 after another frame: one removal dropped both entries, while the other processor
        // went on to its second call.
        QCOMPARE(twice->calls, 2);
        QCOMPARE(other->calls, 2);
        QCOMPARE(received->frames.size(), size_t(2));
    }

    // A list change from another thread while frames flow neither tears the list nor loses
    // frames.
    void listChangesWhileFramesFlow() {
        auto source = std::make_shared<VideoFrameSource>();
        auto received = watch(source);
        VideoProcessingAdapter adapter(source);
        const VideoFrame frame = makeFrame(16, 16);
        std::thread producer([&] {
            for (int i = 0; i < 2000; ++i)
                adapter.capture(frame);
        });
        for (int i = 0; i < 500; ++i) {
            auto p = std::make_shared<PassThrough>();
            adapter.addProcessing(p);
            adapter.removeProcessing(p);
        }
        // Joining comes before the first check, because a failed QCOMPARE returns at once and
        // destroying a running std::thread would end the process. It also finishes the producer's
        // writes to the record before they are read.
        producer.join();
        QCOMPARE(received->frames.size(), size_t(2000));
        QCOMPARE(adapter.processorCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestVideoProcessing)
#include "tst_video_processing.moc"
