#pragma once

#include <QByteArray>
#include <QRect>
#include <QString>
#include <atomic>
#include <memory>

#include "native/media_bridge/tracks/video_processing.h"
#include "native/media_bridge/tracks/video_track.h"

typedef struct _GstElement GstElement;

namespace kelvo::native {

// Captures one region of an X display (a monitor) or one window with XShm and hands I420 frames
// to a track's processing adapter:
//   ximagesrc (region, no damage, no pointer) ! BGRx at the rate ! appsink
// and, on ximagesrc's own streaming thread, libyuv's BGRx-to-I420 into a pooled buffer, the
// pointer drawn over its rectangle when asked, and the adapter's delivery. The conversion happens
// once here, so every consumer of the track (one encoder per sender, the recorder, renderers)
// shares the same converted buffer without copying.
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
    bool isRunning() const { return pipeline_ != nullptr; }
    const QRect& region() const { return region_; }
    // The running pipeline (its clock and base time give the age of a frame), or null.
    GstElement* pipeline() const { return pipeline_; }

private:
    GstElement* pipeline_ = nullptr;
    QRect region_;
};

}  // namespace kelvo::native
