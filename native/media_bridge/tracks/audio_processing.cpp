/*
 * Passes audio through a chain of hooks: processors change a planar float buffer in place, then
 * renderers get 16-bit copies of the result. Audio enters through process(), or through
 * processAudioSample(), which copies an interleaved GStreamer sample once the adapter asks for its
 * samples, lets the adapter work on it chunk by chunk and wraps the copy in a new sample. The
 * methods ending in Locked expect mutex_ to be held by their caller. The format last announced is
 * remembered, so interleaved audio in a new rate or channel count is announced to the processors
 * before they get it.
 */
#include "native/media_bridge/tracks/audio_processing.h"

#include <gst/gst.h>

#include <QDebug>
#include <algorithm>
#include <cmath>

namespace kelvo::native {

// Negative counts become 0 and give an empty buffer. data_ is sized from the clamped members,
// which works because they are declared before it: 480 frames of 2 channels make 960 zeroed
// floats, with channel 1 starting at index 480.
AudioBuffer::AudioBuffer(int frames, int channels)
    : frames_(std::max(frames, 0)),
      channels_(std::max(channels, 0)),
      data_(static_cast<size_t>(frames_) * static_cast<size_t>(channels_), 0.0f) {}

namespace {

// Matches by pointer, so an item added twice loses both entries, and an unknown one leaves an
// equal list.
template <typename List, typename Item>
std::shared_ptr<const List> without(const std::shared_ptr<const List>& list, const Item& item) {
    auto next = std::make_shared<List>(*list);
    next->erase(std::remove(next->begin(), next->end(), item), next->end());
    return next;
}

template <typename List, typename Item>
std::shared_ptr<const List> with(const std::shared_ptr<const List>& list, Item item) {
    auto next = std::make_shared<List>(*list);
    next->push_back(std::move(item));
    return next;
}

}  // namespace

void AudioProcessingAdapter::addProcessing(AudioProcessorPtr processor) {
    if (!processor)
        return;
    std::lock_guard lock(mutex_);
    processors_ = with(processors_, std::move(processor));
}

void AudioProcessingAdapter::removeProcessing(const AudioProcessorPtr& processor) {
    std::lock_guard lock(mutex_);
    processors_ = without(processors_, processor);
}

void AudioProcessingAdapter::addAudioRenderer(AudioRendererPtr renderer) {
    if (!renderer)
        return;
    std::lock_guard lock(mutex_);
    renderers_ = with(renderers_, std::move(renderer));
}

void AudioProcessingAdapter::removeAudioRenderer(const AudioRendererPtr& renderer) {
    std::lock_guard lock(mutex_);
    renderers_ = without(renderers_, renderer);
}

int AudioProcessingAdapter::processorCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(processors_->size());
}

int AudioProcessingAdapter::rendererCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(renderers_->size());
}

void AudioProcessingAdapter::initialize(int sampleRate, int channels) {
    std::lock_guard lock(mutex_);
    told_rate_ = sampleRate;
    told_channels_ = channels;
    for (const auto& p : *processors_)
        p->initialize(sampleRate, channels);
}

void AudioProcessingAdapter::process(AudioBuffer& buffer) {
    std::lock_guard lock(mutex_);
    processLocked(buffer);
}

void AudioProcessingAdapter::release() {
    std::lock_guard lock(mutex_);
    // Zero matches no format that processInterleavedLocked lets through, so the next interleaved
    // audio announces its format again even if it is the same as before.
    told_rate_ = 0;
    told_channels_ = 0;
    for (const auto& p : *processors_)
        p->release();
}

void AudioProcessingAdapter::processLocked(AudioBuffer& buffer) {
    for (const auto& p : *processors_)
        p->process(buffer);
    for (const auto& r : *renderers_)
        r->renderPCMBuffer(toPCMBuffer(buffer));
}

