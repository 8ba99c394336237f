#pragma once

#include <QImage>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace kelvo {

// The process-wide registry of video textures: the bridge's renderers publish their latest
// frame under a texture id, and the views (`RTCVideoView`) take it when they draw. Only the
// latest frame is kept, never a queue: a renderer whose frame was not taken yet skips the copy.
// Safe from any thread; listeners are called on the publishing thread and must only post.
class VideoTextureRegistry {
public:
    static VideoTextureRegistry& instance();

    qint64 registerTexture();
    void unregisterTexture(qint64 id);
    bool isRegistered(qint64 id) const;

    // True when the texture has a frame nobody took yet (the renderer then skips the copy).
    bool frameWaiting(qint64 id) const;
    void publish(qint64 id, QImage frame);
    // The latest frame (also one already taken), and whether it is new since the last take.
    QImage take(qint64 id, bool* fresh = nullptr);

    using Listener = std::function<void()>;
    int listen(qint64 id, Listener listener);
    void unlisten(qint64 id, int token);

private:
    struct Slot {
        QImage frame;
        bool available = false;
        std::map<int, std::shared_ptr<Listener>> listeners;
    };
    mutable std::mutex mutex_;
    std::map<qint64, Slot> slots_;
    qint64 next_id_ = 1;
    int next_token_ = 1;
};

}  // namespace kelvo
