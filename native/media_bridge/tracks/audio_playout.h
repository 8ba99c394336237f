#pragma once

#include <QString>
#include <memory>

#include "native/media_bridge/tracks/video_track.h"

typedef struct _GstElement GstElement;

namespace kelvo::native {

// Plays the decoded samples of one remote audio track (S16LE, 48 kHz, mono) on the sound
// server: appsrc ! leaky queue ! volume ! audioconvert ! audioresample ! pulsesink, with a
// 40 ms device buffer so a call stays close to real time. Every queue on the way is bounded and
// drops the oldest audio when the server falls behind. The output device is fixed when the
// playout starts: a device chosen later applies to playouts made later.
class AudioPlayout : public TrackPlayout {
public:
    // The playout volume range of GStreamer's volume element.
    static constexpr double kMaxVolume = 10.0;

    // Subscribes to `frames` and plays them on `deviceId` (a sink name of the sound server;
    // empty: its default) at `volume`. Null without a reachable sound server, or when the
    // server refuses the stream (the reason in `error`); the track then stays silent here.
    static std::shared_ptr<AudioPlayout> start(std::shared_ptr<VideoFrameSource> frames,
                                               const QString& deviceId, double volume,
                                               QString* error = nullptr);
    ~AudioPlayout() override;
    AudioPlayout(const AudioPlayout&) = delete;
    AudioPlayout& operator=(const AudioPlayout&) = delete;

    // Clamped to 0 ... kMaxVolume; applies at once, also while running.
    void setVolume(double volume) override;
    double volume() const { return volume_; }
    // Silences the output without stopping the pipeline, so unmuting is heard at once.
    void setMuted(bool muted) override;
    bool muted() const { return muted_; }
    // Unsubscribes and takes the pipeline to NULL, which joins its streaming threads.
    void stop() override;
    bool isRunning() const { return pipeline_ != nullptr; }
    const QString& device() const { return device_; }

    struct Feed;

private:
    AudioPlayout() = default;

    std::shared_ptr<VideoFrameSource> frames_;
    std::shared_ptr<Feed> feed_;
    int sink_id_ = 0;
    GstElement* pipeline_ = nullptr;
    GstElement* volume_element_ = nullptr;
    double volume_ = 1.0;
    bool muted_ = false;
    QString device_;
};

}  // namespace kelvo::native
