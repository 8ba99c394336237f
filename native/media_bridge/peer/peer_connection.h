#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "native/media_bridge/main_thread_relay.h"
#include "native/media_bridge/peer/data_channel.h"
#include "native/media_bridge/peer/rtc_configuration.h"
#include "native/media_bridge/peer/rtp_parameters.h"
#include "native/media_bridge/tracks/video_track.h"
#include "toolkit/clock.h"
#include "toolkit/event_channel.h"

typedef struct _GstElement GstElement;
typedef struct _GstPromise GstPromise;
typedef struct _GstStructure GstStructure;
typedef struct _GstPad GstPad;
typedef struct _GstWebRTCRTPTransceiver GstWebRTCRTPTransceiver;

namespace kelvo::native {

inline constexpr const char* kPeerConnectionEventPrefix = "VelmoWebRTC/peerConnectionEvent";
// The "reason" of a "peerConnectionState" "failed" whose DTLS certificate did not match the
// fingerprint of the description that named it (found here, or told by the peer's bridge).
inline constexpr const char* kDtlsFingerprintMismatch = "dtlsFingerprintMismatch";

struct DtlsGuard;

struct SessionDescription {
    QString type;
    QString sdp;
    QVariantMap toMap() const {
        return {{QStringLiteral("sdp"), sdp}, {QStringLiteral("type"), type}};
    }
};

// The outcome of one asynchronous engine operation, delivered on the main thread exactly once.
struct EngineResult {
    bool ok = false;
    QVariant value;  // a description map or a stats list
    QString error;   // the engine's text when not ok
};
using EngineCallback = std::function<void(const EngineResult&)>;

// Rewrites the RTP packets of one sender before they enter the engine, or of one receiver after
// the engine hands them out and before they are depayloaded (the frame cryptors). Runs on the
// pad's streaming thread; false drops the packet.
class RtpPacketTransform {
public:
    virtual ~RtpPacketTransform() = default;
    virtual bool transform(QByteArray& packet) = 0;
};

// The transform of one sender or receiver, read by a pad probe for every packet.
struct RtpTransformSlot {
    std::mutex mutex;
    std::shared_ptr<RtpPacketTransform> transform;
};

// How the bridge watches a link that webrtcbin 1.22 would keep calling connected after it died:
// both ends send a small keep-alive every second on a negotiated, unordered, unreliable channel
// of their own, and the watch counts every message that arrives on any channel.
struct LivenessBounds {
    qint64 keepaliveIntervalMs = 1000;
    qint64 checkIntervalMs = 250;
    qint64 disconnectedAfterMs = 3000;
    qint64 failedAfterMs = 8000;
};

// One peer connection of the bridge: a pipeline holding one webrtcbin (max-bundle, unified
// plan), its data channels, its event channel and its liveness watch. Lives on the main thread;
// every engine callback is copied and posted here through the relay. An ICE restart builds a new
// webrtcbin inside the same object, so App keeps its id.
class PeerConnection : public QObject {
    Q_OBJECT
public:
    PeerConnection(QString id, EngineConfiguration configuration, BinaryMessenger* messenger,
                   Clock& clock, QObject* parent = nullptr);
    ~PeerConnection() override;

    const QString& id() const { return id_; }
    bool isClosed() const { return closed_; }
    // False when the engine could not be built (the elements are missing).
    bool isValid() const { return webrtc_ != nullptr || closed_; }

    void createOffer(const QVariant& constraints, EngineCallback done);
    void createAnswer(const QVariant& constraints, EngineCallback done);
    void setLocalDescription(const QString& type, const QString& sdp, EngineCallback done);
    void setRemoteDescription(const QString& type, const QString& sdp, EngineCallback done);
    // webrtcbin 1.22 takes candidates without a completion; a malformed line fails here.
    bool addCandidate(const QString& candidate, int mlineIndex, QString* error);
    void getStats(EngineCallback done);
    void setConfiguration(EngineConfiguration configuration);
    // The next offer restarts ICE.
    void restartIce() { restart_requested_ = true; }
    void close();
    // Detaches every event channel (the connection is being forgotten).
    void detachEventChannels();

    std::optional<SessionDescription> localDescription() const;
    std::optional<SessionDescription> remoteDescription() const;
    QString signalingState() const;
    QString iceGatheringState() const;
    QString iceConnectionState() const;
    QString connectionState() const;

    BridgeDataChannel* createDataChannel(const QString& label, const DataChannelOptions& options,
                                         QString* error);
    BridgeDataChannel* dataChannel(const QString& velmoId) const;
    void closeDataChannel(const QString& velmoId);
    void detachDataChannelEvents();