void AudioProcessingAdapter::processInterleavedLocked(int16_t* samples, int frames, int channels,
                                                      int sampleRate) {
    // Below 100 Hz the chunk length would be 0 and the loop over the chunks would never advance.
    if (frames <= 0 || channels <= 0 || sampleRate < 100)
        return;
    if (sampleRate != told_rate_ || channels != told_channels_) {
        told_rate_ = sampleRate;
        told_channels_ = channels;
        for (const auto& p : *processors_)
            p->initialize(sampleRate, channels);
    }
    const int chunk = sampleRate / 100;
    for (int start = 0; start < frames; start += chunk) {
        const int n = std::min(chunk, frames - start);
        int16_t* base = samples + static_cast<size_t>(start) * channels;
        AudioBuffer buffer(n, channels);
        for (int c = 0; c < channels; ++c) {
            float* plane = buffer.channel(c);
            for (int i = 0; i < n; ++i)
                plane[i] = static_cast<float>(base[static_cast<size_t>(i) * channels + c]);
        }
        processLocked(buffer);
        for (int c = 0; c < channels; ++c) {
            const float* plane = buffer.channel(c);
            // Rounds to the nearest integer, unlike the truncated copy for renderers: 1.6 goes
            // back as 2 while a renderer gets 1. The clamp comes before the narrowing, so 40000
            // becomes 32767 instead of wrapping.
            for (int i = 0; i < n; ++i)
                base[static_cast<size_t>(i) * channels + c] =
                    static_cast<int16_t>(std::clamp(std::lround(plane[i]), -32768L, 32767L));
        }
    }
}

PcmBufferPtr AudioProcessingAdapter::toPCMBuffer(const AudioBuffer& buffer) {
    if (buffer.frames() <= 0 || buffer.channels() <= 0) {
        qWarning("Failed to create the PCM buffer");
        return nullptr;
    }
    auto pcm = std::make_shared<PcmBuffer>();
    pcm->sampleRate = 100 * buffer.frames();
    pcm->channels = buffer.channels();
    pcm->frameCapacity = buffer.frames();
    pcm->frameLength = buffer.frames();
    pcm->channelData.resize(static_cast<size_t>(buffer.channels()));
    for (int c = 0; c < buffer.channels(); ++c) {
        auto& out = pcm->channelData[static_cast<size_t>(c)];
        out.resize(static_cast<size_t>(buffer.frames()));
        const float* in = buffer.channel(c);
        for (int i = 0; i < buffer.frames(); ++i)
            // A plain conversion truncates toward zero; out-of-range samples saturate first.
            out[static_cast<size_t>(i)] =
                static_cast<int16_t>(std::clamp(in[i], -32768.0f, 32767.0f));
    }
    return pcm;
}

AudioManager& AudioManager::sharedInstance() {
    // A function-local static: made once, on the first call, safely from any thread.
    static AudioManager manager;
    return manager;
}

GstSample* processAudioSample(AudioProcessingAdapter& adapter, GstSample* sample) {
    if (!sample)
        return sample;
    GstBuffer* in = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    const GstStructure* s =
        caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    int rate = 0;
    int channels = 0;
    if (!in || !s || !gst_structure_get_int(s, "rate", &rate) ||
        !gst_structure_get_int(s, "channels", &channels) || channels <= 0)
        return sample;
    const gsize size = gst_buffer_get_size(in);
    // Two bytes a sample, so 1920 bytes of stereo are 480 frames. A trailing partial frame is left
    // out of the count.
    const int frames = static_cast<int>(size / (2 * static_cast<gsize>(channels)));
    GstBuffer* copy = nullptr;
    GstMapInfo map{};
    const bool asked = adapter.processInterleaved(frames, channels, rate, [&]() -> int16_t* {
        // The chain rewrites samples in place and the incoming buffer may have other holders, so
        // it works on a deep copy. This runs under the adapter's lock.
        copy = gst_buffer_copy_deep(in);
        if (!copy || !gst_buffer_map(copy, &map, GST_MAP_WRITE))
            return nullptr;
        return reinterpret_cast<int16_t*>(map.data);
    });
    if (!copy)
        return sample;
    if (map.data)
        gst_buffer_unmap(copy, &map);
    // The copy exists but gave no samples to write, so it is dropped and the original goes on.
    if (!asked) {
        gst_buffer_unref(copy);
        return sample;
    }
    GstSample* processed = gst_sample_new(copy, caps, gst_sample_get_segment(sample), nullptr);
    gst_buffer_unref(copy);
    // The caps and segment used above belong to this sample, so the caller's reference is dropped
    // only after the new sample is built. That one holds its own reference on the copy.
    gst_sample_unref(sample);
    return processed;
}

}  // namespace kelvo::native
