/*
 * Declares plain value structs for WebRTC sending parameters and a proxy for one sender, which is
 * addressed by its peer connection id and sender id. RTCRtpParameters gathers encodings, codecs
 * and header extensions and converts to and from QVariantMap. The accessors of the proxy give
 * const references, so a change means copying parameters(), editing the copy and passing it to
 * setParameters.
 */
#pragma once

#include <QList>
#include <QString>
#include <QVariant>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/media_bridge/media_stream_native.h"

namespace kelvo::app {

// An empty optional means "not given", which is different from zero. Only active and priority hold
// a value from the start, so a default-built encoding is switched on with low priority.
struct RTCRtpEncoding {
    bool active = true;
    std::optional<QString> rid;
    std::optional<qint64> maxBitrate;
    std::optional<qint64> maxFramerate;
    std::optional<qint64> minBitrate;
    std::optional<qint64> numTemporalLayers;
    // Divides both dimensions: 2.0 turns 1280x720 into 640x360.
    std::optional<double> scaleResolutionDownBy;
    std::optional<QString> scalabilityMode;
    std::optional<qint64> ssrc;
    // One of "very-low", "low", "medium", "high"; anything else reads as "low".
    QString priority = QStringLiteral("low");
    std::optional<QString> networkPriority;

    static RTCRtpEncoding fromMap(const QVariantMap& map);
    QVariantMap toMap() const;
};

struct RTCRTPCodec {
    std::optional<qint64> payloadType;
    std::optional<QString> name;
    std::optional<QString> kind;
    std::optional<qint64> clockRate;
    qint64 numChannels = 1;
    std::optional<QVariantMap> parameters;

    static RTCRTPCodec fromMap(const QVariantMap& map);
    QVariantMap toMap() const;
};

struct RTCHeaderExtensionParameters {
    std::optional<QString> uri;
    std::optional<qint64> id;
    std::optional<bool> encrypted;
};

struct RTCRtpParameters {
    std::optional<QString> transactionId;
    std::optional<QString> rtcpCname;
    bool rtcpReducedSize = false;
    QList<RTCHeaderExtensionParameters> headerExtensions;
    QList<RTCRtpEncoding> encodings;
    QList<RTCRTPCodec> codecs;
    // One of the four texts; anything else reads as "balanced".
    QString degradationPreference = QStringLiteral("balanced");

    static RTCRtpParameters fromMap(const QVariantMap& map);
    QVariantMap toMap() const;
};

// One sender of a peer connection. Native failures of its operations become
// "Unable to RTCRtpSenderNative::<operation>: <message>".
class RTCRtpSenderNative {
public:
    RTCRtpSenderNative(QString peerConnectionId, QString senderId, MediaStreamTrackPtr track,
                       RTCRtpParameters parameters);
    static std::shared_ptr<RTCRtpSenderNative> fromMap(const QVariantMap& map,
                                                       const QString& peerConnectionId);

    const QString& peerConnectionId() const { return peer_connection_id_; }
    const QString& senderId() const { return sender_id_; }
    const MediaStreamTrackPtr& track() const { return track_; }
    const RTCRtpParameters& parameters() const { return parameters_; }

    // The operations take their arguments by value because a coroutine keeps such parameters in
    // its own frame while suspended; a reference would dangle once the caller's object is gone.
    QCoro::Task<> replaceTrack(MediaStreamTrackPtr track);
    // Kept on the proxy even when the native side refuses them.
    QCoro::Task<bool> setParameters(RTCRtpParameters parameters);

private:
    QString peer_connection_id_;
    QString sender_id_;
    MediaStreamTrackPtr track_;
    RTCRtpParameters parameters_;
};

using RTCRtpSenderPtr = std::shared_ptr<RTCRtpSenderNative>;

}  // namespace kelvo::app
