#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "native/media_bridge/main_thread_relay.h"
#include "native/media_bridge/video_track.h"
#include "native/media_bridge/x_displays.h"
#include "toolkit/clock.h"
#include "toolkit/event_channel.h"
#include "toolkit/method_channel.h"

namespace kelvo::native {

class PeerConnection;
class TextureVideoRenderer;
class LocalRecorder;
class MediaAccess;
class MediaDevices;
class CryptorMethods;
class VideoPlatformViewFactory;

inline constexpr const char* kMediaBridgeMethodChannel = "VelmoWebRTC.Method";
inline constexpr const char* kMediaBridgeEventChannel = "VelmoWebRTC.Event";
inline constexpr const char* kMediaBridgePluginKey = "VelmoWebRTCPlugin";

// The native end of the media bridge: answers every call on "VelmoWebRTC.Method" exactly once,
// owns the peer connections by id and posts the global events. Everything runs on the main
// thread; engine threads reach it only through queued invocations.
class MediaBridgePlugin : public QObject {
    Q_OBJECT
public:
    explicit MediaBridgePlugin(BinaryMessenger* messenger, QObject* parent = nullptr,
                               Clock* clock = nullptr);
    ~MediaBridgePlugin() override;

    // Severity as the engine numbers it: 0 verbose, 1 info, 2 warning, 3 error, 4 none.
    static int str2LogSeverity(const QString& text);
    int logSeverity() const { return log_severity_; }
    bool engineCreated() const { return engine_created_; }
    int engineCreations() const { return engine_creations_; }
    QStringList networkIgnoreMask() const { return network_ignore_mask_; }

    PeerConnection* peerConnection(const QString& id) const;
    int peerConnectionCount() const { return static_cast<int>(peer_connections_.size()); }

    // Posts one global event; without a listener the event is dropped with a log line.
    void postGlobalEvent(const QVariantMap& event);
    // Local tracks and streams by id (main thread).
    TrackPtr localTrack(const QString& id) const;
    int localTrackCount() const { return static_cast<int>(local_tracks_.size()); }
    // The display captures come from; $DISPLAY unless a test points it elsewhere.
    void setDisplayName(const QByteArray& name) { display_name_ = name; }
    // How long "captureFrame" waits for a frame before it fails.
    void setCaptureFrameTimeoutMs(qint64 ms) { capture_frame_timeout_ms_ = ms; }

    // The platform's microphone/camera permission and device discovery (tests script them).
    void setMediaAccess(std::shared_ptr<MediaAccess> access);
    void setMediaDevices(std::shared_ptr<MediaDevices> devices);
    // The sound devices chosen by "selectAudioInput" / "selectAudioOutput" (empty: default).
    QString selectedAudioInput() const;
    QString selectedAudioOutput() const;

    // Lines the bridge logged itself (kept for inspection).
    const QStringList& bridgeLog() const { return bridge_log_; }

    // The platform-view factories by view type ("rtc_video_platform_view"); none for others.
    VideoPlatformViewFactory* platformViewFactory(const QString& viewType) const;
    // The frame cryptors, key providers and data-packet cryptors.
    CryptorMethods* cryptors() const { return cryptors_.get(); }

private:
    void handle(const MethodCall& call, MethodResult result);
    void initialize(const QVariantMap& options);
    void initLoggerCallback(int severity);
    void log(const QString& line);
    PeerConnection* lookup(const QVariantMap& args, const QString& method,
                           const MethodResult& result) const;
    // The media rows of the method table; false when `call` is not one of them.
    bool handleMedia(const MethodCall& call, const MethodResult& result);
    void getDisplayMedia(const QVariant& constraints, const MethodResult& result);
    void getDesktopSources(const QVariantMap& args, const MethodResult& result, bool update);
    void captureFrame(const QVariantMap& args, const MethodResult& result);
    void finishFrameGrab(quint64 grab, bool ok, const QString& why);
    TrackPtr findTrack(const QString& trackId, const QString& pcId) const;
    // The track a renderer shows for {"streamId", "ownerTag", "trackId"} (none when the stream
    // is unknown or has no video track).
    TrackPtr rendererTrackFor(const QVariantMap& args);
    bool handlePlatformViewCall(const MethodCall& call, const MethodResult& result);

    struct LocalStream {
        QString id;
        QStringList trackIds;
    };
    struct DesktopSource {
        QString id;
        QString name;
        QString type;  // "screen" or "window"
        QRect geometry;
    };
    // The source's current picture fitted to 320 x 180, as TIFF bytes (empty when none).
    static QByteArray thumbnailOf(const QByteArray& display, const DesktopSource& source);
    struct FrameGrab {
        MethodResult result;
        std::shared_ptr<VideoFrameSource> frames;
        int sinkId = 0;
        Timer timeout;
    };

    BinaryMessenger* messenger_;
    Clock& clock_;
    MethodChannel channel_;
    std::shared_ptr<EventEmitter> global_events_;
    std::optional<EventChannel> event_channel_;
    RelayPtr relay_;
    std::map<QString, std::unique_ptr<PeerConnection>> peer_connections_;
    QStringList registration_order_;

    bool engine_created_ = false;
    int engine_creations_ = 0;
    bool logger_installed_ = false;
    int log_severity_ = 4;
    bool enable_warp_ = false;
    bool zero_playout_delay_ = false;
    bool bypass_voice_processing_ = false;
    QStringList network_ignore_mask_;
    QStringList bridge_log_;

    std::map<qint64, std::unique_ptr<TextureVideoRenderer>> renderers_;
    void startRecordToFile(const MethodCall& call, const MethodResult& result);
    std::map<qint64, std::unique_ptr<LocalRecorder>> recorders_;
    std::vector<std::unique_ptr<LocalRecorder>> finishing_recorders_;
    void detachRenderersOf(const QString& trackId);
    std::map<QString, TrackPtr> local_tracks_;
    std::map<QString, LocalStream> local_streams_;
    QByteArray display_name_;
    qint64 capture_frame_timeout_ms_ = 5000;
    std::map<quint64, std::unique_ptr<FrameGrab>> grabs_;
    quint64 next_grab_ = 1;
    // The last desktop-source listing, shared with the desktop-sources queue.
    std::shared_ptr<std::mutex> sources_mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<DesktopSource>> sources_ =
        std::make_shared<std::vector<DesktopSource>>();
    // The local-media rows (microphone, camera, devices; local_media.h).
    struct LocalMedia;
    std::unique_ptr<LocalMedia> local_media_;
    std::map<QString, std::unique_ptr<VideoPlatformViewFactory>> view_factories_;
    std::unique_ptr<CryptorMethods> cryptors_;
    // The desktop-sources queue: one worker, so listings and lookups run in order and never on
    // the main thread. Declared last: it finishes its work before anything above goes.
    QThreadPool desktop_queue_;
};

}  // namespace kelvo::native
