#pragma once

#include <QByteArray>
#include <QRect>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

typedef struct _GstClock GstClock;
typedef struct _GstPoll GstPoll;

namespace kelvo::native {

// What a grabber did so far; read from any thread.
struct GrabberCounters {
    std::atomic<quint64> ticks{0};       // frame intervals that passed
    std::atomic<quint64> grabs{0};       // pictures taken (changes, keep-alives, requests)
    std::atomic<quint64> keepAlives{0};  // of those, taken only because the screen was still
};

// One picture of the region as the X server holds it: BGRx rows, valid during the callback.
struct GrabbedPicture {
    const uint8_t* bgrx = nullptr;
    int stride = 0;
    int width = 0;
    int height = 0;
    quint64 pts = 0;  // nanoseconds since the grabber started
};

// Takes pictures of one region of the root window only when something in it changed. X Damage on
// the root window is the "something changed" signal: the thread waits on its X connection, and
// as soon as damage touching the region arrives (at most once a frame interval; a change sooner
// than that waits for the interval's end) the whole region is read with one XShm grab: one grab
// of a screen costs about as much as a few grabs of small rectangles and never tears. Grabbing at
// the change instead of at the next interval saves half an interval of latency on average. At
// every interval the pointer (when it is drawn into the picture) and new consumers are looked
// at. While nothing changes nothing is grabbed, except one keep-alive picture a second so a
// receiver and its statistics still see a live track. A thread of its own, with an X connection
// of its own, timed by GStreamer's system clock.
class ScreenGrabber {
public:
    using Deliver = std::function<void(const GrabbedPicture&)>;
    static constexpr quint64 kKeepAliveNs = 1000000000ULL;

    ScreenGrabber();
    ~ScreenGrabber();
    ScreenGrabber(const ScreenGrabber&) = delete;
    ScreenGrabber& operator=(const ScreenGrabber&) = delete;

    // Opens the display, checks the region lies on the root window and starts grabbing at `fps`.
    // `watchPointer` makes pointer motion over the region a change. False with `error` when the
    // display, XShm or X Damage is missing or the region is off the screen.
    bool start(const QByteArray& displayName, const QRect& region, int fps, bool watchPointer,
               Deliver deliver, QString* error);
    // Joins the thread: no picture is delivered after it returns.
    void stop();
    bool isRunning() const { return thread_.joinable(); }
    // The next interval grabs whatever happened (a new consumer wants a picture now).
    void requestPicture() { requested_.store(true); }
    // Asked at every interval whether a picture is wanted anyway (a new consumer came). Set
    // before start().
    void setWantsPicture(std::function<bool()> wants) { wants_ = std::move(wants); }
    const GrabberCounters& counters() const { return *counters_; }
    // Nanoseconds since the grabber started, on the clock that stamps `pts`.
    quint64 now() const;

private:
    struct XState;
    void run();

    std::unique_ptr<XState> x_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> requested_{true};
    std::shared_ptr<GrabberCounters> counters_ = std::make_shared<GrabberCounters>();
    GstClock* clock_ = nullptr;
    GstPoll* poll_ = nullptr;  // the X connection's wait; flushing it wakes the thread
    quint64 base_ = 0;
    quint64 interval_ = 0;
    bool watch_pointer_ = false;
    Deliver deliver_;
    std::function<bool()> wants_;
};

}  // namespace kelvo::native
