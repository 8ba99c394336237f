#pragma once

#include <QImage>
#include <QString>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

typedef struct _GstSample GstSample;

namespace kelvo::native {

class VideoProcessingAdapter;

// One decoded or captured picture, shared without copying: it holds a reference on the
// GStreamer sample, so the pixels stay valid for as long as any holder keeps the frame.
struct VideoFrame {
    enum class Format { I420, BGRx, Audio };
    std::shared_ptr<GstSample> sample;
    Format format = Format::I420;
    int width = 0;
    int height = 0;
    int rotation = 0;  // degrees the picture must be turned to be upright

    bool isValid() const {
        return sample && (format == Format::Audio || (width > 0 && height > 0));
    }
    // Wraps an audio sample (S16LE) of a microphone or a decoder.
    static VideoFrame fromAudioSample(GstSample* sample);
    // Wraps a sample (takes a new reference); invalid when its caps are not raw I420 or BGRx.
    static VideoFrame fromSample(GstSample* sample);
    // The upright picture as a QImage (copies and converts; for stills and the view).
    QImage toImage() const;
    // Writes the picture, not turned, as BGRx into `bgrx` (width x height pixels, rows `stride`
    // bytes apart), I420 converted with the matrix and range its caps give. False for audio.
    bool toBgrx(uchar* bgrx, int stride) const;

    // The planes of an I420 frame mapped for reading: valid while `keep` (or a copy) lives.
    struct I420View {
        const uchar* plane[3] = {nullptr, nullptr, nullptr};
        int stride[3] = {0, 0, 0};
        int width = 0;
        int height = 0;
        bool bt709 = false;
        bool fullRange = false;
        std::shared_ptr<const void> keep;
        bool isNull() const { return !keep; }
    };
    // Null for anything but I420.
    I420View mapI420() const;
};

// The frames of one video track, fanned out to whoever watches them: encoders of senders,
// renderers, the recorder and frame grabs. deliver() runs on the producer's streaming thread;
// sinks are called there, one frame at a time, so a sink must copy what it keeps and post the
// rest to the main thread. Adding and removing sinks is safe from any thread.
class VideoFrameSource {
public:
    using Sink = std::function<void(const VideoFrame&)>;

    int addSink(Sink sink);
    void removeSink(int id);
    void deliver(const VideoFrame& frame);

    quint64 framesDelivered() const { return frames_.load(); }
    // How many sinks were ever added: a capture that sends only changes sends a picture to a
    // newcomer at once instead of at the next change.
    quint64 sinksAdded() const { return sinks_added_.load(); }
    // Frames a view replaced with a newer one before drawing them (the views fell behind).
    quint64 framesDropped() const { return dropped_.load(); }
    void noteDropped() { dropped_.fetch_add(1); }
    // The size and rotation of the latest frame (0 x 0 before the first).
    int lastWidth() const { return last_width_.load(); }
    int lastHeight() const { return last_height_.load(); }

private:
    std::mutex mutex_;
    std::map<int, std::shared_ptr<Sink>> sinks_;
    int next_id_ = 1;
    std::atomic<quint64> frames_{0};
    std::atomic<quint64> sinks_added_{0};
    std::atomic<quint64> dropped_{0};
    std::atomic<int> last_width_{0};
    std::atomic<int> last_height_{0};
};

// A running capture that feeds a local track (a display region or a microphone).
class TrackCapture {
public:
    virtual ~TrackCapture() = default;
    virtual void stop() = 0;
};

// What plays a remote audio track on this machine's output.
class TrackPlayout {
public:
    virtual ~TrackPlayout() = default;
    virtual void setVolume(double volume) = 0;
    // A disabled remote track is not heard; its samples still arrive and are measured.
    virtual void setMuted(bool muted) = 0;
    virtual void stop() = 0;
};

// A track of the bridge, local (made here from a capture or a microphone) or remote (arrived on
// a peer connection). Lives on the main thread; only its frame source is touched by streaming
// threads.
class MediaTrack {
public:
    MediaTrack(QString id, QString kind, bool remote);
    virtual ~MediaTrack();

    const QString& id() const { return id_; }
    const QString& kind() const { return kind_; }
    bool isRemote() const { return remote_; }
    bool enabled() const { return enabled_->load(); }
    // A remote audio track's playout follows: disabled, it is silent on this machine.
    void setEnabled(bool on);
    std::shared_ptr<std::atomic<bool>> enabledFlag() const { return enabled_; }
    QString readyState() const { return ready_state_; }
    // An ended track is no longer heard.
    void end() {
        ready_state_ = QStringLiteral("ended");
        stopPlayout();
    }

    // The frames of the track: pictures for video, sample buffers for audio.
    std::shared_ptr<VideoFrameSource> frames() const { return frames_; }
    void setFrames(std::shared_ptr<VideoFrameSource> f) { frames_ = std::move(f); }

    // The processing hook a local video capture delivers through, over frames(); none for
    // remote tracks. Set before the capture starts.
    const std::shared_ptr<VideoProcessingAdapter>& processing() const { return processing_; }
    void setProcessing(std::shared_ptr<VideoProcessingAdapter> p) { processing_ = std::move(p); }

    // The capture feeding a local display track (stopped when the track goes).
    void setCapture(std::shared_ptr<TrackCapture> capture);
    void stopCapture();

    // The playout of a remote audio track (stopped when the track ends or goes) and its volume,
    // kept here so a playout made later starts at it. setVolume clamps to 0 ... 10 and
    // ignores a value that is not a finite number.
    void setPlayout(std::shared_ptr<TrackPlayout> playout);
    const std::shared_ptr<TrackPlayout>& playout() const { return playout_; }
    void stopPlayout();
    double volume() const { return volume_; }
    void setVolume(double volume);

    // The track map of the wire: {"id", "label", "kind", "enabled", "remote", "readyState"}.
    QVariantMap toMap() const;

private:
    QString id_;
    QString kind_;
    bool remote_;
    std::shared_ptr<std::atomic<bool>> enabled_;
    QString ready_state_ = QStringLiteral("live");
    std::shared_ptr<VideoFrameSource> frames_;
    std::shared_ptr<VideoProcessingAdapter> processing_;
    std::shared_ptr<TrackCapture> capture_;
    std::shared_ptr<TrackPlayout> playout_;
    double volume_ = 1.0;
};

using TrackPtr = std::shared_ptr<MediaTrack>;

}  // namespace kelvo::native
