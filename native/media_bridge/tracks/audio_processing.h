#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

typedef struct _GstSample GstSample;

namespace kelvo::native {

// One audio buffer as the processing hooks see it: float samples on the 16-bit scale (a full
// swing is -32768 .. 32767), one plane per channel. The microphone and the decoder hand it over in
// chunks of 10 ms.
class AudioBuffer {
public:
    AudioBuffer(int frames, int channels);

    int frames() const { return frames_; }
    int channels() const { return channels_; }
    float* channel(int c) { return data_.data() + static_cast<size_t>(c) * frames_; }
    const float* channel(int c) const { return data_.data() + static_cast<size_t>(c) * frames_; }

private:
    int frames_;
    int channels_;
    std::vector<float> data_;
};

// A PCM copy of a processed buffer for an audio renderer: 16-bit signed samples, one plane per
// channel (not interleaved).
struct PcmBuffer {
    int sampleRate = 0;
    int channels = 0;
    int frameCapacity = 0;
    int frameLength = 0;
    bool interleaved = false;
    std::vector<std::vector<int16_t>> channelData;
};

using PcmBufferPtr = std::shared_ptr<const PcmBuffer>;

// Changes audio in place: told the stream's format first, then every buffer, then released.
// Called on the audio thread with the adapter's lock held, so it must not call back into it.
class AudioProcessor {
public:
    virtual ~AudioProcessor() = default;
    virtual void initialize(int sampleRate, int channels) = 0;
    virtual void process(AudioBuffer& buffer) = 0;
    virtual void release() = 0;
};

// Watches processed audio; given its own PCM copy of each buffer (none when one could not be
// made). Same thread and lock rule as AudioProcessor.
class AudioRenderer {
public:
    virtual ~AudioRenderer() = default;
    virtual void renderPCMBuffer(const PcmBufferPtr& buffer) = 0;
};

using AudioProcessorPtr = std::shared_ptr<AudioProcessor>;
using AudioRendererPtr = std::shared_ptr<AudioRenderer>;

// The hook on one audio path (the microphone's captured audio, or decoded remote audio before it
// is rendered). Processors run in the order they were added, each on what the previous one left;
// then every renderer gets a PCM copy of the result. One lock guards both lists and spans each
// call, and the lists are replaced, never changed in place. With nothing registered a buffer
// costs one lock: no allocation, no copy, the samples untouched.
class AudioProcessingAdapter {
public:
    void addProcessing(AudioProcessorPtr processor);
    // Removes every entry that is this processor.
    void removeProcessing(const AudioProcessorPtr& processor);
    void addAudioRenderer(AudioRendererPtr renderer);
    void removeAudioRenderer(const AudioRendererPtr& renderer);
    int processorCount() const;
    int rendererCount() const;

    // The three calls of the audio engine, passed to every processor in order.
    void initialize(int sampleRate, int channels);
    void process(AudioBuffer& buffer);
    void release();

    // Runs interleaved 16-bit audio through the chain in 10 ms chunks. `writable` is asked for
    // the samples only when something is registered (the caller may copy its buffer then);
    // answers whether it was asked. A format other than the one the processors were told of is
    // announced to them first.
    template <typename Writable>
    bool processInterleaved(int frames, int channels, int sampleRate, Writable&& writable) {
        std::lock_guard lock(mutex_);
        if (processors_->empty() && renderers_->empty())
            return false;
        int16_t* samples = writable();
        if (!samples)
            return false;
        processInterleavedLocked(samples, frames, channels, sampleRate);
        return true;
    }

    // The renderer's copy: 16-bit, not interleaved, the buffer's channels, a rate of 100 x its
    // frame count (the buffers hold 10 ms), each sample truncated toward zero. None (and a log
    // line) when the buffer has no frames or no channels.
    static PcmBufferPtr toPCMBuffer(const AudioBuffer& buffer);

private:
    using Processors = std::vector<AudioProcessorPtr>;
    using Renderers = std::vector<AudioRendererPtr>;
    void processLocked(AudioBuffer& buffer);
    void processInterleavedLocked(int16_t* samples, int frames, int channels, int sampleRate);

    mutable std::mutex mutex_;
    std::shared_ptr<const Processors> processors_ = std::make_shared<const Processors>();
    std::shared_ptr<const Renderers> renderers_ = std::make_shared<const Renderers>();
    int told_rate_ = 0;
    int told_channels_ = 0;
};

// The one audio manager of the process: the hooks of the microphone path (capture
// post-processing) and of decoded remote audio (render pre-processing).
class AudioManager {
public:
    static AudioManager& sharedInstance();

    AudioProcessingAdapter& capturePostProcessingAdapter() { return capture_; }
    AudioProcessingAdapter& renderPreProcessingAdapter() { return render_; }

    void addLocalAudioRenderer(AudioRendererPtr r) { capture_.addAudioRenderer(std::move(r)); }
    void removeLocalAudioRenderer(const AudioRendererPtr& r) { capture_.removeAudioRenderer(r); }
    void addRemoteAudioSink(AudioRendererPtr r) { render_.addAudioRenderer(std::move(r)); }
    void removeRemoteAudioSink(const AudioRendererPtr& r) { render_.removeAudioRenderer(r); }

private:
    AudioManager() = default;
    AudioProcessingAdapter capture_;
    AudioProcessingAdapter render_;
};

// Runs an interleaved S16LE sample through `adapter`. Takes the caller's reference and answers
// one: the same sample when nothing is registered, else a processed copy.
GstSample* processAudioSample(AudioProcessingAdapter& adapter, GstSample* sample);

}  // namespace kelvo::native
