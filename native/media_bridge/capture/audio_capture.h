#pragma once

#include <QString>
#include <memory>

#include "native/media_bridge/tracks/video_track.h"

typedef struct _GstElement GstElement;

namespace kelvo::native {

// The microphone of a local audio track: the sound server's source (the chosen input, else its
// default; PulseAudio, or PipeWire through its PulseAudio socket) when one is reachable, else a
// test tone, converted to 48 kHz mono S16LE, run through the process's capture hooks
// (AudioManager) and fanned out through the track's frame source. A muted (disabled) track
// keeps delivering buffers, of silence, so the far side hears quiet instead of a gap.
class AudioCapture : public TrackCapture {
public:
    AudioCapture() = default;
    ~AudioCapture() override;
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // True when a sound server's socket can be reached (so "pulsesrc" is used).
    static bool soundServerAvailable();

    // `deviceId` names the sound server's source to open; empty: its default.
    bool start(std::shared_ptr<VideoFrameSource> frames, std::shared_ptr<std::atomic<bool>> enabled,
               QString* error, const QString& deviceId = {});
    void stop() override;
    bool usesSoundServer() const { return sound_server_; }

private:
    GstElement* pipeline_ = nullptr;
    bool sound_server_ = false;
};

}  // namespace kelvo::native
