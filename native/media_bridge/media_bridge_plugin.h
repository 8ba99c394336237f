#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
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
class MediaBridgePlugin;
class TextureVideoRenderer;
class LocalRecorder;
class MediaAccess;
class MediaDevices;
class CryptorMethods;
class VideoPlatformViewFactory;
class DeviceWatch;
class DesktopSources;

inline constexpr const char* kMediaBridgeMethodChannel = "VelmoWebRTC.Method";
inline constexpr const char* kMediaBridgeEventChannel = "VelmoWebRTC.Event";
inline constexpr const char* kMediaBridgePluginKey = "VelmoWebRTCPlugin";

// The names a handler body reads, from the call it was given.
#define KELVO_CALL_LOCALS(in)                             \
    [[maybe_unused]] const MethodCall& call = (in).call;  \
    [[maybe_unused]] const QString& m = (in).method;      \
    [[maybe_unused]] const QVariantMap& args = (in).args; \
    [[maybe_unused]] const QString& pcId = (in).pcId

// One call as its handler sees it.
struct BridgeCall {
    const MethodCall& call;
    QString method;
    QVariantMap args;
    QString pcId;  // "peerConnectionId", empty when absent
};

// A row of the method table: the name, whether App sends it, what the row does on this engine
// ("built", or why it answers less than the name promises) and the handler.
struct MethodRow {
    const char* name;
    bool app;
    const char* status;
    void (MediaBridgePlugin::*handler)(const BridgeCall&, const MethodResult&);
};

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

    // Every name the channel answers, in the order the dispatcher tests them.
    static const std::vector<MethodRow>& methodTable();
    // The table as the README's Markdown rows (kept in step by a test).
    static QString methodTableMarkdown();

private:
    using Call = BridgeCall;
    void handle(const MethodCall& call, MethodResult result);
    // Handlers of the method table (method_table.cpp lists which name goes where).
    void initializeCall(const Call&, const MethodResult&);
    void createPeerConnection(const Call&, const MethodResult&);
    void requestCapturePermission(const Call&, const MethodResult&);
    void createOfferOrAnswer(const Call&, const MethodResult&);
    void addOrRemoveStream(const Call&, const MethodResult&);
    void setDescription(const Call&, const MethodResult&);
    void sendDtmf(const Call&, const MethodResult&);
    void addCandidate(const Call&, const MethodResult&);
    void getStats(const Call&, const MethodResult&);
    void createDataChannel(const Call&, const MethodResult&);
    void dataChannelSend(const Call&, const MethodResult&);
    void dataChannelGetBufferedAmount(const Call&, const MethodResult&);
    void dataChannelClose(const Call&, const MethodResult&);
    void setVolume(const Call&, const MethodResult&);
    void restartIce(const Call&, const MethodResult&);
    void peerConnectionClose(const Call&, const MethodResult&);
    void peerConnectionDispose(const Call&, const MethodResult&);
    void getDescription(const Call&, const MethodResult&);
    void setConfiguration(const Call&, const MethodResult&);
    void senderTrackOrStreams(const Call&, const MethodResult&);
    void addTransceiver(const Call&, const MethodResult&);
    void transceiverCall(const Call&, const MethodResult&);
    void rtpCapabilities(const Call&, const MethodResult&);
    void connectionStateCall(const Call&, const MethodResult&);
    void setLogSeverity(const Call&, const MethodResult&);
    void deviceModuleNoop(const Call&, const MethodResult&);
    void deviceModuleFlag(const Call&, const MethodResult&);
    void getMicrophoneMuteMode(const Call&, const MethodResult&);
    void setMicrophoneMuteMode(const Call&, const MethodResult&);
    void setMicrophoneMuted(const Call&, const MethodResult&);
    void setMicrophoneMute(const Call&, const MethodResult&);
    void startRecording(const Call&, const MethodResult&);
    void stopRecordToFile(const Call&, const MethodResult&);
    void createVideoRenderer(const Call&, const MethodResult&);
    void videoRendererDispose(const Call&, const MethodResult&);
    void videoRendererSetSrcObject(const Call&, const MethodResult&);
    void displayMedia(const Call&, const MethodResult&);
    void desktopSources(const Call&, const MethodResult&);
    void getDesktopSourceThumbnail(const Call&, const MethodResult&);
    void mediaStreamGetTracks(const Call&, const MethodResult&);
    void mediaStreamAddOrRemoveTrack(const Call&, const MethodResult&);
    void streamDispose(const Call&, const MethodResult&);
    void trackDispose(const Call&, const MethodResult&);
    void mediaStreamTrackSetEnable(const Call&, const MethodResult&);
    void frameCapture(const Call&, const MethodResult&);
    void addTrack(const Call&, const MethodResult&);
    void removeTrackOrSetParameters(const Call&, const MethodResult&);
    void setCodecPreferences(const Call&, const MethodResult&);
    void senderLists(const Call&, const MethodResult&);
    void localMediaCall(const Call&, const MethodResult&);
    void platformViewCall(const Call&, const MethodResult&);
    void frameCryptorCall(const Call&, const MethodResult&);
    void dataPacketCryptorCall(const Call&, const MethodResult&);
    using StreamTracks = std::vector<TrackPtr>;
    // A stream by id: a remote one of the named connection (any connection for an empty tag),
    // else a local stream of that id; none when neither has it.
    std::optional<StreamTracks> streamForId(const QString& streamId, const QString& ownerTag) const;
    void initialize(const QVariantMap& options);
    void initLoggerCallback(int severity);
    void log(const QString& line);
    PeerConnection* lookup(const QVariantMap& args, const QString& method,
                           const MethodResult& result) const;
    void getDisplayMedia(const QVariant& constraints, const MethodResult& result);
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
    // The local-media rows (microphone, camera, devices; local_media.h).
    struct LocalMedia;
    std::unique_ptr<LocalMedia> local_media_;
    std::map<QString, std::unique_ptr<VideoPlatformViewFactory>> view_factories_;
    std::unique_ptr<CryptorMethods> cryptors_;
    // Watches the devices once App listens to the global events ("onDeviceChange").
    std::unique_ptr<DeviceWatch> device_watch_;
    // Listing, lookup and thumbnails of screens and windows, on their own queue. Declared last:
    // its queue finishes before anything above goes.
    std::unique_ptr<DesktopSources> desktop_sources_;
};

}  // namespace kelvo::native