    // Media: a local video track sent to the peer (H.264 from x264 by default, VP8 when codec
    // preferences ask for it; encoder settings per sender) and the remote tracks that arrived
    // (decoded to BGRx frames).
    struct Sender;
    struct Receiver;
    // Names the sound server's sink a remote audio track is played on when it arrives (empty:
    // the server's default).
    void setAudioOutput(std::function<QString()> output) { audio_output_ = std::move(output); }
    struct SenderTap;
    // Answers the new sender's id, or empty when the track cannot be sent.
    QString addTrack(const TrackPtr& track, const QStringList& streamIds, QString* error);
    bool removeTrack(const QString& senderId);
    // Applies App's parameters to the sender: bit rate, scale, frame-rate cap and "active" reach
    // the encoder branch; the rest is kept and reported. False, with the reason, for a value the
    // engine cannot honour (nothing is changed then).
    bool setSenderParameters(const QString& senderId, const QVariantMap& parameters,
                             QString* error);
    // Puts another track (or none) on the sender's branch; false with the reason when the track's
    // kind differs from the sender's.
    bool replaceSenderTrack(const QString& senderId, const TrackPtr& track, QString* error);
    bool setSenderStreams(const QString& senderId, const QStringList& streamIds);
    // Transceivers by mid (the empty text while a transceiver has none), as the engine lists them.
    bool hasTransceiver(const QString& mid) const;
    bool setTransceiverDirection(const QString& mid, const QString& direction);
    // The negotiated direction, none before negotiation.
    std::optional<QString> transceiverCurrentDirection(const QString& mid) const;
    QString transceiverDirection(const QString& mid) const;
    bool stopTransceiver(const QString& mid);
    // A transceiver of a media kind without a track ("audio" or "video"); answers its map, or an
    // empty map when the engine made none.
    QVariantMap addTransceiver(const QString& kind, const QString& direction);
    // The stream ids of the senders (for streams added whole).
    QStringList senderIdsOfStream(const QString& streamId) const;
    enum class CodecPreferenceResult { Applied, NoTransceiver, Refused };
    // The transceiver whose mid (empty while it has none) is transceiverId takes the codecs, in
    // order, that match the engine's sender capabilities; a sender encodes with the first one.
    CodecPreferenceResult setCodecPreferences(const QString& transceiverId,
                                              const QVariantList& codecs, QString* error);
    // The engine's codec capabilities of a kind ("video", else audio), as capability maps.
    static QVariantList codecCapabilities(const QString& kind);
    QVariantList senderMaps() const;
    QVariantList receiverMaps() const;
    QVariantList transceiverMaps() const;
    bool hasSender(const QString& senderId) const;
    TrackPtr remoteTrack(const QString& trackId) const;
    // Whether a sender sends that track or a receiver receives it (what "getStats" may name).
    bool carriesTrack(const QString& trackId) const;
    std::vector<TrackPtr> remoteTracks() const;
    // The live tracks of the remote stream with that id (the peer's tracks arrive in one stream
    // named after this connection).
    std::vector<TrackPtr> remoteTracksOfStream(const QString& streamId) const;
    // The RTP transform of a sender or a receiver (empty clears it); false when the id names
    // none. A sender keeps its transform across a rebuilt transport.
    bool hasReceiver(const QString& receiverId) const;
    bool setSenderRtpTransform(const QString& senderId, std::shared_ptr<RtpPacketTransform> t);
    bool setReceiverRtpTransform(const QString& receiverId, std::shared_ptr<RtpPacketTransform> t);
    // Clears `t` from every slot that still holds it.
    void clearRtpTransform(const RtpPacketTransform* t);
    // Runs each RTP packet that passes `pad` through the slot's transform.
    static void attachRtpTransformProbe(GstPad* pad, const std::shared_ptr<RtpTransformSlot>& slot);

    // Where the connection writes what App should be able to read back (the bridge's log).
    void setLogger(std::function<void(const QString&)> logger) { logger_ = std::move(logger); }

    const LivenessBounds& livenessBounds() const { return bounds_; }
    void setLivenessBounds(const LivenessBounds& b) { bounds_ = b; }
    int rebuildCount() const { return rebuild_count_; }
    // True once the peer's DTLS certificate was found not to match the remote description (or
    // the peer's bridge said so of ours): the connection is failed for good.
    bool dtlsVerificationFailed() const { return dtls_failed_; }

