#pragma once

#include <QByteArray>
#include <QRect>
#include <QString>
#include <memory>

#include "native/media_bridge/video_track.h"

typedef struct _GstElement GstElement;

namespace kelvo::native {

// Captures one region of an X display (a monitor) with XShm into a track's frame source:
//   ximagesrc (region, no damage) ! rate caps ! leaky queue ! videoconvert (4 threads) ! I420
//   ! appsink
// The conversion to I420 happens once here, so every consumer of the track (one encoder per
// sender, the recorder, renderers) shares the same converted buffer without copying.
class DisplayCapture : public TrackCapture {
public:
    DisplayCapture() = default;
    ~DisplayCapture() override;
    DisplayCapture(const DisplayCapture&) = delete;
    DisplayCapture& operator=(const DisplayCapture&) = delete;

    // Starts the capture and answers once it runs, or false with `error` telling why (display
    // gone, region off-screen, elements missing). Never substitutes another region. With a
    // window id the window is captured (`region` then only gives its size).
    bool start(const QByteArray& displayName, const QRect& region, int fps, bool showCursor,
               std::shared_ptr<VideoFrameSource> frames, std::shared_ptr<std::atomic<bool>> enabled,
               QString* error, qulonglong window = 0);
    void stop() override;
    bool isRunning() const { return pipeline_ != nullptr; }
    const QRect& region() const { return region_; }

private:
    GstElement* pipeline_ = nullptr;
    QRect region_;
};

}  // namespace kelvo::native
