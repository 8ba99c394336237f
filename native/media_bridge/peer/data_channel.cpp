/*
 * Wraps one webrtcbin data channel for App: it reads App's options, sends text and binary
 * messages, and answers state, stream id and backlog from the engine object's properties. The
 * record owns one GObject reference, taken by setEngine and given up by dropEngine, so a rebuilt
 * transport can put another engine channel under the same record. Without an engine the getters
 * answer fixed values and send fails. Empty messages are swapped for marker texts in send, and
 * emptyMessageMarker tells them apart again on arrival.
 */
#include "native/media_bridge/peer/data_channel.h"

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

namespace kelvo::native {

// A value that is not a map gives options with nothing set. Null and unconvertible numbers count
// as absent: {id: 5, ordered: null, maxRetransmits: "x"} sets just id.
DataChannelOptions toDataChannelOptions(const QVariant& dict) {
    DataChannelOptions o;
    if (dict.typeId() != QMetaType::QVariantMap)
        return o;
    const QVariantMap m = dict.toMap();
    auto number = [&](const char* key) -> std::optional<qint64> {
        const QVariant v = m.value(QLatin1String(key));
        if (!v.isValid() || v.isNull())
            return std::nullopt;
        bool ok = false;
        const qint64 n = v.toLongLong(&ok);
        return ok ? std::optional<qint64>(n) : std::nullopt;
    };
    auto flag = [&](const char* key) -> std::optional<bool> {
        const QVariant v = m.value(QLatin1String(key));
        if (!v.isValid() || v.isNull())
            return std::nullopt;
        return v.toBool();
    };
    if (auto id = number("id"))
        o.id = static_cast<int>(*id);
    o.ordered = flag("ordered");
    if (auto r = number("maxRetransmits"))
        o.maxRetransmits = static_cast<int>(*r);
    o.negotiated = flag("negotiated");
    if (m.contains(QStringLiteral("protocol")))
        o.protocol = m.value(QStringLiteral("protocol")).toString();
    return o;
}

// The whole message must equal the marker, so a longer message that merely contains the byte stays
// an ordinary one.
EmptyMessage emptyMessageMarker(const QByteArray& received) {
    if (received == QByteArray(kEmptyTextMarker))
        return EmptyMessage::Text;
    if (received == QByteArray(kEmptyBinaryMarker))
        return EmptyMessage::Binary;
    return EmptyMessage::None;
}

// The connecting state and any value without a case here both read as "connecting".
QString dataChannelStateText(int engineState) {
    switch (engineState) {
        case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
            return QStringLiteral("open");
        case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
            return QStringLiteral("closing");
        case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
            return QStringLiteral("closed");
        default:
            return QStringLiteral("connecting");
    }
}

BridgeDataChannel::BridgeDataChannel(BinaryMessenger* messenger, QString peerConnectionId,
                                     QString velmoId, QString label, DataChannelOptions options,
                                     bool openedByPeer)
    : peer_connection_id_(std::move(peerConnectionId)),
      velmo_id_(std::move(velmoId)),
      label_(std::move(label)),
      options_(std::move(options)),
      opened_by_peer_(openedByPeer),
      events_(std::make_shared<EventEmitter>(true)) {
    // The stream handler is set before an engine channel is attached, so the first state change
    // already has a queue to land in.
    channel_.emplace(
        messenger, QString::fromLatin1(kDataChannelEventPrefix) + peer_connection_id_ + velmo_id_);
    channel_->setStreamHandler(events_);
}

BridgeDataChannel::~BridgeDataChannel() {
    detachEventChannel();
    dropEngine();
}

// The old channel is released first. The record takes its own reference on the new one, so the
// caller still has to drop the one it holds. Null leaves the record without an engine.
void BridgeDataChannel::setEngine(GstWebRTCDataChannel* channel, quint64 generation) {
    dropEngine();
    engine_ = channel ? static_cast<GstWebRTCDataChannel*>(g_object_ref(channel)) : nullptr;
    generation_ = generation;
}

void BridgeDataChannel::dropEngine() {
    if (engine_)
        g_object_unref(engine_);
    engine_ = nullptr;
}

int BridgeDataChannel::streamId() const {
    if (!engine_)
        return -1;
    gint id = -1;
    g_object_get(engine_, "id", &id, nullptr);
    return id;
}

QString BridgeDataChannel::state() const {
    if (!engine_)
        return QStringLiteral("closed");
    GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    g_object_get(engine_, "ready-state", &s, nullptr);
    return dataChannelStateText(s);
}

quint64 BridgeDataChannel::bufferedAmount() const {
    if (!engine_)
        return 0;
    guint64 amount = 0;
    g_object_get(engine_, "buffered-amount", &amount, nullptr);
    return amount;
}

// True means the engine accepted the message, which may still wait in its buffer. The error
// pointer may be null.
bool BridgeDataChannel::send(bool binary, const QVariant& data, QString* error) {
    if (!engine_) {
        if (error)
            *error = QStringLiteral("The data channel is closed");
        return false;
    }
    GError* err = nullptr;
    gboolean ok = FALSE;
    qsizetype size = 0;
    // The engine's association closes the stream on a message without payload, so an empty
    // message travels as a one-byte text that no UTF-8 text can be (see emptyMessageMarker).
    if (binary) {
        const QByteArray bytes = data.toByteArray();
        size = bytes.size();
        if (bytes.isEmpty()) {
            ok = gst_webrtc_data_channel_send_string_full(engine_, kEmptyBinaryMarker, &err);
        } else {
            // The engine takes App's bytes as they are: a shared reference rides with them and
            // goes when the engine has sent them (on whichever thread that is).
            auto* kept = new QByteArray(bytes);
            // The GBytes points into kept, and its free function deletes kept when the last
            // reference goes. The unref below gives up this side's reference whether or not the
            // engine took one of its own.
            GBytes* gbytes = g_bytes_new_with_free_func(
                kept->constData(), static_cast<gsize>(kept->size()),
                [](gpointer p) { delete static_cast<QByteArray*>(p); }, kept);
            ok = gst_webrtc_data_channel_send_data_full(engine_, gbytes, &err);
            g_bytes_unref(gbytes);
        }
    } else {
        const QByteArray utf8 = data.toString().toUtf8();
        size = utf8.size();
        ok = gst_webrtc_data_channel_send_string_full(
            engine_, utf8.isEmpty() ? kEmptyTextMarker : utf8.constData(), &err);
    }
    // App's size is counted, not the marker's: an empty message adds one message and 0 bytes. A
    // refused message changes neither counter.
    if (ok) {
        ++counters.messagesSent;
        counters.bytesSent += size;
    }
    if (!ok && error)
        *error = err ? QString::fromUtf8(err->message) : QStringLiteral("send refused");
    if (err)
        g_error_free(err);
    return ok;
}

void BridgeDataChannel::close() {
    if (engine_)
        gst_webrtc_data_channel_close(engine_);
}

// Resetting the optional makes a second call, such as the destructor's after an explicit detach,
// do nothing.
void BridgeDataChannel::detachEventChannel() {
    if (channel_) {
        channel_->setStreamHandler(nullptr);
        channel_.reset();
    }
}

}  // namespace kelvo::native
