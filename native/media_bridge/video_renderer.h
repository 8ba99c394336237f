#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <memory>
#include <optional>

#include "native/media_bridge/main_thread_relay.h"
#include "native/media_bridge/video_track.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/event_channel.h"

namespace kelvo::native {

inline constexpr const char* kTextureEventPrefix = "VelmoWebRTC/Texture";

// Shows one video track in the views: each frame of the attached track is converted to a
// 32-bit picture and published under the renderer's texture id in the process-wide texture
// registry, unless the previous one is still waiting to be drawn (frames are never queued).
// First-frame, size and rotation changes are told on "VelmoWebRTC/Texture" + id; a listener
// that comes late hears the current size and rotation at once.
class TextureVideoRenderer : public QObject {
    Q_OBJECT
public:
    TextureVideoRenderer(BinaryMessenger* messenger, QObject* parent = nullptr);
    ~TextureVideoRenderer() override;

    qint64 textureId() const { return texture_id_; }
    void setVideoTrack(TrackPtr track);
    const TrackPtr& videoTrack() const { return track_; }
    void dispose();

private:
    struct Shared;
    class LatestFrame;
    void onSize(quint64 generation, int width, int height);
    void onRotation(quint64 generation, int rotation);
    void onFirstFrame(quint64 generation);

    BinaryMessenger* messenger_;
    RelayPtr relay_;
    std::shared_ptr<LatestFrame> texture_;
    qint64 texture_id_ = -1;
    std::shared_ptr<EventEmitter> events_;
    std::optional<EventChannel> channel_;
    TrackPtr track_;
    int sink_id_ = 0;
    std::shared_ptr<Shared> shared_;
    quint64 generation_ = 0;
    // Main-thread copies of what was last announced, re-sent to a new listener.
    int width_ = 0;
    int height_ = 0;
    int rotation_ = -1;
    bool first_frame_sent_ = false;
};

}  // namespace kelvo::native
