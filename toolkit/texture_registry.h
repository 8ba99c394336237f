#pragma once

#include <QImage>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace kelvo {

// A texture whose pictures come from outside the view tree (the native side's video renderers).
// Its owner keeps the latest picture; the toolkit pulls it when it draws.
// One upright I420 picture shared without copying: the planes stay valid while `keep` (or a
// copy of the picture) lives. Coefficients and range as the stream signals them.
struct YuvPicture {
    const uchar* plane[3] = {nullptr, nullptr, nullptr};  // Y, U, V
    int stride[3] = {0, 0, 0};
    int width = 0;
    int height = 0;
    bool bt709 = false;      // else BT.601
    bool fullRange = false;  // else 16-235 luma, 16-240 chroma
    std::shared_ptr<const void> keep;
    bool isNull() const { return !keep || width <= 0 || height <= 0; }
};

class ExternalTexture {
public:
    virtual ~ExternalTexture() = default;
    // Called on the drawing thread: the latest picture (null before the first), and whether it
    // is new since the last pull (the pull takes the news).
    virtual QImage copyPixelBuffer(bool* fresh) = 0;
    // The same for a view that converts I420 itself (a shader): the latest picture's planes, or
    // a null picture when this texture has none to give (then copyPixelBuffer is asked).
    virtual YuvPicture copyYuvPicture(bool* fresh) {
        if (fresh)
            *fresh = false;
        return {};
    }
};

// The process-wide registry of external textures by id: producers register a texture and
// announce new frames; views listen for the announcements and pull the picture while drawing.
// Safe from any thread; listeners are called on the announcing thread and must only post.
class TextureRegistry {
public:
    static TextureRegistry& instance();

    qint64 registerTexture(std::shared_ptr<ExternalTexture> texture);
    void unregisterTexture(qint64 id);
    bool isRegistered(qint64 id) const;
    // A new picture waits in the texture: the views that show it are told.
    void textureFrameAvailable(qint64 id);
    // The texture's latest picture (null for an id that names none).
    QImage copyPixelBuffer(qint64 id, bool* fresh = nullptr);
    YuvPicture copyYuvPicture(qint64 id, bool* fresh = nullptr);

    using Listener = std::function<void()>;
    int listen(qint64 id, Listener listener);
    void unlisten(qint64 id, int token);

private:
    struct Slot {
        std::shared_ptr<ExternalTexture> texture;
        std::map<int, std::shared_ptr<Listener>> listeners;
    };
    mutable std::mutex mutex_;
    std::map<qint64, Slot> slots_;
    qint64 next_id_ = 1;
    int next_token_ = 1;
};

}  // namespace kelvo
