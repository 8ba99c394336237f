/*
 * Keeps one slot per texture id with the latest frame, a flag for whether it still waits to be
 * taken, and the listeners. One mutex guards all slots: publish overwrites the frame and sets the
 * flag, take clears the flag but leaves the frame for redraws.
 */
#include "native/media_bridge/textures/video_texture_registry.h"

#include <vector>

namespace kelvo {

VideoTextureRegistry& VideoTextureRegistry::instance() {
    static VideoTextureRegistry registry;
    return registry;
}

qint64 VideoTextureRegistry::registerTexture() {
    std::lock_guard lock(mutex_);
    // Ids count up from 1 and are not handed out again, so an old id cannot reach a newer texture.
    const qint64 id = next_id_++;
    slots_[id];
    return id;
}

void VideoTextureRegistry::unregisterTexture(qint64 id) {
    std::lock_guard lock(mutex_);
    slots_.erase(id);
}

bool VideoTextureRegistry::isRegistered(qint64 id) const {
    std::lock_guard lock(mutex_);
    return slots_.count(id) != 0;
}

bool VideoTextureRegistry::frameWaiting(qint64 id) const {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    return it != slots_.end() && it->second.available;
}

void VideoTextureRegistry::publish(qint64 id, QImage frame) {
    std::vector<std::shared_ptr<Listener>> listeners;
    {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(id);
        if (it == slots_.end())
            return;
        it->second.frame = std::move(frame);
        it->second.available = true;
        for (auto& [token, l] : it->second.listeners)
            listeners.push_back(l);
    }
    // Called after the lock is released, since a listener that calls back into the registry would
    // deadlock on the non-recursive mutex. The shared pointers keep a listener alive if it is
    // removed meanwhile, so it may still run after unlisten returns.
    for (auto& l : listeners)
        (*l)();
}

QImage VideoTextureRegistry::take(qint64 id, bool* fresh) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end()) {
        if (fresh)
            *fresh = false;
        return {};
    }
    if (fresh)
        *fresh = it->second.available;
    it->second.available = false;
    return it->second.frame;
}

int VideoTextureRegistry::listen(qint64 id, Listener listener) {
    std::lock_guard lock(mutex_);
    const int token = next_token_++;
    slots_[id].listeners[token] = std::make_shared<Listener>(std::move(listener));
    return token;
}

void VideoTextureRegistry::unlisten(qint64 id, int token) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it != slots_.end())
        it->second.listeners.erase(token);
}

}  // namespace kelvo
