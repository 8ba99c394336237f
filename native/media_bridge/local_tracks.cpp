/*
 * Connects local audio and video tracks to the processing and playback behind them. Audio
 * renderers and processors go to the shared AudioManager, so it makes no difference which audio
 * track they were added through. Video processors go to the adapter their own track holds, and
 * that track reads its frames from the adapter's source.
 */
#include "native/media_bridge/local_tracks.h"

namespace kelvo::native {

LocalAudioTrack::LocalAudioTrack(QString id)
    : MediaTrack(std::move(id), QStringLiteral("audio"), false) {}

void LocalAudioTrack::addRenderer(AudioRendererPtr renderer) {
    AudioManager::sharedInstance().addLocalAudioRenderer(std::move(renderer));
}

void LocalAudioTrack::removeRenderer(const AudioRendererPtr& renderer) {
    AudioManager::sharedInstance().removeLocalAudioRenderer(renderer);
}

void LocalAudioTrack::addProcessing(AudioProcessorPtr processor) {
    AudioManager::sharedInstance().capturePostProcessingAdapter().addProcessing(
        std::move(processor));
}

void LocalAudioTrack::removeProcessing(const AudioProcessorPtr& processor) {
    AudioManager::sharedInstance().capturePostProcessingAdapter().removeProcessing(processor);
}

LocalVideoTrack::LocalVideoTrack(QString id, VideoProcessingPtr processing)
    : MediaTrack(std::move(id), QStringLiteral("video"), false),
      processing_(std::move(processing)) {
    // The adapter feeds the track: both see the same frame source.
    if (processing_)
        setFrames(processing_->videoSource());
}

// Returns false and drops the processor when the track was made without an adapter;
// removeProcessing does nothing then.
bool LocalVideoTrack::addProcessing(VideoFrameProcessorPtr processor) {
    if (!processing_)
        return false;
    processing_->addProcessing(std::move(processor));
    return true;
}

void LocalVideoTrack::removeProcessing(const VideoFrameProcessorPtr& processor) {
    if (processing_)
        processing_->removeProcessing(processor);
}

}  // namespace kelvo::native
