#pragma once

#include <QByteArray>
#include <QRect>
#include <QString>
#include <atomic>
#include <memory>

#include "native/media_bridge/capture/screen_grabber.h"
#include "native/media_bridge/tracks/video_processing.h"
#include "native/media_bridge/tracks/video_track.h"

typedef struct _GstElement GstElement;

namespace kelvo::native {

// Captures one region of an X display (a monitor) or one window and hands I420 frames to a
// track's processing adapter. A monitor's region is grabbed by a `ScreenGrabber`: one XShm grab
// of the whole region at a frame interval in which X Damage reported a change there (or the
// drawn pointer moved), nothing while the screen is still but a keep-alive picture a second. A
// window (whose damage the root window does not report while it is covered) goes through
//   ximagesrc (xid, no damage, no pointer) ! BGRx at the rate ! appsink
// at every interval. Either way libyuv's BGRx-to-I420 runs on the grabbing thread into a
// pooled buffer, the pointer is drawn over its rectangle when asked, and the adapter delivers.
// The conversion happens once here, so every consumer of the track (one encoder per sender, the
// recorder, renderers) shares the same converted buffer without copying.
class DisplayCapture : public TrackCapture {
public:
    DisplayCapture() = default;
    ~DisplayCapture() override;
    DisplayCapture(const DisplayCapture&) = delete;
    DisplayCapture& operator=(const DisplayCapture&) = delete;

    // Starts the capture and answers once it runs, or false with `error` telling why (display
    // gone, region off-screen, elements missing). Never substitutes another region. With a
    // window id the window is captured (`region` then gives its size and its place on the root
    // for the pointer). Frames go to `processing` while it lives and `enabled` is set.
    bool start(const QByteArray& displayName, const QRect& region, int fps, bool showCursor,
               std::weak_ptr<VideoProcessingAdapter> processing,
               std::shared_ptr<std::atomic<bool>> enabled, QString* error, qulonglong window = 0);
    void stop() override;
    bool isRunning() const { return pipeline_ != nullptr || grabber_ != nullptr; }
    const QRect& region() const { return region_; }
    // Nanoseconds on the clock that stamped the frames' timestamps (a frame's age is this minus
    // its timestamp); 0 when stopped.
    quint64 runningTime() const;
    // What the grabber of a monitor did (null for a window, or when stopped).
    const GrabberCounters* counters() const { return grabber_ ? &grabber_->counters() : nullptr; }

private:
    bool startScreen(const QByteArray& displayName, const QRect& region, int fps, bool showCursor,
                     std::weak_ptr<VideoProcessingAdapter> processing,
                     std::shared_ptr<std::atomic<bool>> enabled, QString* error);

    GstElement* pipeline_ = nullptr;
    std::unique_ptr<ScreenGrabber> grabber_;
    QRect region_;
};

}  // namespace kelvo::native