    // What the engine's callbacks carry (attached to the engine objects they watch).
    struct Tap;
    struct ChannelTap;
    struct PromiseTap;
    // Runs the completion of one engine operation (main thread; unknown ops are ignored).
    void completePending(quint64 op, const EngineResult& result);
    // The peer's certificate did not match (found by this engine's check, or told by the peer's
    // bridge): fails the connection for good (main thread; another generation's is ignored).
    void onDtlsMismatch(quint64 generation, const QString& detail, bool tellPeer);

private:
    void buildEngine(bool buildSenders = true);
    void teardownEngine();
    void rebuildEngine(bool rebindOwnChannels);
    void failPending(const QString& why);
    quint64 addPending(EngineCallback cb);
    void startDescriptionOp(bool local, const QString& type, const QString& sdp,
                            EngineCallback done);
    void startOfferOrAnswer(bool offer, EngineCallback done);
    void attachEngineChannel(BridgeDataChannel* record, GstWebRTCDataChannel* channel);
    static void connectChannelSignals(GstWebRTCDataChannel* channel, ChannelTap* tap);
    bool hasRemoteDescription() const;
    void buildSenderBranch(Sender& sender);
    void unlinkSenderBranch(Sender& sender, bool releaseEnginePad);
    static QString videoSenderDescription(const Sender& sender);
    // The engine's pad for a new sender: while answering, on the offered section of its kind.
    GstPad* requestEnginePad(Sender& sender);
    // Lets the RTP of senders held back after an answer go out (see requestEnginePad).
    void releaseHeldSenders();
    // While an offer is being answered: the line of its first new section of that kind that
    // takes media from us, if any.
    std::optional<unsigned int> sectionForSender(const QString& kind) const;
    // True while an offer is being answered that has no section a new sender of that kind could
    // go on.
    bool senderWaitsForSection(const QString& kind) const;
    // An offer or answer made once every sending branch's caps reached the engine.
    void startWhenSendersReady(bool offer, EngineCallback done, int attemptsLeft);
    // Branches for the senders that have none (held back while a rebuilt answering transport
    // waits for the offer that names its sections).
    void buildMissingSenderBranches();
    void flushQueuedTracks();
    // A remote description whose section no longer sends to us ends that section's track.
    void endReceiversNotSentBy(const QString& remoteSdp);
    void dropSenderBranches();
    void releaseSenders();
    void onEngineTrack(quint64 generation, const QString& mid, const QString& kind,
                       const QString& trackId, std::shared_ptr<VideoFrameSource> frames,
                       std::shared_ptr<std::atomic<quint64>> decoded,
                       std::shared_ptr<std::atomic<quint64>> level);
    void addMediaStats(QVariantList& reports);
    void adoptReceiverRtpSlot(quint64 generation, const QString& trackId,
                              std::shared_ptr<RtpTransformSlot> slot);
    QVariantMap senderMap(const Sender& s) const;
    void attachSenderSink(Sender& s);
    void applyEncoding(Sender& s);
    GstWebRTCRTPTransceiver* transceiverFor(const QString& mid) const;  // new reference or none
    QVariantMap transceiverMap(GstWebRTCRTPTransceiver* t) const;
    static void onEnginePadAdded(GstElement* webrtc, GstPad* pad, void* data);

    void post(const QVariantMap& event) { events_->post(event); }
    void onEngineState(quint64 generation, const QString& property, int value);
    void onEngineCandidate(quint64 generation, int mline, const QString& candidate);
    void onEngineNegotiationNeeded(quint64 generation);
    void onEngineDataChannel(quint64 generation, GstWebRTCDataChannel* channel,
                             const QString& velmoId);
    void onChannelState(quint64 generation, const QString& velmoId, int state);
    void onChannelMessage(quint64 generation, const QString& velmoId, bool binary,
                          const QVariant& data);
    void onChannelBufferedLow(quint64 generation, const QString& velmoId);
    void onKeepalive(quint64 generation, const QString& text);
    void onKeepaliveOpen(quint64 generation);
    void reportConnectionState(const QString& state);
    // The DTLS check: every transport of the engine is watched; once one is connected its peer
    // certificate is compared with the remote description's fingerprints.
    void watchDtlsTransports();
    // False while what the transport carries must not reach App (the check failed); runs the
    // check at once when a transport connected before it was watched.
    bool dtlsAllows();
    void sendDtlsNotice();
    // True when a liveness-channel text belongs to the two bridges' refusal exchange.
    bool onDtlsNotice(quint64 generation, const QString& text);
    void finishDtlsFailure();
    void reportDtlsFailure();
    void livenessTick();
    void sendKeepalive();
    QString midForMLine(int mline) const;
    void log(const QString& line) {
        if (logger_)
            logger_(line);
    }
    std::function<void(const QString&)> logger_;

    QString id_;
    EngineConfiguration configuration_;
    BinaryMessenger* messenger_;
    Clock& clock_;
    RelayPtr relay_;
    std::shared_ptr<EventEmitter> events_;
    std::optional<EventChannel> channel_;
    std::function<QString()> audio_output_;

    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    GstWebRTCDataChannel* keepalive_ = nullptr;
    quint64 generation_ = 0;
    std::shared_ptr<std::atomic<quint64>> inbound_;

    std::vector<std::unique_ptr<BridgeDataChannel>> channels_;
    std::map<quint64, EngineCallback> pending_;
    quint64 next_op_ = 1;

