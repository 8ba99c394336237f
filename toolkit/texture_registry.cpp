/*
 * Maps ids to external textures and to the callbacks of the views showing them, with one mutex
 * over the map. Announcements and picture pulls copy shared pointers out under the lock and call
 * out after releasing it, so a callback may use the registry itself. A slot stays while it has a
 * texture or a listener, and whichever of the two goes last erases it.
 */
#include "toolkit/texture_registry.h"

#include <vector>

namespace kelvo {

TextureRegistry& TextureRegistry::instance() {
    static TextureRegistry registry;
    return registry;
}

qint64 TextureRegistry::registerTexture(std::shared_ptr<ExternalTexture> texture) {
    std::lock_guard lock(mutex_);
    // Ids count up and are not reused, so a stale id cannot reach a newer texture.
    const qint64 id = next_id_++;
    slots_[id].texture = std::move(texture);
    return id;
}

void TextureRegistry::unregisterTexture(qint64 id) {
    // Declared before the lock so that it is destroyed after the unlock: if this was the last
    // reference, the texture's destructor runs without the mutex held.
    std::shared_ptr<ExternalTexture> gone;
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end())
        return;
    // A view may still listen: it keeps its slot (and learns nothing more) until it unlistens.
    gone = std::move(it->second.texture);
    if (it->second.listeners.empty())
        slots_.erase(it);
}

bool TextureRegistry::isRegistered(qint64 id) const {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    return it != slots_.end() && it->second.texture;
}

void TextureRegistry::textureFrameAvailable(qint64 id) {
    std::vector<std::shared_ptr<Listener>> listeners;
    {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(id);
        if (it == slots_.end() || !it->second.texture)
            return;
        // The copied pointers keep each callback alive if unlisten runs meanwhile, so a listener
        // may still be called once after its unlisten returned.
        for (auto& [token, l] : it->second.listeners)
            listeners.push_back(l);
    }
    for (auto& l : listeners)
        (*l)();
}

QImage TextureRegistry::copyPixelBuffer(qint64 id, bool* fresh) {
    std::shared_ptr<ExternalTexture> texture;
    {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(id);
        if (it != slots_.end())
            texture = it->second.texture;
    }
    // Set here because an id without a texture makes no call that would set it.
    if (fresh)
        *fresh = false;
    // Pulled outside the lock: the texture has its own.
    return texture ? texture->copyPixelBuffer(fresh) : QImage();
}

YuvPicture TextureRegistry::copyYuvPicture(qint64 id, bool* fresh) {
    std::shared_ptr<ExternalTexture> texture;
    {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(id);
        if (it != slots_.end())
            texture = it->second.texture;
    }
    if (fresh)
        *fresh = false;
    return texture ? texture->copyYuvPicture(fresh) : YuvPicture();
}

int TextureRegistry::listen(qint64 id, Listener listener) {
    std::lock_guard lock(mutex_);
    const int token = next_token_++;
    // Creates the slot when the id has none, so listening to an unregistered id is accepted and
    // stays silent.
    slots_[id].listeners[token] = std::make_shared<Listener>(std::move(listener));
    return token;
}

void TextureRegistry::unlisten(qint64 id, int token) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end())
        return;
    it->second.listeners.erase(token);
    if (it->second.listeners.empty() && !it->second.texture)
        slots_.erase(it);
}

}  // namespace kelvo
