#pragma once

#include <QThreadPool>
#include <memory>

#include "native/media_bridge/capture/camera_capture.h"
#include "native/media_bridge/capture/media_devices.h"
#include "native/media_bridge/media_bridge_plugin.h"
#include "native/media_bridge/tracks/local_tracks.h"

namespace kelvo::native {

// The local-media rows of the method table: "getUserMedia" (microphone and camera behind the
// access request), "createLocalMediaStream", the device list and the audio device choice, and
// the camera controls. Lives on the main thread inside the plug-in; only the device listing runs
// on its own queue.
struct MediaBridgePlugin::LocalMedia {
    explicit LocalMedia(MediaBridgePlugin& owner);
    ~LocalMedia();

    // False when `call` is not one of its rows.
    bool handle(const MethodCall& call, const MethodResult& result);

    struct MadeTrack {
        TrackPtr track;
        QVariantMap settings;
    };
    // One "getUserMedia" request across its passes.
    struct Request {
        Request(QVariantMap c, MethodResult r) : constraints(std::move(c)), result(std::move(r)) {}
        QVariantMap constraints;
        MethodResult result;
        QString streamId;
        std::vector<MadeTrack> audio;
        std::vector<MadeTrack> video;
    };
    using RequestPtr = std::shared_ptr<Request>;

    void getUserMedia(const QVariantMap& constraints, const MethodResult& result);
    void pass(const RequestPtr& request);
    void requestAccess(MediaAccess::Kind kind, const RequestPtr& request);
    void getUserAudio(const RequestPtr& request);
    void getUserVideo(const RequestPtr& request);
    void succeed(const RequestPtr& request);
    void fail(const RequestPtr& request, const QString& name, const QString& message);

    void getSources(const MethodResult& result);
    void selectAudioDevice(bool input, const QString& deviceId, const MethodResult& result);
    void cameraControl(const QString& method, const QVariantMap& args, const MethodResult& result);
    void switchCamera(const MethodResult& result);

    MediaBridgePlugin& plugin;
    std::shared_ptr<MediaAccess> access = std::make_shared<LinuxMediaAccess>();
    std::shared_ptr<MediaDevices> devices = std::make_shared<GstMediaDevices>();
    // The one camera capturer; a new camera request stops and replaces it.
    std::shared_ptr<CameraCapture> videoCapturer;
    bool usingFrontCamera = false;
    qint64 lastTargetWidth = 0;
    qint64 lastTargetHeight = 0;
    qint64 lastTargetFps = 0;
    // The sound devices chosen by "selectAudioInput" / "selectAudioOutput" (empty: the default).
    QString audioInputId;
    QString audioOutputId;
    // Device listings run here, off the main thread. Last: it finishes before the rest goes.
    QThreadPool devicesQueue;
};

}  // namespace kelvo::native
