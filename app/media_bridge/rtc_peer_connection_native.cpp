/*
 * Drives one native peer connection and holds the factory that creates it. Operations on offers,
 * descriptions, candidates and tracks put their arguments in a map and pass through call, which
 * adds the connection id, awaits the bridge and rewrites native failures; the caller then builds a
 * typed result where one is due. In the other direction, handleEvent turns native events into the
 * public callbacks, creating channel and track objects on the way. The connection's coroutines
 * take a lifetime token before waiting, so they can tell whether the object was destroyed
 * meanwhile.
 */
#include "app/media_bridge/rtc_peer_connection_native.h"

#include <stdexcept>

#include "app/media_bridge/web_rtc.h"

namespace kelvo::app {

namespace {

const QString kClass = QStringLiteral("RTCPeerConnection");

// An answer of the wrong shape is the application's own failure, not a mapped native one.
[[noreturn]] void wrongShape(const char* what) {
    throw std::runtime_error(what);
}

// Thrown when the object was destroyed while an operation waited, where the caller is owed a value
// and a plain return won't do.
Refusal gone() {
    return Refusal(QStringLiteral("The peer connection is gone."));
}

RTCSessionDescription toDescription(const QVariant& value) {
    const QVariantMap m = value.toMap();
    // Checks the stored type instead of converting, because toString would turn a missing value
    // into an empty text and let a broken description through.
    if (m.value(QStringLiteral("sdp")).typeId() != QMetaType::QString ||
        m.value(QStringLiteral("type")).typeId() != QMetaType::QString)
        wrongShape("the session description has no sdp or type text");
    return {m.value(QStringLiteral("sdp")).toString(), m.value(QStringLiteral("type")).toString()};
}

}  // namespace

QVariantMap RTCIceCandidate::toMap() const {
    // Absent optionals are sent as explicit nulls, so all three keys are present. Index 0 is a
    // real value: the optional is tested for presence, not for its number, and 0 goes out as a
    // 64-bit 0.
    return {{QStringLiteral("candidate"), candidate},
            {QStringLiteral("sdpMid"), sdpMid ? QVariant(*sdpMid) : QVariant()},
            {QStringLiteral("sdpMLineIndex"),
             sdpMLineIndex ? QVariant::fromValue<qint64>(*sdpMLineIndex) : QVariant()}};
}

RTCPeerConnectionState peerConnectionStateFromText(const QString& t) {
    if (t == QLatin1String("new"))
        return RTCPeerConnectionState::New;
    if (t == QLatin1String("connecting"))
        return RTCPeerConnectionState::Connecting;
    if (t == QLatin1String("connected"))
        return RTCPeerConnectionState::Connected;
    if (t == QLatin1String("disconnected"))
        return RTCPeerConnectionState::Disconnected;
    if (t == QLatin1String("failed"))
        return RTCPeerConnectionState::Failed;
    return RTCPeerConnectionState::Closed;
}

QVariantMap RTCDataChannelInit::toMap() const {
    QVariantMap m;
    m.insert(QStringLiteral("ordered"), ordered);
    if (maxPacketLifeTime > 0)
        m.insert(QStringLiteral("maxPacketLifeTime"), maxPacketLifeTime);
    if (maxRetransmits > 0)
        m.insert(QStringLiteral("maxRetransmits"), maxRetransmits);
    m.insert(QStringLiteral("protocol"), protocol);
    m.insert(QStringLiteral("negotiated"), negotiated);
    m.insert(QStringLiteral("id"), id);
    return m;
}

RTCPeerConnectionNative::RTCPeerConnectionNative(QString peerConnectionId, QObject* parent)
    : QObject(parent), peer_connection_id_(std::move(peerConnectionId)) {
    EventChannel::Listener listener;
    listener.onEvent = [this](const QVariant& e) { handleEvent(e.toMap()); };
    listener.onError = [](const PlatformError& e) {
        qWarning("peer connection events: %s", qPrintable(e.text()));
    };
    subscription_ =
        EventChannel(WebRTC::messenger(),
                     QString::fromLatin1(kPeerConnectionEventPrefix) + peer_connection_id_)
            .listen(std::move(listener));
}

RTCPeerConnectionNative::~RTCPeerConnectionNative() {
    // Runs before any member is destroyed, so a coroutine that resumes later finds its token
    // expired and leaves the members alone.
    lifetime_.end();
}

QVariantMap RTCPeerConnectionNative::defaultConstraints() {
    return {
        {QStringLiteral("mandatory"), QVariantMap{{QStringLiteral("OfferToReceiveAudio"), true},
                                                  {QStringLiteral("OfferToReceiveVideo"), true}}},
        {QStringLiteral("optional"), QVariantList{}}};
}

// The single path from the connection's operations to the bridge. The parameters are taken by
// value so that they stay alive in the coroutine frame while it is suspended, even if the caller's
// copies go away. operation is the name shown in error text, method the name the native side is
// called by.
QCoro::Task<QVariant> RTCPeerConnectionNative::call(QString operation, QString method,
                                                    QVariantMap arguments) {
    auto token = lifetime_.token();
    // Overwrites any peerConnectionId already in the map. The member is read before the wait,
    // since it may be gone afterwards.
    arguments.insert(QStringLiteral("peerConnectionId"), peer_connection_id_);
    QVariant answer;
    std::optional<QString> failure;
    try {
        answer = co_await WebRTC::invokeMethod(method, arguments);
    } catch (const PlatformError& e) {
        // The text is only recorded here and thrown below, once the PlatformError handler has
        // ended. Other exceptions are not caught and pass through as they are.
        failure = unableText(kClass, operation, e);
    }
    if (failure)
        throw Refusal(*failure);
    // Checked after the failure, so a native error is reported even when the object is gone; a
    // successful answer is withheld in that case.
    if (!token)
        throw gone();
    co_return answer;
}

QCoro::Task<RTCSessionDescription> RTCPeerConnectionNative::createOffer(
    std::optional<QVariantMap> constraints) {
    auto token = lifetime_.token();
    const QString operation = QString::fromLatin1("createOffer");
    const QString method = QString::fromLatin1("createOffer");
    // Only nullopt selects the defaults; an empty map given by the caller is sent as it is.
    const QVariantMap arguments = {
        {QStringLiteral("constraints"), constraints.value_or(defaultConstraints())}};
    const QVariant v = co_await call(operation, method, arguments);
    if (!token)
        throw gone();
    co_return toDescription(v);
}

QCoro::Task<RTCSessionDescription> RTCPeerConnectionNative::createAnswer() {
    auto token = lifetime_.token();
    const QString operation = QString::fromLatin1("createAnswer");
    const QString method = QString::fromLatin1("createAnswer");
    const QVariantMap arguments = {{QStringLiteral("constraints"), defaultConstraints()}};
    const QVariant v = co_await call(operation, method, arguments);
    if (!token)
        throw gone();
    co_return toDescription(v);
}

QCoro::Task<> RTCPeerConnectionNative::setLocalDescription(RTCSessionDescription description) {
    auto token = lifetime_.token();
    const QString operation = QString::fromLatin1("setLocalDescription");
    const QString method = QString::fromLatin1("setLocalDescription");
    const QVariantMap arguments = {{QStringLiteral("description"), description.toMap()}};
    co_await call(operation, method, arguments);
    // Nothing below needs the object, but code added after the wait must keep this check ahead of
    // its first use of a member.
    if (!token)
        co_return;
}

QCoro::Task<> RTCPeerConnectionNative::setRemoteDescription(RTCSessionDescription description) {
    auto token = lifetime_.token();
    const QString operation = QString::fromLatin1("setRemoteDescription");
    const QString method = QString::fromLatin1("setRemoteDescription");
    const QVariantMap arguments = {{QStringLiteral("description"), description.toMap()}};
    co_await call(operation, method, arguments);
    if (!token)
        co_return;
}

QCoro::Task<> RTCPeerConnectionNative::addCandidate(RTCIceCandidate candidate) {
    auto token = lifetime_.token();
    const QString operation = QString::fromLatin1("addCandidate");
    const QString method = QString::fromLatin1("addCandidate");
    const QVariantMap arguments = {{QStringLiteral("candidate"), candidate.toMap()}};
    co_await call(operation, method, arguments);
    if (!token)
        co_return;
}

QCoro::Task<QList<StatsReport>> RTCPeerConnectionNative::getStats() {
    auto token = lifetime_.token();
    const QString operation = QString::fromLatin1("getStats");
    const QString method = QString::fromLatin1("getStats");
    const QVariantMap arguments = {{QStringLiteral("trackId"), QVariant()}};
    const QVariant v = co_await call(operation, method, arguments);
    if (!token)
        throw gone();
    QList<StatsReport> out;
    // No answer counts as no statistics and gives an empty list, as does a map without "stats".
    if (!v.isValid() || v.isNull())
        co_return out;
    for (const QVariant& entry : v.toMap().value(QStringLiteral("stats")).toList()) {
        const QVariantMap r = entry.toMap();
        const QVariant ts = r.value(QStringLiteral("timestamp"));
        // One malformed report fails the whole call rather than being skipped. The timestamp must
        // be a double or a 64-bit integer, so 1500.0 or a qint64 1500 passes while a plain int
        // 1500 is rejected; it is checked but not copied to the StatsReport.
        if (r.value(QStringLiteral("id")).typeId() != QMetaType::QString ||
            r.value(QStringLiteral("type")).typeId() != QMetaType::QString ||
            (ts.typeId() != QMetaType::Double && ts.typeId() != QMetaType::LongLong) ||
            r.value(QStringLiteral("values")).typeId() != QMetaType::QVariantMap)
            wrongShape("a statistics report lacks its id, type, timestamp or values");
        out.append({r.value(QStringLiteral("id")).toString(),
                    r.value(QStringLiteral("type")).toString(),
                    r.value(QStringLiteral("values")).toMap()});
    }
    co_return out;
}

QCoro::Task<> RTCPeerConnectionNative::setConfiguration(QVariantMap configuration) {
    auto token = lifetime_.token();
    const QString operation = QString::fromLatin1("setConfiguration");
    const QString method = QString::fromLatin1("setConfiguration");
    const QVariantMap arguments = {{QStringLiteral("configuration"), configuration}};
    co_await call(operation, method, arguments);
    if (!token)
        co_return;
}

QCoro::Task<std::shared_ptr<RTCDataChannelNative>> RTCPeerConnectionNative::createDataChannel(
    QString label, RTCDataChannelInit init) {
    auto token = lifetime_.token();
    const QString operation = QString::fromLatin1("createDataChannel");
    const QString method = QString::fromLatin1("createDataChannel");
    const QVariantMap arguments = {{QStringLiteral("label"), label},
                                   {QStringLiteral("dataChannelDict"), init.toMap()}};
    const QVariant v = co_await call(operation, method, arguments);
    if (!token)
        throw gone();
    const QVariantMap m = v.toMap();
    // Without this check a missing id would become empty text, and the channel would subscribe to
    // a stream name with no channel in it.
    if (m.value(QStringLiteral("velmoId")).typeId() != QMetaType::QString)
        wrongShape("the data channel has no velmoId text");
    // The channel copies the connection id and gets no parent or pointer back, so it may be kept
    // after this object is gone.
    co_return std::make_shared<RTCDataChannelNative>(
        peer_connection_id_, label, m.value(QStringLiteral("velmoId")).toString(), std::nullopt);
}

QCoro::Task<> RTCPeerConnectionNative::close() {
    auto token = lifetime_.token();
    const QString operation = QString::fromLatin1("close");
    // The one operation here whose bridge method has another name; errors still say "close".
    const QString method = QString::fromLatin1("peerConnectionClose");
    const QVariantMap arguments = {};
    co_await call(operation, method, arguments);
    if (!token)
        co_return;
}

QCoro::Task<RTCRtpSenderPtr> RTCPeerConnectionNative::addTrack(MediaStreamTrackPtr track,
                                                               MediaStreamPtr stream) {
    auto token = lifetime_.token();
    const QString operation = QString::fromLatin1("addTrack");
    const QString method = QString::fromLatin1("addTrack");
    const QVariantMap arguments = {
        {QString::fromLatin1("trackId"), track->id()},
        {QString::fromLatin1("streamIds"), QVariantList{stream->streamId()}}};
    const QVariant v = co_await call(operation, method, arguments);
    if (!token)
        throw gone();
    co_return RTCRtpSenderNative::fromMap(v.toMap(), peer_connection_id_);
}

QCoro::Task<bool> RTCPeerConnectionNative::removeTrack(RTCRtpSenderPtr sender) {
    auto token = lifetime_.token();
    const QString operation = QString::fromLatin1("removeTrack");
    const QString method = QString::fromLatin1("removeTrack");
    const QVariantMap arguments = {{QString::fromLatin1("senderId"), sender->senderId()}};
    const QVariant v = co_await call(operation, method, arguments);
    if (!token)
        throw gone();
    // A missing "result" reads as false, so true means the native side said so.
    co_return v.toMap().value(QString::fromLatin1("result")).toBool();
}

QCoro::Task<QList<RTCRtpSenderPtr>> RTCPeerConnectionNative::getSenders() {
    auto token = lifetime_.token();
    const QString operation = QString::fromLatin1("getSenders");
    const QString method = QString::fromLatin1("getSenders");
    const QVariant v = co_await call(operation, method, {});
    if (!token)
        throw gone();
    const QVariant senders = v.toMap().value(QString::fromLatin1("senders"));
    // An empty list is a valid answer and gives no senders; a missing or differently typed one is
    // an error, so the two can't be confused.
    if (senders.typeId() != QMetaType::QVariantList)
        wrongShape("the getSenders answer has no senders list");
    QList<RTCRtpSenderPtr> out;
    // Each call builds new sender objects, so they can't be matched by pointer with those from
    // addTrack or an earlier call; compare senderId instead.
    for (const QVariant& s : senders.toList())
        out.append(RTCRtpSenderNative::fromMap(s.toMap(), peer_connection_id_));
    co_return out;
}

void RTCPeerConnectionNative::handleEvent(const QVariantMap& event) {
    const QString name = event.value(QStringLiteral("event")).toString();
    if (name == QLatin1String("peerConnectionState")) {
        const RTCPeerConnectionState s =
            peerConnectionStateFromText(event.value(QStringLiteral("state")).toString());
        // Set before the callback so that a handler can read failureReason() at once. Each other
        // state clears it: after a failed state with a reason, a later "connected" leaves it
        // empty.
        failure_reason_ = s == RTCPeerConnectionState::Failed
                              ? event.value(QStringLiteral("reason")).toString()
                              : QString();
        if (onConnectionState)
            onConnectionState(s);
    } else if (name == QLatin1String("onCandidate")) {
        const QVariantMap c = event.value(QStringLiteral("candidate")).toMap();
        RTCIceCandidate candidate{c.value(QStringLiteral("candidate")).toString(), std::nullopt,
                                  std::nullopt};
        const QVariant mid = c.value(QStringLiteral("sdpMid"));
        const QVariant index = c.value(QStringLiteral("sdpMLineIndex"));
        // A value that isn't text leaves sdpMid unset, and a null or missing index leaves
        // sdpMLineIndex unset, so the handler can tell an absent index from index 0.
        if (mid.typeId() == QMetaType::QString)
            candidate.sdpMid = mid.toString();
        if (index.isValid() && !index.isNull())
            candidate.sdpMLineIndex = static_cast<int>(index.toLongLong());
        if (onIceCandidate)
            onIceCandidate(candidate);
    } else if (name == QLatin1String("didOpenDataChannel")) {
        // Made at once so the channel's queued events (its first messages) are not lost.
        auto channel = std::make_shared<RTCDataChannelNative>(
            peer_connection_id_, event.value(QStringLiteral("label")).toString(),
            event.value(QStringLiteral("velmoId")).toString(), RTCDataChannelState::Open);
        // The local pointer is the only owner here. Without a handler, or if the handler keeps no
        // copy, the channel is destroyed when this branch ends.
        if (onDataChannel)
            onDataChannel(channel);
    } else if (name == QLatin1String("onTrack")) {
        RTCTrackEvent track;
        // A stream or track map that fails to parse is logged and drops the event, because no
        // awaiting caller exists to receive the exception. The callback runs after the try block,
        // so its own exceptions are not mistaken for bad data.
        try {
            for (const QVariant& s : event.value(QStringLiteral("streams")).toList())
                track.streams.append(MediaStreamNative::fromMap(s.toMap()));
            const QVariantMap trackMap = event.value(QStringLiteral("track")).toMap();
            const QString trackId = trackMap.value(QStringLiteral("id")).toString();
            // The track a stream lists is the event's track: one object, not two copies.
            for (const MediaStreamPtr& s : track.streams)
                for (const MediaStreamTrackPtr& t : s->getTracks())
                    if (!track.track && t->id() == trackId)
                        track.track = t;
            if (!track.track)
                track.track = MediaStreamTrackNative::fromMap(trackMap, peer_connection_id_);
        } catch (const std::exception& e) {
            qWarning("onTrack: %s", e.what());
            return;
        }
        if (onTrack)
            onTrack(track);
    }
}

RTCFactoryNative& RTCFactoryNative::instance() {
    static RTCFactoryNative factory;
    return factory;
}

QCoro::Task<std::unique_ptr<RTCPeerConnectionNative>> RTCFactoryNative::createPeerConnection(
    QVariantMap configuration, QVariantMap constraints) {
    // Replaces only an entirely empty map; a caller who passes any constraint gets no
    // DtlsSrtpKeyAgreement added.
    if (constraints.isEmpty()) {
        constraints = {{QStringLiteral("mandatory"), QVariantMap{}},
                       {QStringLiteral("optional"),
                        QVariantList{QVariantMap{{QStringLiteral("DtlsSrtpKeyAgreement"), true}}}}};
    }
    const QString method = QString::fromLatin1("createPeerConnection");
    QVariantMap arguments;
    arguments.insert(QString::fromLatin1("configuration"), configuration);
    arguments.insert(QString::fromLatin1("constraints"), constraints);
    // Goes straight to the bridge, since call needs a connection that doesn't exist yet. A
    // PlatformError therefore reaches the caller without the "Unable to" text.
    const QVariant v = co_await WebRTC::invokeMethod(method, arguments);
    const QVariant id = v.toMap().value(QStringLiteral("peerConnectionId"));
    if (id.typeId() != QMetaType::QString)
        wrongShape("createPeerConnection answered no peerConnectionId");
    co_return std::make_unique<RTCPeerConnectionNative>(id.toString());
}

}  // namespace kelvo::app
