/*
 * Runs captured frames through a replaceable list of processors and delivers the outcome to the
 * track's source. The lock is held during delivery too, so neither a processor nor a sink may call
 * back into the adapter from there: it would deadlock.
 */
#include "native/media_bridge/tracks/video_processing.h"

#include <algorithm>

namespace kelvo::native {

VideoProcessingAdapter::VideoProcessingAdapter(std::shared_ptr<VideoFrameSource> source)
    : source_(std::move(source)), processors_(std::make_shared<const List>()) {}

void VideoProcessingAdapter::addProcessing(VideoFrameProcessorPtr processor) {
    if (!processor)
        return;
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<List>(*processors_);
    next->push_back(std::move(processor));
    processors_ = std::move(next);
}

void VideoProcessingAdapter::removeProcessing(const VideoFrameProcessorPtr& processor) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<List>(*processors_);
    next->erase(std::remove(next->begin(), next->end(), processor), next->end());
    processors_ = std::move(next);
}

int VideoProcessingAdapter::processorCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(processors_->size());
}

void VideoProcessingAdapter::capture(const VideoFrame& frame) {
    std::lock_guard lock(mutex_);
    if (processors_->empty()) {
        source_->deliver(frame);
        return;
    }
    VideoFrame current = frame;
    for (const auto& p : *processors_)
        current = p->onFrame(current);
    // Only the last answer decides: an invalid one drops the frame. An invalid answer earlier in
    // the chain is still handed to the next processor.
    if (current.isValid())
        source_->deliver(current);
}

}  // namespace kelvo::native
