#pragma once

#include "native/media_bridge/tracks/audio_processing.h"
#include "native/media_bridge/tracks/video_processing.h"
#include "native/media_bridge/tracks/video_track.h"

namespace kelvo::native {

// A microphone track. Its hooks are the process's capture path: a renderer or processor added
// here watches or changes every microphone's audio (there is one capture path per process).
class LocalAudioTrack : public MediaTrack {
public:
    explicit LocalAudioTrack(QString id);

    void addRenderer(AudioRendererPtr renderer);
    void removeRenderer(const AudioRendererPtr& renderer);
    void addProcessing(AudioProcessorPtr processor);
    void removeProcessing(const AudioProcessorPtr& processor);
};

// A local video track and, when its capture runs through one, the processing adapter over its
// frames. Renderers are sinks of the track's frame source.
class LocalVideoTrack : public MediaTrack {
public:
    explicit LocalVideoTrack(QString id, VideoProcessingPtr processing = nullptr);

    int addRenderer(VideoFrameSource::Sink sink) { return frames()->addSink(std::move(sink)); }
    void removeRenderer(int sinkId) { frames()->removeSink(sinkId); }
    // False when the track has no adapter to hold the processor.
    bool addProcessing(VideoFrameProcessorPtr processor);
    void removeProcessing(const VideoFrameProcessorPtr& processor);
};

}  // namespace kelvo::native
