/*
 * Connects local tracks to their processing hooks. Audio calls go to the shared AudioManager and
 * so outlive the track unless removed, while video calls go to the adapter given at construction,
 * if there is one.
 */
#include "native/media_bridge/tracks/local_tracks.h"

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
    : MediaTrack(std::move(id), QStringLiteral("video"), false) {
    // The adapter feeds the track: both see the same frame source.
    if (processing)
        setFrames(processing->videoSource());
    // Moved last because the lines above still read the pointer. Without an adapter the track
    // keeps the frame source that MediaTrack made for it.
    setProcessing(std::move(processing));
}

bool LocalVideoTrack::addProcessing(VideoFrameProcessorPtr processor) {
    if (!processing())
        return false;
    processing()->addProcessing(std::move(processor));
    return true;
}

// Without an adapter no processor can have been added, so there is nothing to undo.
void LocalVideoTrack::removeProcessing(const VideoFrameProcessorPtr& processor) {
    if (processing())
        processing()->removeProcessing(processor);
}

}  // namespace kelvo::native
