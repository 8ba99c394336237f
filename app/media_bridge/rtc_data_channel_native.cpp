/*
 * Carries messages and state changes between the app and one native data channel. Construction
 * subscribes to the channel's events, which handleEvent turns into a callback followed by a Qt
 * signal, while send and close go out as bridge calls carrying the connection id and the bridge
 * id. Two flags order the shutdown: closed_ stops incoming events and new sends, and
 * streams_closed_ ends the signals once the last Closed has been emitted.
 */
#include "app/media_bridge/rtc_data_channel_native.h"

#include "app/media_bridge/web_rtc.h"

namespace kelvo::app {

RTCDataChannelState dataChannelStateFromText(const QString& text) {
    if (text == QLatin1String("connecting"))
        return RTCDataChannelState::Connecting;
    if (text == QLatin1String("open"))
        return RTCDataChannelState::Open;
    if (text == QLatin1String("closing"))
        return RTCDataChannelState::Closing;
    return RTCDataChannelState::Closed;
}

RTCDataChannelNative::RTCDataChannelNative(QString peerConnectionId, QString label,
                                           QString bridgeId,
                                           std::optional<RTCDataChannelState> state,
                                           QObject* parent)
    : QObject(parent),
      peer_connection_id_(std::move(peerConnectionId)),
      label_(std::move(label)),
      bridge_id_(std::move(bridgeId)),
      state_(state) {
    EventChannel::Listener listener;
    listener.onEvent = [this](const QVariant& e) { handleEvent(e.toMap()); };
    listener.onError = [](const PlatformError& e) {
        qWarning("data channel events: %s", qPrintable(e.text()));
    };
    subscription_ = EventChannel(WebRTC::messenger(), QString::fromLatin1(kDataChannelEventPrefix) +
                                                          peer_connection_id_ + bridge_id_)
                        .listen(std::move(listener));
}

RTCDataChannelNative::~RTCDataChannelNative() {
    lifetime_.end();
}

void RTCDataChannelNative::handleEvent(const QVariantMap& event) {
    // Events that still arrive after close() are ignored, so nothing here can move the state away
    // from Closed.
    if (closed_)
        return;
    const QString name = event.value(QStringLiteral("event")).toString();
    if (name == QLatin1String("dataChannelStateChanged")) {
        const RTCDataChannelState s =
            dataChannelStateFromText(event.value(QStringLiteral("state")).toString());
        // Stored before the callback runs so that state() already agrees with s there. A closed
        // event doesn't set closed_, so close() still sends its native call afterwards.
        state_ = s;
        if (onDataChannelState)
            onDataChannelState(s);
        // The callback may have called close(), which has already emitted the final Closed; a
        // signal with the older s must not follow it.
        if (!streams_closed_)
            Q_EMIT stateChanged(s);
    } else if (name == QLatin1String("dataChannelReceiveMessage")) {
        // A missing or unknown type counts as text, so it needs a QString payload to get through.
        const bool binary =
            event.value(QStringLiteral("type")).toString() == QLatin1String("binary");
        const QVariant data = event.value(QStringLiteral("data"));
        // The data must have the kind its type names; anything else is dropped.
        if (binary && data.typeId() != QMetaType::QByteArray) {
            qWarning("data channel: a binary message without bytes was dropped");
            return;
        }
        if (!binary && data.typeId() != QMetaType::QString) {
            qWarning("data channel: a text message without text was dropped");
            return;
        }
        const RTCDataChannelMessage message =
            binary ? RTCDataChannelMessage::fromBinary(data.toByteArray())
                   : RTCDataChannelMessage::fromText(data.toString());
        if (onMessage)
            onMessage(message);
        if (!streams_closed_)
            Q_EMIT messageReceived(message);
    }
}

QCoro::Task<> RTCDataChannelNative::send(RTCDataChannelMessage message) {
    auto token = lifetime_.token();
    // Tests only the app's own close(); in any other state, even Connecting, the message goes to
    // the native side.
    if (closed_)
        throw Refusal(QStringLiteral("Can't send: The RTCDataChannel is closed"));
    const QVariantMap args{{QStringLiteral("peerConnectionId"), peer_connection_id_},
                           {QStringLiteral("dataChannelId"), bridge_id_},
                           {QStringLiteral("type"),
                            message.isBinary() ? QStringLiteral("binary") : QStringLiteral("text")},
                           {QStringLiteral("data"), message.isBinary() ? QVariant(message.binary())
                                                                       : QVariant(message.text())}};
    co_await WebRTC::invokeMethod(QStringLiteral("dataChannelSend"), args);
    if (!token)
        co_return;
}

QCoro::Task<> RTCDataChannelNative::close() {
    auto token = lifetime_.token();
    if (closed_)
        co_return;
    // Set before the callback and the signal, so a handler that calls close() again returns early
    // and one that calls send() is refused.
    closed_ = true;
    state_ = RTCDataChannelState::Closed;
    if (onDataChannelState)
        onDataChannelState(RTCDataChannelState::Closed);
    Q_EMIT stateChanged(RTCDataChannelState::Closed);
    streams_closed_ = true;
    if (subscription_)
        subscription_->cancel();
    const QVariantMap args{{QStringLiteral("peerConnectionId"), peer_connection_id_},
                           {QStringLiteral("dataChannelId"), bridge_id_}};
    // Listeners have already seen Closed by now, so a native failure here reaches the awaiting
    // caller without undoing the closed state.
    co_await WebRTC::invokeMethod(QStringLiteral("dataChannelClose"), args);
    if (!token)
        co_return;
}

}  // namespace kelvo::app
