#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "toolkit/event_channel.h"
#include "toolkit/lifetime.h"

namespace kelvo::app {

enum class RTCDataChannelState { Connecting, Open, Closing, Closed };
// "connecting", "open", "closing"; any other text counts as closed.
RTCDataChannelState dataChannelStateFromText(const QString& text);

class RTCDataChannelMessage {
public:
    static RTCDataChannelMessage fromText(QString text) {
        return RTCDataChannelMessage(false, text.toUtf8(), text);
    }
    static RTCDataChannelMessage fromBinary(QByteArray bytes) {
        return RTCDataChannelMessage(true, bytes, {});
    }
    bool isBinary() const { return binary_; }
    const QString& text() const { return text_; }
    const QByteArray& binary() const { return bytes_; }

private:
    RTCDataChannelMessage(bool binary, QByteArray bytes, QString text)
        : binary_(binary), bytes_(std::move(bytes)), text_(std::move(text)) {}
    bool binary_;
    QByteArray bytes_;
    QString text_;
};

// App's handle on one data channel of a native peer connection. It listens to the channel's
// event stream from its creation, so the events the native side queued before arrive first.
class RTCDataChannelNative : public QObject {
    Q_OBJECT
public:
    // A channel the peer opened starts open; one this side opened has no state until its first
    // state event.
    RTCDataChannelNative(QString peerConnectionId, QString label, QString bridgeId,
                         std::optional<RTCDataChannelState> state, QObject* parent = nullptr);
    ~RTCDataChannelNative() override;

    const QString& peerConnectionId() const { return peer_connection_id_; }
    const QString& label() const { return label_; }
    const QString& bridgeId() const { return bridge_id_; }
    std::optional<RTCDataChannelState> state() const { return state_; }
    bool isClosed() const { return closed_; }

    // Fails at once with "Can't send: The RTCDataChannel is closed" after close(); native
    // failures reach the caller unchanged.
    QCoro::Task<> send(RTCDataChannelMessage message);
    QCoro::Task<> close();

    std::function<void(RTCDataChannelState)> onDataChannelState;
    std::function<void(const RTCDataChannelMessage&)> onMessage;

Q_SIGNALS:
    // The state and message streams; delivered synchronously inside the event's handling.
    void stateChanged(kelvo::app::RTCDataChannelState state);
    void messageReceived(const kelvo::app::RTCDataChannelMessage& message);

private:
    void handleEvent(const QVariantMap& event);

    QString peer_connection_id_;
    QString label_;
    QString bridge_id_;
    std::optional<RTCDataChannelState> state_;
    bool closed_ = false;
    bool streams_closed_ = false;
    std::unique_ptr<EventSubscription> subscription_;
    LifetimeGuard lifetime_;
};

}  // namespace kelvo::app
