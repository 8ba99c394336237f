#pragma once

#include <QString>
#include <QVariant>
#include <memory>
#include <optional>

#include "toolkit/event_channel.h"

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace kelvo::native {

// App's "dataChannelDict"; each key applies only when present.
struct DataChannelOptions {
    std::optional<int> id;
    std::optional<bool> ordered;
    std::optional<int> maxRetransmits;
    std::optional<bool> negotiated;
    std::optional<QString> protocol;
};
DataChannelOptions toDataChannelOptions(const QVariant& dict);

inline constexpr const char* kDataChannelEventPrefix = "VelmoWebRTC/dataChannelEvent";

// How the bridges carry empty messages: the engine cannot send a message without payload, so an
// empty text goes as the text message of the one byte 0xFF and an empty byte array as the text
// message of the one byte 0xFE. Neither byte occurs in UTF-8, so no real text is mistaken.
inline constexpr const char* kEmptyTextMarker = "\xff";
inline constexpr const char* kEmptyBinaryMarker = "\xfe";
enum class EmptyMessage { None, Text, Binary };
EmptyMessage emptyMessageMarker(const QByteArray& received);

// The bridge's record of one data channel, on the main thread. It holds a reference on the
// engine's channel and the channel's event stream, which queues every event until App listens
// so no early message or state change is lost.
class BridgeDataChannel {
public:
    BridgeDataChannel(BinaryMessenger* messenger, QString peerConnectionId, QString velmoId,
                      QString label, DataChannelOptions options, bool openedByPeer);
    ~BridgeDataChannel();
    BridgeDataChannel(const BridgeDataChannel&) = delete;
    BridgeDataChannel& operator=(const BridgeDataChannel&) = delete;

    const QString& velmoId() const { return velmo_id_; }
    const QString& label() const { return label_; }
    const DataChannelOptions& options() const { return options_; }
    bool openedByPeer() const { return opened_by_peer_; }

    // The engine's channel; none after it was dropped (closed through a rebuilt transport).
    GstWebRTCDataChannel* engine() const { return engine_; }
    void setEngine(GstWebRTCDataChannel* channel, quint64 generation);  // takes a reference
    void dropEngine();
    quint64 generation() const { return generation_; }

    int streamId() const;   // -1 while it has none
    QString state() const;  // "connecting", "open", "closing", "closed"
    quint64 bufferedAmount() const;

    // Sends one message; false with the engine's reason when it refused it.
    bool send(bool binary, const QVariant& data, QString* error);
    void close();

    // Posts or queues one event map.
    void post(const QVariantMap& event) { events_->post(event); }
    // Detaches the event channel: nothing listens any more; later events stay queued.
    void detachEventChannel();
    // While false the record produces no events (its connection was closed).
    bool delegateAttached = true;
    // The last state told App, by engine generation: a state seen both by the engine's notice and
    // by the look right after the channel was made is told once.
    quint64 toldGeneration = 0;
    int toldState = -1;

    // What went through this channel, for its "data-channel" statistics report.
    struct Counters {
        qint64 messagesSent = 0;
        qint64 bytesSent = 0;
        qint64 messagesReceived = 0;
        qint64 bytesReceived = 0;
    } counters;

private:
    QString peer_connection_id_;
    QString velmo_id_;
    QString label_;
    DataChannelOptions options_;
    bool opened_by_peer_;
    GstWebRTCDataChannel* engine_ = nullptr;
    quint64 generation_ = 0;
    std::shared_ptr<EventEmitter> events_;
    std::optional<EventChannel> channel_;
};

QString dataChannelStateText(int engineState);

}  // namespace kelvo::native
