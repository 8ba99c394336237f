#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "native/media_bridge/tracks/video_track.h"

namespace kelvo::native {

// A hook on a local capture's frames: answers the frame to pass on, the one it was given or a
// replacement. Called on the capture's streaming thread.
class VideoFrameProcessor {
public:
    virtual ~VideoFrameProcessor() = default;
    virtual VideoFrame onFrame(const VideoFrame& frame) = 0;
};

using VideoFrameProcessorPtr = std::shared_ptr<VideoFrameProcessor>;

// Sits between a local capture and the frame source of its track. Every captured frame runs
// through the registered processors in order, each one given what the previous one answered,
// and the last answer goes to the source. One lock spans the chain and the hand-over, so a change
// of the list waits for the frame in flight; the list itself is replaced, never changed in place,
// and with no processor the captured frame reaches the source as it is, without a copy.
class VideoProcessingAdapter {
public:
    explicit VideoProcessingAdapter(std::shared_ptr<VideoFrameSource> source);

    const std::shared_ptr<VideoFrameSource>& videoSource() const { return source_; }

    void addProcessing(VideoFrameProcessorPtr processor);
    // Removes every entry that is this processor.
    void removeProcessing(const VideoFrameProcessorPtr& processor);
    int processorCount() const;

    // The capturer's delivery (any thread).
    void capture(const VideoFrame& frame);

private:
    using List = std::vector<VideoFrameProcessorPtr>;
    std::shared_ptr<VideoFrameSource> source_;
    mutable std::mutex mutex_;
    std::shared_ptr<const List> processors_;
};

using VideoProcessingPtr = std::shared_ptr<VideoProcessingAdapter>;

}  // namespace kelvo::native
