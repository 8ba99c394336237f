#pragma once

#include <QObject>

#include "toolkit/method_channel.h"

namespace kelvo::native {

inline constexpr const char* kMediaBridgeMethodChannel = "VelmoWebRTC.Method";
inline constexpr const char* kMediaBridgePluginKey = "VelmoWebRTCPlugin";

// The native side of the media bridge. Until the WebRTC engine is attached it registers its
// method channel and answers every call as not implemented.
class MediaBridgePlugin : public QObject {
    Q_OBJECT
public:
    explicit MediaBridgePlugin(BinaryMessenger* messenger, QObject* parent = nullptr);
    ~MediaBridgePlugin() override;

private:
    MethodChannel channel_;
};

}  // namespace kelvo::native
