#include "native/media_bridge/media_bridge_plugin.h"

namespace kelvo::native {

MediaBridgePlugin::MediaBridgePlugin(BinaryMessenger* messenger, QObject* parent)
    : QObject(parent), channel_(messenger, QString::fromLatin1(kMediaBridgeMethodChannel)) {
    channel_.setMethodCallHandler(
        [](const MethodCall&, MethodResult result) { result.notImplemented(); });
}

MediaBridgePlugin::~MediaBridgePlugin() { channel_.setMethodCallHandler({}); }

}  // namespace kelvo::native
