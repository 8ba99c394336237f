/*
 * Converts RTP sender settings between the bridge's variant maps and typed structs, and changes a
 * sender's track or parameters through the bridge. When reading, absent optional values stay empty
 * and unknown preference texts fall back to a default, but a missing "active" or "ownsTrack" flag
 * throws. A sender built by fromMap keeps its track and parameters; replaceTrack and setParameters
 * then address it by connection id and sender id through senderCall, which rewrites native
 * failures as Refusal.
 */
#include "app/media_bridge/rtc_rtp_sender_native.h"

#include <QStringList>
#include <stdexcept>

#include "app/media_bridge/web_rtc.h"
#include "toolkit/errors.h"

namespace kelvo::app {

namespace {

const QStringList kPriorities{QString::fromLatin1("very-low"), QString::fromLatin1("low"),
                              QString::fromLatin1("medium"), QString::fromLatin1("high")};
const QStringList kDegradations{QString::fromLatin1("maintain-framerate-and-resolution"),
                                QString::fromLatin1("maintain-framerate"),
                                QString::fromLatin1("maintain-resolution"),
                                QString::fromLatin1("balanced")};

// Treats a missing key, an invalid variant and a null alike as absent, which lets the opt helpers
// read both maps that omit a key and maps that carry an explicit null. A present 0 or false still
// counts as a value.
bool has(const QVariantMap& m, const QString& key) {
    const auto it = m.find(key);
    return it != m.end() && it->isValid() && !it->isNull();
}

std::optional<QString> optText(const QVariantMap& m, const QString& key) {
    return has(m, key) ? std::optional<QString>(m.value(key).toString()) : std::nullopt;
}
// Other numeric types are converted, so a double 30.0 is read as 30 and not turned away.
std::optional<qint64> optInt(const QVariantMap& m, const QString& key) {
    return has(m, key) ? std::optional<qint64>(m.value(key).toLongLong()) : std::nullopt;
}
std::optional<double> optReal(const QVariantMap& m, const QString& key) {
    return has(m, key) ? std::optional<double>(m.value(key).toDouble()) : std::nullopt;
}

// For maps in which an unset value must leave no key behind, as in an encoding: an unset
// maxBitrate is absent from the result, while one set to 0 is inserted as 0.
template <typename T>
void put(QVariantMap& m, const QString& key, const std::optional<T>& value) {
    if (value)
        m.insert(key, QVariant::fromValue(*value));
}
// The counterpart to put for maps with a fixed set of keys, as in a codec: an unset value becomes
// an invalid QVariant under its key.
template <typename T>
QVariant orNull(const std::optional<T>& value) {
    return value ? QVariant::fromValue(*value) : QVariant();
}

// A free function with by-value parameters, so across the wait it relies on its own frame and on
// no sender object. Only PlatformError becomes a Refusal; other exceptions pass through.
QCoro::Task<QVariant> senderCall(QString operation, QString method, QVariantMap arguments) {
    QVariant answer;
    std::optional<QString> failure;
    try {
        answer = co_await WebRTC::invokeMethod(method, arguments);
    } catch (const PlatformError& e) {
        failure = unableText(QString::fromLatin1("RTCRtpSenderNative"), operation, e);
    }
    if (failure)
        throw Refusal(*failure);
    co_return answer;
}

}  // namespace

RTCRtpEncoding RTCRtpEncoding::fromMap(const QVariantMap& m) {
    RTCRtpEncoding e;
    // The one mandatory field of an encoding. Its failure travels up through
    // RTCRtpParameters::fromMap and the sender's fromMap, so a single bad encoding makes a whole
    // getSenders call throw.
    if (m.value(QString::fromLatin1("active")).typeId() != QMetaType::Bool)
        throw std::runtime_error("an encoding has no active flag");
    e.active = m.value(QString::fromLatin1("active")).toBool();
    e.rid = optText(m, QString::fromLatin1("rid"));
    e.maxBitrate = optInt(m, QString::fromLatin1("maxBitrate"));
    e.maxFramerate = optInt(m, QString::fromLatin1("maxFramerate"));
    e.minBitrate = optInt(m, QString::fromLatin1("minBitrate"));
    e.numTemporalLayers = optInt(m, QString::fromLatin1("numTemporalLayers"));
    e.scaleResolutionDownBy = optReal(m, QString::fromLatin1("scaleResolutionDownBy"));
    e.scalabilityMode = optText(m, QString::fromLatin1("scalabilityMode"));
    e.ssrc = optInt(m, QString::fromLatin1("ssrc"));
    const QString priority = m.value(QString::fromLatin1("priority")).toString();
    // A missing or unknown priority becomes "low", so toMap may later send a value the native side
    // did not give. networkPriority gets no such default or check.
    e.priority = kPriorities.contains(priority) ? priority : QString::fromLatin1("low");
    e.networkPriority = optText(m, QString::fromLatin1("networkPriority"));
    return e;
}

QVariantMap RTCRtpEncoding::toMap() const {
    QVariantMap m;
    m.insert(QString::fromLatin1("active"), active);
    put(m, QString::fromLatin1("rid"), rid);
    put(m, QString::fromLatin1("maxBitrate"), maxBitrate);
    put(m, QString::fromLatin1("maxFramerate"), maxFramerate);
    put(m, QString::fromLatin1("minBitrate"), minBitrate);
    put(m, QString::fromLatin1("numTemporalLayers"), numTemporalLayers);
    put(m, QString::fromLatin1("scaleResolutionDownBy"), scaleResolutionDownBy);
    put(m, QString::fromLatin1("scalabilityMode"), scalabilityMode);
    put(m, QString::fromLatin1("ssrc"), ssrc);
    m.insert(QString::fromLatin1("priority"), priority);
    put(m, QString::fromLatin1("networkPriority"), networkPriority);
    return m;
}

RTCRTPCodec RTCRTPCodec::fromMap(const QVariantMap& m) {
    RTCRTPCodec c;
    c.payloadType = optInt(m, QString::fromLatin1("payloadType"));
    c.name = optText(m, QString::fromLatin1("name"));
    c.kind = optText(m, QString::fromLatin1("kind"));
    c.clockRate = optInt(m, QString::fromLatin1("clockRate"));
    // A codec without a channel count is taken as mono, so toMap then sends 1 instead of null.
    c.numChannels = optInt(m, QString::fromLatin1("numChannels")).value_or(1);
    if (has(m, QString::fromLatin1("parameters")))
        c.parameters = m.value(QString::fromLatin1("parameters")).toMap();
    return c;
}

QVariantMap RTCRTPCodec::toMap() const {
    return {{QString::fromLatin1("payloadType"), orNull(payloadType)},
            {QString::fromLatin1("name"), orNull(name)},
            {QString::fromLatin1("kind"), orNull(kind)},
            {QString::fromLatin1("clockRate"), orNull(clockRate)},
            {QString::fromLatin1("numChannels"), numChannels},
            {QString::fromLatin1("parameters"), orNull(parameters)}};
}

RTCRtpParameters RTCRtpParameters::fromMap(const QVariantMap& m) {
    RTCRtpParameters p;
    p.transactionId = optText(m, QString::fromLatin1("transactionId"));
    const QVariantMap rtcp = m.value(QString::fromLatin1("rtcp")).toMap();
    p.rtcpCname = optText(rtcp, QString::fromLatin1("cname"));
    p.rtcpReducedSize = rtcp.value(QString::fromLatin1("reducedSize")).toBool();
    for (const QVariant& v : m.value(QString::fromLatin1("headerExtensions")).toList()) {
        const QVariantMap h = v.toMap();
        RTCHeaderExtensionParameters e;
        e.uri = optText(h, QString::fromLatin1("uri"));
        e.id = optInt(h, QString::fromLatin1("id"));
        // Assigned only when present, so that an absent flag isn't recorded as an explicit false.
        if (has(h, QString::fromLatin1("encrypted")))
            e.encrypted = h.value(QString::fromLatin1("encrypted")).toBool();
        p.headerExtensions.append(e);
    }
    for (const QVariant& v : m.value(QString::fromLatin1("encodings")).toList())
        p.encodings.append(RTCRtpEncoding::fromMap(v.toMap()));
    for (const QVariant& v : m.value(QString::fromLatin1("codecs")).toList())
        p.codecs.append(RTCRTPCodec::fromMap(v.toMap()));
    const QString d = m.value(QString::fromLatin1("degradationPreference")).toString();
    // After reading, the preference is one of the four listed texts, with "balanced" covering both
    // a missing and an unknown one.
    p.degradationPreference = kDegradations.contains(d) ? d : QString::fromLatin1("balanced");
    return p;
}

QVariantMap RTCRtpParameters::toMap() const {
    // Extensions, encodings and codecs are written in list order, so the entry read at position 0
    // goes back at position 0.
    QVariantList extensions;
    for (const auto& e : headerExtensions)
        extensions.append(QVariantMap{{QString::fromLatin1("uri"), orNull(e.uri)},
                                      {QString::fromLatin1("id"), orNull(e.id)},
                                      {QString::fromLatin1("encrypted"), orNull(e.encrypted)}});
    QVariantList encodingMaps;
    for (const auto& e : encodings)
        encodingMaps.append(e.toMap());
    QVariantList codecMaps;
    for (const auto& c : codecs)
        codecMaps.append(c.toMap());
    return {{QString::fromLatin1("transactionId"), orNull(transactionId)},
            {QString::fromLatin1("rtcp"),
             QVariantMap{{QString::fromLatin1("cname"), orNull(rtcpCname)},
                         {QString::fromLatin1("reducedSize"), rtcpReducedSize}}},
            {QString::fromLatin1("headerExtensions"), extensions},
            {QString::fromLatin1("encodings"), encodingMaps},
            {QString::fromLatin1("codecs"), codecMaps},
            {QString::fromLatin1("degradationPreference"), degradationPreference}};
}

RTCRtpSenderNative::RTCRtpSenderNative(QString peerConnectionId, QString senderId,
                                       MediaStreamTrackPtr track, RTCRtpParameters parameters)
    : peer_connection_id_(std::move(peerConnectionId)),
      sender_id_(std::move(senderId)),
      track_(std::move(track)),
      parameters_(std::move(parameters)) {}

RTCRtpSenderPtr RTCRtpSenderNative::fromMap(const QVariantMap& m, const QString& peerConnectionId) {
    // The flag must be present as a bool, but its value isn't kept.
    if (m.value(QString::fromLatin1("ownsTrack")).typeId() != QMetaType::Bool)
        throw std::runtime_error("the sender map has no ownsTrack flag");
    const QVariantMap trackMap = m.value(QString::fromLatin1("track")).toMap();
    MediaStreamTrackPtr track;
    // An absent or empty "track" map means a sender without a track, and the pointer stays null.
    if (!trackMap.isEmpty())
        track = MediaStreamTrackNative::fromMap(trackMap, peerConnectionId);
    // A missing "rtpParameters" is read as an empty map and doesn't fail: it gives no encodings,
    // no codecs and the "balanced" preference.
    return std::make_shared<RTCRtpSenderNative>(
        peerConnectionId, m.value(QString::fromLatin1("senderId")).toString(), std::move(track),
        RTCRtpParameters::fromMap(m.value(QString::fromLatin1("rtpParameters")).toMap()));
}

QCoro::Task<> RTCRtpSenderNative::replaceTrack(MediaStreamTrackPtr track) {
    // A null track is accepted and goes out as an empty trackId.
    const QVariantMap arguments{{QString::fromLatin1("peerConnectionId"), peer_connection_id_},
                                {QString::fromLatin1("rtpSenderId"), sender_id_},
                                {QString::fromLatin1("trackId"), track ? track->id() : QString()}};
    const QString operation = QString::fromLatin1("replaceTrack");
    const QString method = QString::fromLatin1("rtpSenderReplaceTrack");
    // A native failure throws here, so track_ changes only once the native call has succeeded and
    // otherwise keeps the old track.
    co_await senderCall(operation, method, arguments);
    track_ = std::move(track);
}

QCoro::Task<bool> RTCRtpSenderNative::setParameters(RTCRtpParameters parameters) {
    parameters_ = std::move(parameters);
    const QVariantMap arguments{{QString::fromLatin1("peerConnectionId"), peer_connection_id_},
                                {QString::fromLatin1("rtpSenderId"), sender_id_},
                                {QString::fromLatin1("parameters"), parameters_.toMap()}};
    const QString operation = QString::fromLatin1("setParameters");
    const QString method = QString::fromLatin1("rtpSenderSetParameters");
    const QVariant answer = co_await senderCall(operation, method, arguments);
    // Separate from a thrown failure: a false or missing "result" means the call returned without
    // confirming the change, so callers need to look at both.
    co_return answer.toMap().value(QString::fromLatin1("result")).toBool();
}

}  // namespace kelvo::app
