/*
 * Publishes the frames of one attached track as texture pictures and reports size, rotation and
 * first frame on an event channel. The sink callback runs where frames are delivered: it fills the
 * LatestFrame slot, compares the frame with the Shared state and posts news through the relay.
 * onSize, onRotation and onFirstFrame then update the main-thread fields and emit events, and
 * onListened replays those fields to a new listener. A track change raises the generation number,
 * which lets these methods drop news of the track before.
 */
#include "native/media_bridge/video_renderer.h"

#include <mutex>

#include "toolkit/texture_registry.h"

namespace kelvo::native {

// The renderer's side of its texture: the latest picture and whether the toolkit has taken it.
// A picture that waits is not replaced (frames are never queued).
class TextureVideoRenderer::LatestFrame : public ExternalTexture {
public:
    bool waiting() const {
        std::lock_guard lock(mutex_);
        return available_;
    }
    void put(QImage image) {
        std::lock_guard lock(mutex_);
        frame_ = std::move(image);
        available_ = true;
    }
    // Taking the picture clears the flag but keeps the image, so a repeated draw gets the same
    // picture with fresh set to false. Before the first put() the image is null.
    QImage copyPixelBuffer(bool* fresh) override {
        std::lock_guard lock(mutex_);
        if (fresh)
            *fresh = available_;
        available_ = false;
        return frame_;
    }

private:
    mutable std::mutex mutex_;
    QImage frame_;
    bool available_ = false;
};

// What the frame thread reads and writes: the size and rotation it saw last (atomics, so the
// main thread can reset them for a new track without a race).
struct TextureVideoRenderer::Shared {
    std::atomic<int> width{0};
    std::atomic<int> height{0};
    // Starts at -1 so that a first frame with rotation 0 still counts as a change.
    std::atomic<int> rotation{-1};
    std::atomic<bool> firstFrame{false};
};

TextureVideoRenderer::TextureVideoRenderer(BinaryMessenger* messenger, QObject* parent)
    : QObject(parent),
      messenger_(messenger),
      relay_(std::make_shared<MainThreadRelay>(this)),
      events_(std::make_shared<EventEmitter>(false)) {
    texture_ = std::make_shared<LatestFrame>();
    // Registration comes before the channel because the id is part of the channel's name: id 7
    // gives "VelmoWebRTC/Texture7".
    texture_id_ = TextureRegistry::instance().registerTexture(texture_);
    channel_.emplace(messenger_,
                     QString::fromLatin1(kTextureEventPrefix) + QString::number(texture_id_));
    channel_->setStreamHandler(events_);
    events_->onListened = [this] {
        if (width_ > 0)
            events_->post(
                QVariantMap{{QStringLiteral("event"), QStringLiteral("didTextureChangeVideoSize")},
                            {QStringLiteral("id"), texture_id_},
                            {QStringLiteral("width"), width_},
                            {QStringLiteral("height"), height_}});
        if (rotation_ >= 0)
            events_->post(
                QVariantMap{{QStringLiteral("event"), QStringLiteral("didTextureChangeRotation")},
                            {QStringLiteral("id"), texture_id_},
                            {QStringLiteral("rotation"), rotation_}});
        // A positive width means that a frame of the current track has been seen, so a first-frame
        // event held back for lack of a listener is due now.
        if (width_ > 0 && !first_frame_sent_) {
            first_frame_sent_ = true;
            events_->post(
                QVariantMap{{QStringLiteral("event"), QStringLiteral("didFirstFrameRendered")}});
        }
    };
}

TextureVideoRenderer::~TextureVideoRenderer() {
    dispose();
}

// Also runs from the destructor, so it may run twice: the second time there is no track, no
// channel and an id of -1, and only the relay's detach is repeated.
void TextureVideoRenderer::dispose() {
    setVideoTrack(nullptr);
    relay_->detach();
    if (channel_) {
        channel_->setStreamHandler(nullptr);
        channel_.reset();
    }
    if (texture_id_ != -1)
        TextureRegistry::instance().unregisterTexture(texture_id_);
    texture_id_ = -1;
}

void TextureVideoRenderer::setVideoTrack(TrackPtr track) {
    if (track == track_)
        return;
    if (track_ && track_->frames())
        track_->frames()->removeSink(sink_id_);
    track_ = std::move(track);
    // News already posted for the old track carries the old number: after a change from 3 to 4, a
    // late onSize(3, ...) returns without touching the new track's fields.
    ++generation_;
    width_ = height_ = 0;
    rotation_ = -1;
    first_frame_sent_ = false;
    // A fresh shared state per track: a frame of the old track still in flight cannot touch it.
    shared_ = std::make_shared<Shared>();
    // With no frames to follow, the fields stay reset, while the texture keeps the last picture it
    // was given.
    if (!track_ || !track_->frames())
        return;
    // The callback works on these copies, not on members that the main thread may change. The
    // shared pointers also keep their objects alive for a frame still being handled while the sink
    // is removed.
    const qint64 id = texture_id_;
    RelayPtr relay = relay_;
    std::shared_ptr<Shared> shared = shared_;
    std::shared_ptr<LatestFrame> texture = texture_;
    const quint64 generation = generation_;
    sink_id_ = track_->frames()->addSink(
        [id, relay, shared, texture, generation, this](const VideoFrame& frame) {
            // Converted only once the toolkit took the previous picture.
            if (!texture->waiting()) {
                QImage image = frame.toImage();
                if (!image.isNull()) {
                    texture->put(std::move(image));
                    // Told after put(), so a toolkit that fetches at once finds the new picture.
                    TextureRegistry::instance().textureFrameAvailable(id);
                }
            }
            if (shared->width.exchange(frame.width) != frame.width ||
                shared->height.exchange(frame.height) != frame.height)
                relay->post([this, generation, w = frame.width, h = frame.height] {
                    onSize(generation, w, h);
                });
            // exchange() stores the new value and returns the old one in a single step: rotations
            // 0, 0, 90 post for the first 0 and for 90.
            if (shared->rotation.exchange(frame.rotation) != frame.rotation)
                relay->post([this, generation, r = frame.rotation] { onRotation(generation, r); });
            if (!shared->firstFrame.exchange(true))
                relay->post([this, generation] { onFirstFrame(generation); });
        });
}

void TextureVideoRenderer::onSize(quint64 generation, int width, int height) {
    if (generation != generation_)
        return;
    width_ = width;
    height_ = height;
    events_->post(
        QVariantMap{{QStringLiteral("event"), QStringLiteral("didTextureChangeVideoSize")},
                    {QStringLiteral("id"), texture_id_},
                    {QStringLiteral("width"), width},
                    {QStringLiteral("height"), height}});
}

void TextureVideoRenderer::onRotation(quint64 generation, int rotation) {
    if (generation != generation_)
        return;
    rotation_ = rotation;
    events_->post(QVariantMap{{QStringLiteral("event"), QStringLiteral("didTextureChangeRotation")},
                              {QStringLiteral("id"), texture_id_},
                              {QStringLiteral("rotation"), rotation}});
}

void TextureVideoRenderer::onFirstFrame(quint64 generation) {
    // The flag may already be set here: a listener that arrived after onSize but before this call
    // got the event from onListened.
    if (generation != generation_ || first_frame_sent_)
        return;
    // Without a listener the event waits: onListened sends it when one comes.
    if (!events_->hasListener())
        return;
    first_frame_sent_ = true;
    events_->post(QVariantMap{{QStringLiteral("event"), QStringLiteral("didFirstFrameRendered")}});
}

}  // namespace kelvo::native
