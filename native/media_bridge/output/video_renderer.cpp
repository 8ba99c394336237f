#include "native/media_bridge/output/video_renderer.h"

#include <mutex>
#include <vector>

#include "toolkit/texture_registry.h"

namespace kelvo::native {

// The renderer's side of its texture: the newest frame (a reference, no copy) and whether a view
// has taken it. A frame that arrives while the previous one waits undrawn replaces it, so a view
// always draws the newest picture and never one behind; the replaced one counts as dropped.
// Views that draw I420 themselves take the planes; the others get the picture converted to
// 32 bits when they pull it, into one of a few reused buffers, so frames no view draws are never
// converted.
class TextureVideoRenderer::LatestFrame : public ExternalTexture {
public:
    // Answers whether a frame was waiting (the views were told of that one already).
    bool put(const VideoFrame& frame) {
        std::lock_guard lock(mutex_);
        const bool waiting = available_;
        frame_ = frame;
        available_ = true;
        ++generation_;
        return waiting;
    }
    QImage copyPixelBuffer(bool* fresh) override {
        VideoFrame frame;
        quint64 generation = 0;
        {
            std::lock_guard lock(mutex_);
            if (fresh)
                *fresh = available_;
            available_ = false;
            frame = frame_;
            generation = generation_;
        }
        std::lock_guard lock(convert_mutex_);
        if (generation != image_generation_ || image_.isNull()) {
            image_ = convert(frame);
            image_generation_ = generation;
        }
        return image_;
    }
    YuvPicture copyYuvPicture(bool* fresh) override {
        VideoFrame frame;
        {
            std::lock_guard lock(mutex_);
            if (fresh)
                *fresh = false;
            // Turned frames and 32-bit ones go the other way; their news stays for it.
            if (!frame_.isValid() || frame_.format != VideoFrame::Format::I420 ||
                frame_.rotation != 0)
                return {};
            if (fresh)
                *fresh = available_;
            available_ = false;
            frame = frame_;
        }
        const VideoFrame::I420View v = frame.mapI420();
        YuvPicture picture;
        if (v.isNull())
            return picture;
        for (int i = 0; i < 3; ++i) {
            picture.plane[i] = v.plane[i];
            picture.stride[i] = v.stride[i];
        }
        picture.width = v.width;
        picture.height = v.height;
        picture.bt709 = v.bt709;
        picture.fullRange = v.fullRange;
        picture.keep = v.keep;
        return picture;
    }

private:
    QImage convert(const VideoFrame& frame) {
        if (!frame.isValid())
            return {};
        if (frame.rotation != 0)
            return frame.toImage();
        // A buffer no view holds any more is written again; a view keeps the one it draws.
        QImage* target = nullptr;
        for (QImage& buffer : buffers_)
            if (buffer.width() == frame.width && buffer.height() == frame.height &&
                buffer.isDetached()) {
                target = &buffer;
                break;
            }
        if (!target) {
            if (buffers_.size() >= 3)
                buffers_.erase(buffers_.begin());
            buffers_.emplace_back(frame.width, frame.height, QImage::Format_RGB32);
            target = &buffers_.back();
        }
        if (target->isNull() ||
            !frame.toBgrx(target->bits(), static_cast<int>(target->bytesPerLine())))
            return {};
        return *target;
    }

    mutable std::mutex mutex_;
    VideoFrame frame_;
    bool available_ = false;
    quint64 generation_ = 0;
    std::mutex convert_mutex_;
    std::vector<QImage> buffers_;
    QImage image_;
    quint64 image_generation_ = 0;
};

// What the frame thread reads and writes: the size and rotation it saw last (atomics, so the
// main thread can reset them for a new track without a race).
struct TextureVideoRenderer::Shared {
    std::atomic<int> width{0};
    std::atomic<int> height{0};
    std::atomic<int> rotation{-1};
    std::atomic<bool> firstFrame{false};
};

TextureVideoRenderer::TextureVideoRenderer(BinaryMessenger* messenger, QObject* parent)
    : QObject(parent),
      messenger_(messenger),
      relay_(std::make_shared<MainThreadRelay>(this)),
      events_(std::make_shared<EventEmitter>(false)) {
    texture_ = std::make_shared<LatestFrame>();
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
    ++generation_;
    width_ = height_ = 0;
    rotation_ = -1;
    first_frame_sent_ = false;
    // A fresh shared state per track: a frame of the old track still in flight cannot touch it.
    shared_ = std::make_shared<Shared>();
    if (!track_ || !track_->frames())
        return;
    const qint64 id = texture_id_;
    RelayPtr relay = relay_;
    std::shared_ptr<Shared> shared = shared_;
    std::shared_ptr<LatestFrame> texture = texture_;
    const quint64 generation = generation_;
    std::weak_ptr<VideoFrameSource> source = track_->frames();
    sink_id_ = track_->frames()->addSink(
        [id, relay, shared, texture, generation, source, this](const VideoFrame& frame) {
            if (texture->put(frame)) {
                // The waiting picture was never drawn: the views are behind the stream.
                if (const auto s = source.lock())
                    s->noteDropped();
            } else {
                TextureRegistry::instance().textureFrameAvailable(id);
            }
            if (shared->width.exchange(frame.width) != frame.width ||
                shared->height.exchange(frame.height) != frame.height)
                relay->post([this, generation, w = frame.width, h = frame.height] {
                    onSize(generation, w, h);
                });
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
    if (generation != generation_ || first_frame_sent_)
        return;
    // Without a listener the event waits: onListened sends it when one comes.
    if (!events_->hasListener())
        return;
    first_frame_sent_ = true;
    events_->post(QVariantMap{{QStringLiteral("event"), QStringLiteral("didFirstFrameRendered")}});
}

}  // namespace kelvo::native