    bool closed_ = false;
    bool restart_requested_ = false;
    int rebuild_count_ = 0;
    QString reported_connection_ = QStringLiteral("new");
    QString remote_ufrag_;

    LivenessBounds bounds_;
    bool liveness_armed_ = false;
    quint64 last_inbound_count_ = 0;
    qint64 last_inbound_ms_ = 0;
    Timer liveness_timer_;
    Timer keepalive_timer_;
    quint64 ping_seq_ = 0;
    std::map<quint64, qint64> pings_;
    std::optional<double> last_rtt_s_;

    std::vector<std::unique_ptr<Sender>> senders_;
    std::vector<std::unique_ptr<Receiver>> receivers_;
    // Transceivers App stopped: the engine cannot stop one, so it goes inactive and is
    // reported "stopped" from then on.
    QStringList stopped_mids_;
    struct RateSample {
        quint64 frames = 0;
        qint64 atMs = 0;
    };
    std::map<QString, RateSample> rate_samples_;
    // "onTrack" events made while App was not listening, delivered when it listens.
    std::vector<QVariantMap> queued_tracks_;
    std::map<quint64, Timer> offer_waits_;  // offers and answers waiting for senders' caps
    Timer hold_timer_;                      // the latest release of held senders

    std::shared_ptr<DtlsGuard> dtls_;  // this engine's check, shared with its threads
    bool dtls_failed_ = false;
    bool dtls_reported_ = false;
    bool dtls_waiting_answer_ = false;
    QByteArray dtls_notice_;
    Timer dtls_notice_timer_;
    int dtls_notices_sent_ = 0;
    qint64 dtls_failed_at_ms_ = 0;

public:
    std::optional<double> lastRoundTripSeconds() const { return last_rtt_s_; }
};

// What a sender's capture sink pushes into: the appsrc of the sender's current branch (none
// while the transport is being rebuilt). Shared with the track's streaming thread.
struct PeerConnection::SenderTap {
    std::mutex mutex;
    GstElement* appsrc = nullptr;
    // Whether `appsrc`'s running time has been lined up with the pictures of the current track
    // (see alignSenderClock); redone for a new branch and for another track.
    bool aligned = false;
    std::atomic<bool> active{true};
    // The encoding's "active": an inactive sender pushes nothing to its encoder.
    std::atomic<bool> encodingActive{true};
    // The branch's RTP is dropped before the engine (its caps still pass) until the peer's engine
    // is known to take it.
    std::atomic<bool> held{false};
};

struct PeerConnection::Sender {
    QString id;
    QString kind;    // "audio" or "video", fixed by the first track
    TrackPtr track;  // none after a replaceTrack with no track
    QStringList streamIds;
    int sinkId = 0;
    std::shared_ptr<SenderTap> tap = std::make_shared<SenderTap>();
    GstElement* bin = nullptr;
    GstElement* encoder = nullptr;
    GstElement* scaleCaps = nullptr;
    GstElement* rate = nullptr;              // videorate: the frame-rate cap before the encoder
    GstPad* enginePad = nullptr;             // webrtcbin's request pad the branch feeds
    QString codec = QStringLiteral("H264");  // "H264" or "VP8"
    // Until the branch's caps reached webrtcbin after a codec change, an offer would still name
    // the old codec; set on the branch's streaming thread.
    std::shared_ptr<std::atomic<bool>> codecPending = std::make_shared<std::atomic<bool>>(false);
    QString mid;
    int bitrateKbps = 4000;
    double scaleDown = 1.0;
    std::optional<int> maxFramerate;
    // What App set (and the sender reports back); the values above are what reached the branch.
    rtp::Parameters rtp;
    std::shared_ptr<std::atomic<quint64>> framesSent = std::make_shared<std::atomic<quint64>>(0);
    std::shared_ptr<RtpTransformSlot> rtpTransform = std::make_shared<RtpTransformSlot>();
};

struct PeerConnection::Receiver {
    QString id;
    QString mid;
    TrackPtr track;
    std::shared_ptr<std::atomic<quint64>> framesDecoded;
    std::shared_ptr<std::atomic<quint64>> audioLevel;
    std::shared_ptr<RtpTransformSlot> rtpTransform = std::make_shared<RtpTransformSlot>();
};

struct PeerConnection::Tap {
    RelayPtr relay;
    PeerConnection* owner;
    quint64 generation;
};

// The text forms of the engine's states.
QString signalingStateText(int engineState);
QString iceConnectionStateText(int engineState);
QString iceGatheringStateText(int engineState);
QString peerConnectionStateText(int engineState);

// The ice-ufrag of an SDP text (the session's, else the first media section's).
QString iceUfragOf(const QString& sdp);

}  // namespace kelvo::native
