/*
 * Sends the desktop's high-contrast reading to the channel's listener when it starts listening and
 * after each change signal, both through post(), which reads the value at that moment.
 */
#include "native/platform/appearance_channel.h"

#include <QVariantMap>

#include "native/platform/x11/appearance_portal.h"

namespace kelvo::platform {

AppearanceChannel::AppearanceChannel(BinaryMessenger* messenger,
                                     std::unique_ptr<Appearance> appearance, QObject* parent)
    : QObject(parent),
      appearance_(appearance ? std::move(appearance) : std::make_unique<x11::PortalAppearance>()),
      channel_(messenger, QString::fromLatin1(kChannel)),
      emitter_(std::make_shared<EventEmitter>()) {
    emitter_->onListened = [this]() { post(); };
    channel_.setStreamHandler(emitter_);
    connect(appearance_.get(), &Appearance::changed, this, &AppearanceChannel::post);
}

AppearanceChannel::~AppearanceChannel() {
    // The emitter is shared and may outlive this object, so the callback that captures this is
    // cleared before the handler is taken off.
    emitter_->onListened = nullptr;
    channel_.setStreamHandler(nullptr);
}

void AppearanceChannel::post() {
    if (emitter_->hasListener())
        emitter_->post(QVariantMap{{QStringLiteral("highContrast"), appearance_->highContrast()}});
}

}  // namespace kelvo::platform
