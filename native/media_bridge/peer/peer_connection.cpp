/*
 * Runs a webrtcbin element for one peer connection and turns its signals into App events. Engine
 * callbacks run on GStreamer's threads, copy what they need and post it to the main thread, where
 * the handlers drop posts from an earlier engine by comparing generations. Offers, answers,
 * descriptions and statistics go out with a promise, and its reply finds the waiting callback
 * through pending_. An ICE restart replaces the whole engine, and data channels are moved to the
 * new one or closed. A hidden keep-alive channel and a count of inbound messages let a timer
 * report a dead link.
 */
#include "native/media_bridge/peer/peer_connection.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <QStringDecoder>
#include <utility>

#include "native/media_bridge/gst_runtime.h"
#include "native/media_bridge/peer/dtls_fingerprint.h"
#include "native/media_bridge/peer/remote_description_check.h"
#include "native/media_bridge/peer/stats_mapper.h"
#include "toolkit/secure_random.h"

namespace kelvo::native {

namespace {

// The bridge's own negotiated channel for keep-alives; both ends create it with this stream id,
// so it never shows up as a channel opened by the peer.
constexpr int kKeepaliveStreamId = 1022;
constexpr const char* kKeepaliveLabel = "kelvo-liveness";

// G_CALLBACK is a macro; lambdas with captures in their bodies need a function instead.
template <typename Fn>
GCallback toCallback(Fn* fn) {
    // The unary plus at the call sites turns a lambda without captures into a plain function
    // pointer, which is what Fn* needs to be deduced.
    return reinterpret_cast<GCallback>(fn);
}

using ChannelRef = std::shared_ptr<GstWebRTCDataChannel>;
// Takes a reference now and gives it up when the last copy of the pointer goes, so a channel
// captured in a posted lambda stays alive until that lambda has run or been discarded.
ChannelRef refChannel(GstWebRTCDataChannel* c) {
    return ChannelRef(static_cast<GstWebRTCDataChannel*>(g_object_ref(c)),
                      [](GstWebRTCDataChannel* p) { g_object_unref(p); });
}

// The engine's form of a channel's options; the caller owns the structure.
GstStructure* dataChannelStructure(const DataChannelOptions& o) {
    // Just the options App gave become fields, so the engine's defaults hold for the others. A
    // negative id or maxRetransmits counts as not given: ordered=false with id=-1 yields a
    // structure with "ordered" alone.
    GstStructure* opts = gst_structure_new_empty("application/data-channel");
    if (o.ordered)
        gst_structure_set(opts, "ordered", G_TYPE_BOOLEAN, *o.ordered, nullptr);
    if (o.maxRetransmits && *o.maxRetransmits >= 0)
        gst_structure_set(opts, "max-retransmits", G_TYPE_INT, *o.maxRetransmits, nullptr);
    // The structure copies the string, so the temporary UTF-8 buffer may go at the end of the
    // statement.
    if (o.protocol)
        gst_structure_set(opts, "protocol", G_TYPE_STRING, o.protocol->toUtf8().constData(),
                          nullptr);
    if (o.negotiated)
        gst_structure_set(opts, "negotiated", G_TYPE_BOOLEAN, *o.negotiated, nullptr);
    if (o.id && *o.id >= 0)
        gst_structure_set(opts, "id", G_TYPE_INT, *o.id, nullptr);
    return opts;
}

// An empty result means no error, and a null reply counts as that too. An "error" field without an
// error object still yields a text, so the failure is not mistaken for success.
QString errorText(const GstStructure* reply) {
    if (!reply || !gst_structure_has_field(reply, "error"))
        return {};
    GError* e = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
    QString text = e ? QString::fromUtf8(e->message) : QStringLiteral("unknown error");
    if (e)
        g_error_free(e);
    return text;
}

// The match is exact, letter case included. No value lets startDescriptionOp refuse the type
// before the engine is involved.
std::optional<GstWebRTCSDPType> sdpType(const QString& type) {
    if (type == QLatin1String("offer"))
        return GST_WEBRTC_SDP_TYPE_OFFER;
    if (type == QLatin1String("pranswer"))
        return GST_WEBRTC_SDP_TYPE_PRANSWER;
    if (type == QLatin1String("answer"))
        return GST_WEBRTC_SDP_TYPE_ANSWER;
    if (type == QLatin1String("rollback"))
        return GST_WEBRTC_SDP_TYPE_ROLLBACK;
    return std::nullopt;
}

// Copies the type and the SDP text into Qt strings; desc stays the caller's to free. A null
// description, or one without SDP, gives no value.
std::optional<SessionDescription> toDescription(GstWebRTCSessionDescription* desc) {
    if (!desc || !desc->sdp)
        return std::nullopt;
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    SessionDescription out{QString::fromUtf8(gst_webrtc_sdp_type_to_string(desc->type)),
                           QString::fromUtf8(text)};
    g_free(text);
    return out;
}

}  // namespace

// Unknown values give an empty text, as in the three functions below.
QString signalingStateText(int s) {
    switch (s) {
        case GST_WEBRTC_SIGNALING_STATE_STABLE:
            return QStringLiteral("stable");
        case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER:
            return QStringLiteral("have-local-offer");
        case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER:
            return QStringLiteral("have-local-pranswer");
        case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER:
            return QStringLiteral("have-remote-offer");
        case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER:
            return QStringLiteral("have-remote-pranswer");
        case GST_WEBRTC_SIGNALING_STATE_CLOSED:
            return QStringLiteral("closed");
        default:
            return {};
    }
}

// The index is the engine's enum number. ICE has failed at 4 and disconnected at 5, while the
// connection states below have them the other way round at 4 and 3, so the tables cannot be
// shared.
QString iceConnectionStateText(int s) {
    static const char* names[] = {"new",    "checking",     "connected", "completed",
                                  "failed", "disconnected", "closed"};
    return s >= 0 && s < 7 ? QString::fromLatin1(names[s]) : QString();
}

QString iceGatheringStateText(int s) {
    static const char* names[] = {"new", "gathering", "complete"};
    return s >= 0 && s < 3 ? QString::fromLatin1(names[s]) : QString();
}

QString peerConnectionStateText(int s) {
    static const char* names[] = {"new",          "connecting", "connected",
                                  "disconnected", "failed",     "closed"};
    return s >= 0 && s < 6 ? QString::fromLatin1(names[s]) : QString();
}

// Returns the value of the first such line, or an empty text. The prefix is 12 characters long, so
// "a=ice-ufrag:Ab3d" gives "Ab3d"; trimming removes the carriage return that SDP lines end with.
QString iceUfragOf(const QString& sdp) {
    const QStringList lines = sdp.split(QLatin1Char('\n'));
    for (QString line : lines) {
        line = line.trimmed();
        if (line.startsWith(QLatin1String("a=ice-ufrag:")))
            return line.mid(12);
    }
    return {};
}

// What a data channel's callbacks need on the engine's threads. It is attached to the channel
// object, which deletes it when it is finalized, so it lives as long as a signal can fire. The
// owner pointer is meant for use inside posted lambdas, on the main thread.
struct PeerConnection::ChannelTap {
    RelayPtr relay;
    PeerConnection* owner;
    quint64 generation;
    QString velmoId;
    // Shared rather than reached through owner, so a channel callback can count a message without
    // touching the PeerConnection.
    std::shared_ptr<std::atomic<quint64>> inbound;
    bool keepalive;
};

// Travels with one promise and is deleted by the promise's destroy function. The op number finds
// the callback in pending_, and the kind tells onPromiseReplied how to read the reply.
struct PeerConnection::PromiseTap {
    RelayPtr relay;
    PeerConnection* owner;
    quint64 op;
    enum Kind { Offer, Answer, Description, Stats } kind;
};

PeerConnection::PeerConnection(QString id, EngineConfiguration configuration,
                               BinaryMessenger* messenger, Clock& clock, QObject* parent)
    : QObject(parent),
      id_(std::move(id)),
      configuration_(std::move(configuration)),
      messenger_(messenger),
      clock_(clock),
      relay_(std::make_shared<MainThreadRelay>(this)),
      events_(std::make_shared<EventEmitter>(false)),
      inbound_(std::make_shared<std::atomic<quint64>>(0)) {
    channel_.emplace(messenger_, QString::fromLatin1(kPeerConnectionEventPrefix) + id_);
    channel_->setStreamHandler(events_);
    events_->onListened = [this] { flushQueuedTracks(); };
    // Comes last because the engine starts playing in here and its callbacks begin to post, which
    // needs the relay, the inbound counter and the event channel in place.
    buildEngine();
}

// The onListened hook captures this and so is cleared first. Pending callbacks are failed while
// the members they may read still exist, so their callers get an answer instead of silence.
PeerConnection::~PeerConnection() {
    events_->onListened = nullptr;
    offer_waits_.clear();
    relay_->detach();
    releaseSenders();
    teardownEngine();
    failPending(QStringLiteral("The peer connection is gone"));
    channels_.clear();
    detachEventChannels();
}

// Makes a pipeline with a fresh webrtcbin and raises the generation, which turns everything still
// posted by the previous engine stale. buildSenders is false when the answering side rebuilds. If
// webrtcbin cannot be created, webrtc_ stays null and the operations answer that the connection is
// closed.
void PeerConnection::buildEngine(bool buildSenders) {
    ensureGstreamer();
    ++generation_;
    // A new engine makes new transports, each checked again against the same fingerprints.
    auto guard = std::make_shared<DtlsGuard>();
    // Just the expected fingerprints move over; the verdict of the new guard begins at Unchecked.
    // The old guard's mutex is held because an engine thread may be reading the list.
    if (dtls_) {
        std::lock_guard lock(dtls_->mutex);
        guard->expected = dtls_->expected;
    }
    dtls_ = std::move(guard);
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc_) {
        // With pipeline_ null again, teardownEngine later returns early and does not touch a
        // half-built engine.
        gst_object_unref(pipeline_);
        pipeline_ = nullptr;
        return;
    }
    // Max-bundle puts all media and data on one transport, so there is one ICE and one DTLS
    // session to set up.
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    switchOffUpnp(webrtc_);
    if (const QString stun = configuration_.stunUrl(); !stun.isEmpty())
        g_object_set(webrtc_, "stun-server", stun.toUtf8().constData(), nullptr);
    // A refused server is logged and passed over, so one bad entry does not keep the others from
    // being used.
    for (const QString& turn : configuration_.turnUrls()) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc_, "add-turn-server", turn.toUtf8().constData(), &ok);
        if (!ok)
            qWarning("media bridge: the engine refused a TURN server");
    }
    if (configuration_.relayOnly())
        g_object_set(webrtc_, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY,
                     nullptr);
    // The bin takes over the element's floating reference. From here webrtc_ is a borrowed pointer
    // that goes with the pipeline, which is why teardownEngine unrefs the pipeline alone.
    gst_bin_add(GST_BIN(pipeline_), webrtc_);

    // One Tap serves the element's signal handlers below. Tying it to the element frees it with
    // webrtcbin, not earlier while a handler could still run.
    auto* tap = new Tap{relay_, this, generation_};
    g_object_set_data_full(G_OBJECT(webrtc_), "kelvo-tap", tap,
                           [](gpointer p) { delete static_cast<Tap*>(p); });

    g_signal_connect(
        webrtc_, "on-negotiation-needed", toCallback(+[](GstElement*, gpointer d) {
            auto* t = static_cast<Tap*>(d);
            t->relay->post([o = t->owner, g = t->generation] { o->onEngineNegotiationNeeded(g); });
        }),
        tap);
    g_signal_connect(webrtc_, "on-ice-candidate",
                     toCallback(+[](GstElement*, guint mline, gchar* candidate, gpointer d) {
                         auto* t = static_cast<Tap*>(d);
                         // The candidate string belongs to the signal emission, so it is copied
                         // before the post outlives this callback.
                         const QString text = QString::fromUtf8(candidate);
                         t->relay->post([o = t->owner, g = t->generation, mline, text] {
                             o->onEngineCandidate(g, static_cast<int>(mline), text);
                         });
                     }),
                     tap);
    // One handler serves four properties: the GParamSpec names the one that changed, and its enum
    // value is read as an int. Reading it here, not in the posted lambda, keeps the value as it
    // was at the notice, so a quick run of states is not collapsed into the last one.
    auto onNotify = +[](GObject* object, GParamSpec* pspec, gpointer d) {
        auto* t = static_cast<Tap*>(d);
        gint value = 0;
        g_object_get(object, pspec->name, &value, nullptr);
        const QString property = QString::fromLatin1(pspec->name);
        t->relay->post([o = t->owner, g = t->generation, property, value] {
            o->onEngineState(g, property, value);
        });
    };
    for (const char* signal : {"notify::signaling-state", "notify::ice-connection-state",
                               "notify::ice-gathering-state", "notify::connection-state"})
        g_signal_connect(webrtc_, signal, G_CALLBACK(onNotify), tap);
    g_signal_connect(
        webrtc_, "on-data-channel", toCallback(+[](GstElement*, GObject* object, gpointer d) {
            auto* t = static_cast<Tap*>(d);
            auto* channel = reinterpret_cast<GstWebRTCDataChannel*>(object);
            // Signals are wired here, on the engine's thread, before this callback
            // returns, so not one early message of the channel can slip past.
            const QString velmoId = randomUuid(true);
            auto* ct = new ChannelTap{t->relay, t->owner,           t->generation,
                                      velmoId,  t->owner->inbound_, false};
            g_object_set_data_full(object, "kelvo-tap", ct,
                                   [](gpointer p) { delete static_cast<ChannelTap*>(p); });
            PeerConnection::connectChannelSignals(channel, ct);
            // This reference keeps the channel alive until the main thread has handled the post,
            // where setEngine takes one for the record.
            ChannelRef ref = refChannel(channel);
            t->relay->post([o = t->owner, g = t->generation, ref, velmoId] {
                o->onEngineDataChannel(g, ref.get(), velmoId);
            });
        }),
        tap);

    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(onEnginePadAdded), tap);
    // Senders survive a rebuilt transport: each gets a fresh branch into the new webrtcbin (on
    // the answering side once the peer's offer named the sections they go on).
    if (buildSenders)
        buildMissingSenderBranches();

    // The signals are connected before the pipeline plays, so the notices of its start are not
    // missed. The keep-alive channel comes after, because webrtcbin makes data channels only once
    // it has left the NULL state.
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);

    // The liveness channel: unordered and unreliable so a cut link builds no backlog.
    GstStructure* opts = gst_structure_new(
        "application/data-channel", "ordered", G_TYPE_BOOLEAN, FALSE, "max-retransmits", G_TYPE_INT,
        0, "negotiated", G_TYPE_BOOLEAN, TRUE, "id", G_TYPE_INT, kKeepaliveStreamId, nullptr);
    // The signal hands back a reference that teardownEngine gives up. Both ends create this
    // channel with the same negotiated id, so no open handshake is needed. If it comes back null,
    // sendKeepalive has nothing to do.
    g_signal_emit_by_name(webrtc_, "create-data-channel", kKeepaliveLabel, opts, &keepalive_);
    gst_structure_free(opts);
    if (keepalive_) {
        auto* ct = new ChannelTap{relay_, this, generation_, QString(), inbound_, true};
        g_object_set_data_full(G_OBJECT(keepalive_), "kelvo-tap", ct,
                               [](gpointer p) { delete static_cast<ChannelTap*>(p); });
        connectChannelSignals(keepalive_, ct);
    }
}

// Connects one channel's signals for App's channels and the keep-alive channel alike;
// tap->keepalive decides which way an event goes. The tap must already be attached to the channel
// object, since the handlers get it as a bare pointer. Call it once per engine channel, as a
// second call would deliver each message twice.
void PeerConnection::connectChannelSignals(GstWebRTCDataChannel* channel, ChannelTap* tap) {
    g_signal_connect(
        channel, "notify::ready-state", toCallback(+[](GObject* object, GParamSpec*, gpointer d) {
            auto* t = static_cast<ChannelTap*>(d);
            GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
            g_object_get(object, "ready-state", &s, nullptr);
            // App does not know this channel, so its states are not reported; opening matters
            // alone, as it lets the first ping go out.
            if (t->keepalive) {
                if (s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)
                    t->relay->post([o = t->owner, g = t->generation] { o->onKeepaliveOpen(g); });
                return;
            }
            t->relay->post([o = t->owner, g = t->generation, id = t->velmoId, s] {
                o->onChannelState(g, id, static_cast<int>(s));
            });
        }),
        tap);
    g_signal_connect(
        channel, "on-message-string",
        toCallback(+[](GstWebRTCDataChannel* ch, gchar* str, gpointer d) {
            auto* t = static_cast<ChannelTap*>(d);
            // Counted before the message is sorted, so App's messages and keep-alives are equal
            // signs of life for livenessTick.
            t->inbound->fetch_add(1);
            const QByteArray bytes(str ? str : "");
            if (t->keepalive) {
                // Answer pings at once, from here, so the round trip measures the
                // link and not the main thread.
                if (bytes.startsWith("ping:")) {
                    // "ping:17" is answered with "pong:17"; the number lets the sender match the
                    // answer to its send time.
                    const QByteArray pong = "pong:" + bytes.mid(5);
                    gst_webrtc_data_channel_send_string_full(ch, pong.constData(), nullptr);
                }
                // The refusing bridge waits for this answer: the first copy goes from here,
                // ahead of the main thread.
                if (bytes == kDtlsRefusedNotice)
                    gst_webrtc_data_channel_send_string_full(ch, kDtlsRefusedAnswer, nullptr);
                // Pings are posted as well as pongs, because hearing either one arms the liveness
                // watch in onKeepalive.
                const QString text = QString::fromLatin1(bytes);
                t->relay->post(
                    [o = t->owner, g = t->generation, text] { o->onKeepalive(g, text); });
                return;
            }
            // The markers are looked for before decoding, since they are not valid UTF-8 and would
            // otherwise end up as decoding errors.
            const EmptyMessage empty = emptyMessageMarker(bytes);
            if (empty == EmptyMessage::Binary) {
                // The marker came through the string signal but stands for an empty byte array, so
                // it is told as binary. QByteArray("") is empty without being null.
                t->relay->post([o = t->owner, g = t->generation, id = t->velmoId] {
                    o->onChannelMessage(g, id, true, QByteArray(""));
                });
                return;
            }
            QStringDecoder decode(QStringDecoder::Utf8);
            const QString text = empty == EmptyMessage::Text ? QStringLiteral("") : decode(bytes);
            // Text the decoder finds faulty is passed on as an invalid QVariant, so App still
            // learns that a message came. For the empty-text marker the decoder has not run and
            // reports no error.
            const QVariant data = decode.hasError() ? QVariant() : QVariant(text);
            t->relay->post([o = t->owner, g = t->generation, id = t->velmoId, data] {
                o->onChannelMessage(g, id, false, data);
            });
        }),
        tap);
    g_signal_connect(channel, "on-message-data",
                     toCallback(+[](GstWebRTCDataChannel*, GBytes* data, gpointer d) {
                         auto* t = static_cast<ChannelTap*>(d);
                         t->inbound->fetch_add(1);
                         if (t->keepalive)
                             return;
                         gsize size = 0;
                         const auto* p = static_cast<const char*>(
                             data ? g_bytes_get_data(data, &size) : nullptr);
                         // The bytes are copied, because the GBytes is only lent for the length of
                         // the callback. A missing or empty payload becomes an empty array that is
                         // not null.
                         const QByteArray bytes =
                             p ? QByteArray(p, static_cast<qsizetype>(size)) : QByteArray("");
                         t->relay->post([o = t->owner, g = t->generation, id = t->velmoId, bytes] {
                             o->onChannelMessage(g, id, true, bytes);
                         });
                     }),
                     tap);
    g_signal_connect(channel, "on-buffered-amount-low",
                     toCallback(+[](GstWebRTCDataChannel*, gpointer d) {
                         auto* t = static_cast<ChannelTap*>(d);
                         if (t->keepalive)
                             return;
                         // The signal carries no amount; onChannelBufferedLow reads it on the main
                         // thread.
                         t->relay->post([o = t->owner, g = t->generation, id = t->velmoId] {
                             o->onChannelBufferedLow(g, id);
                         });
                     }),
                     tap);
}

namespace {

// Finds the SCTP encoders nested inside webrtcbin and flushes their input pads. They are
// recognised by factory name, since instance names are generated. A null element is accepted.
void flushDataEncoders(GstElement* webrtc) {
    if (!webrtc)
        return;
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(webrtc));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "sctpenc") == 0) {
            GstIterator* pads = gst_element_iterate_sink_pads(element);
            GValue pad = G_VALUE_INIT;
            while (gst_iterator_next(pads, &pad) == GST_ITERATOR_OK) {
                // Flush-start is not serialised with the data, so it gets through while the pad's
                // streaming thread is blocked and makes that thread return.
                gst_pad_send_event(GST_PAD(g_value_get_object(&pad)), gst_event_new_flush_start());
                g_value_reset(&pad);
            }
            g_value_unset(&pad);
            gst_iterator_free(pads);
        }
        // The iterator put a reference on the element into the value; the reset gives it up before
        // the next round fills it again.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
}

}  // namespace

// Takes the engine down and leaves the object ready for buildEngine. A second call finds no
// pipeline and just cancels timers. The order matters: timers, sender branches, flush, NULL state,
// then the references.
void PeerConnection::teardownEngine() {
    liveness_timer_.cancel();
    keepalive_timer_.cancel();
    // The next engine has to hear the peer's keep-alive again before silence counts as a dead
    // link.
    liveness_armed_ = false;
    if (!pipeline_)
        return;
    dropSenderBranches();
    // A data channel with a backlog keeps the association's encoder waiting for room that a
    // stopping transport never makes, holding its pad while the state change waits for that pad.
    // Flushing its inputs first lets it give up.
    flushDataEncoders(webrtc_);
    // Going to NULL stops webrtcbin's operation thread, so no callback of this engine runs after.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    if (keepalive_)
        g_object_unref(keepalive_);
    keepalive_ = nullptr;
    // This drops the pipeline's hold on webrtcbin too, so both pointers are cleared together and
    // later calls see that there is no engine.
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    webrtc_ = nullptr;
}

// Replaces the transport for an ICE restart. The offering side passes true and has its own
// channels created again; the answering side passes false, and its channels end. Channels the peer
// opened end in both cases, since the peer creates them anew.
void PeerConnection::rebuildEngine(bool rebindOwnChannels) {
    // The waiting promises belong to the engine about to go. A reply that still arrives finds no
    // entry in pending_ and is ignored.
    failPending(QStringLiteral("The transport was restarted"));
    // What the old association had taken but not yet sent goes with it. Such a channel cannot
    // move on as if nothing happened: it closes, so its user sees the loss instead of waiting.
    std::map<const BridgeDataChannel*, quint64> undelivered;
    // The amounts are read while the old association is still up. A channel with 4096 bytes
    // waiting lands in the map and is closed below; one with 0 can move on.
    for (const auto& record : channels_)
        if (record->engine() && record->delegateAttached)
            if (const quint64 pending = record->bufferedAmount(); pending > 0)
                undelivered[record.get()] = pending;
    teardownEngine();
    // True for any reported state but "new", so a connection that was "failed" also goes to
    // "connecting" at the end.
    const bool wasConnected = reported_connection_ != QLatin1String("new");
    // The new engine has no remote description. With the stored ufrag empty, the next one is taken
    // as a first, not as another restart.
    remote_ufrag_.clear();
    // The answering side's senders wait for the offer that names their sections.
    buildEngine(rebindOwnChannels);
    ++rebuild_count_;
    for (auto& record : channels_) {
        const auto lost = undelivered.find(record.get());
        if (lost != undelivered.end())
            log(QStringLiteral("data channel \"%1\" (%2): %3 bytes accepted before the ICE restart "
                               "were not delivered; the channel is closed")
                    .arg(record->label(), record->velmoId())
                    .arg(lost->second));
        if (rebindOwnChannels && !record->openedByPeer() && lost == undelivered.end()) {
            // The same channel (label, options, bridge id) on the new transport; App keeps its
            // handle and the peer sees a new channel with the same label arrive.
            GstWebRTCDataChannel* fresh = nullptr;
            // If no engine could be built, fresh stays null and the record falls through to the
            // closing code.
            const DataChannelOptions& o = record->options();
            GstStructure* opts = dataChannelStructure(o);
            if (webrtc_)
                g_signal_emit_by_name(webrtc_, "create-data-channel",
                                      record->label().toUtf8().constData(), opts, &fresh);
            gst_structure_free(opts);
            if (fresh) {
                attachEngineChannel(record.get(), fresh);
                // attachEngineChannel gave the record its own reference, so the one that came with
                // the signal is released.
                g_object_unref(fresh);
                record->post({{QStringLiteral("event"), QStringLiteral("dataChannelStateChanged")},
                              {QStringLiteral("id"), record->streamId()},
                              {QStringLiteral("state"), QStringLiteral("connecting")}});
                continue;
            }
        }
        // Channels that cannot move to the new transport end here, as a closed channel would.
        if (record->engine() && record->delegateAttached) {
            // Read once while the engine channel is still held; after dropEngine the id would be
            // -1 and App could not match the events to its channel.
            const int streamId = record->streamId();
            for (const char* s : {"closing", "closed"})
                record->post({{QStringLiteral("event"), QStringLiteral("dataChannelStateChanged")},
                              {QStringLiteral("id"), streamId},
                              {QStringLiteral("state"), QString::fromLatin1(s)}});
        }
        // The record itself stays in channels_, so App's handle goes on answering: its state reads
        // "closed" and a send fails with a reason.
        record->dropEngine();
    }
    // onEngineState swallows the new engine's "new", so without this App would keep seeing the old
    // transport's state until the next change.
    if (wasConnected)
        reportConnectionState(QStringLiteral("connecting"));
}

// Stores the callback and returns its number. Numbers count upwards, so a late reply cannot be
// taken for that of a newer operation.
quint64 PeerConnection::addPending(EngineCallback cb) {
    const quint64 op = next_op_++;
    pending_.emplace(op, std::move(cb));
    return op;
}

void PeerConnection::completePending(quint64 op, const EngineResult& result) {
    auto it = pending_.find(op);
    if (it == pending_.end())
        return;
    // The entry is removed before the callback runs, because the callback may start another
    // operation and change the map.
    EngineCallback cb = std::move(it->second);
    pending_.erase(it);
    cb(result);
}

void PeerConnection::failPending(const QString& why) {
    // The whole map is moved out first. Operations that a callback starts go into the emptied
    // pending_ and are not failed by this loop.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [op, cb] : pending)
        cb(EngineResult{false, {}, why});
}

namespace {

// Runs on the thread that settles the promise and turns the outcome into an EngineResult of Qt
// values, as the reply structure belongs to the promise. Any settled state other than "replied"
// becomes an error, so an interrupted operation still reaches its callback. The callback itself
// runs on the main thread through completePending.
void onPromiseReplied(GstPromise* promise, gpointer data) {
    auto* t = static_cast<PeerConnection::PromiseTap*>(data);
    EngineResult result;
    const GstPromiseResult state = gst_promise_wait(promise);  // already settled: does not block
    const GstStructure* reply =
        state == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
    if (state != GST_PROMISE_RESULT_REPLIED) {
        result.error = QStringLiteral("The operation was interrupted");
    } else if (const QString err = errorText(reply); !err.isEmpty()) {
        result.error = err;
    } else if (t->kind == PeerConnection::PromiseTap::Offer ||
               t->kind == PeerConnection::PromiseTap::Answer) {
        GstWebRTCSessionDescription* desc = nullptr;
        const char* field = t->kind == PeerConnection::PromiseTap::Offer ? "offer" : "answer";
        if (reply)
            gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
        if (auto d = toDescription(desc)) {
            result.ok = true;
            result.value = d->toMap();
        } else {
            result.error = QStringLiteral("The engine made no description");
        }
        // gst_structure_get handed out a copy of the description, so it is freed here, after its
        // text went into the result.
        if (desc)
            gst_webrtc_session_description_free(desc);
    } else if (t->kind == PeerConnection::PromiseTap::Stats) {
        result.ok = true;
        result.value = mapEngineStats(reply);
    } else {
        // A description operation reports success by a reply without an error; it has no value to
        // hand back.
        result.ok = true;
    }
    gst_promise_unref(promise);
    t->relay->post([o = t->owner, op = t->op, result] { o->completePending(op, result); });
}

}  // namespace

// Without an engine, done is called before this returns; otherwise it runs later through
// completePending. Callers have to cope with both.
void PeerConnection::startOfferOrAnswer(bool offer, EngineCallback done) {
    if (!webrtc_) {
        done(EngineResult{false, {}, QStringLiteral("The peer connection is closed")});
        return;
    }
    // The callback is registered before the signal goes out, since the engine may settle the
    // promise on its own thread before the emit returns.
    const quint64 op = addPending(std::move(done));
    auto* tap = new PromiseTap{relay_, this, op, offer ? PromiseTap::Offer : PromiseTap::Answer};
    GstPromise* promise = gst_promise_new_with_change_func(
        onPromiseReplied, tap, [](gpointer p) { delete static_cast<PromiseTap*>(p); });
    g_signal_emit_by_name(webrtc_, offer ? "create-offer" : "create-answer", nullptr, promise);
}

// Asks for the current description, which is set once an offer and answer have completed. A first
// negotiation still under way does not count, so it leads to no rebuild.
bool PeerConnection::hasRemoteDescription() const {
    if (!webrtc_)
        return false;
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc_, "current-remote-description", &desc, nullptr);
    const bool has = desc != nullptr;
    if (desc)
        gst_webrtc_session_description_free(desc);
    return has;
}

// Makes an offer, on a new transport if a restart was asked for here or earlier. The rebuild has
// to come before the sender branches and the offer, because both belong to the engine that exists
// afterwards.
void PeerConnection::createOffer(const QVariant& constraints, EngineCallback done) {
    const bool restart = wantsIceRestart(constraints) || restart_requested_;
    // The request is used up by this offer even when no negotiation has completed yet and there is
    // nothing to restart.
    restart_requested_ = false;
    // webrtcbin 1.22 ignores the ice-restart option; a fresh webrtcbin gives fresh ICE
    // credentials and gathering, while the process-wide certificate keeps the fingerprint.
    if (restart && !closed_ && hasRemoteDescription())
        rebuildEngine(true);
    // A sender that waited for the peer's offer goes into this side's own offer instead.
    if (webrtc_)
        buildMissingSenderBranches();
    startWhenSendersReady(true, std::move(done), 150);
}

void PeerConnection::createAnswer(const QVariant&, EngineCallback done) {
    // The answering side takes the DTLS server role, so the offering host is the DTLS client and
    // its channels get even stream ids: the host's first channel (App's main channel, which asks
    // for id 0) gets 0. webrtcbin ignores a requested id on a channel that is not negotiated.
    // Like an offer, the answer names each sending section's SSRC, so it waits for the caps of
    // a sender App added while answering (the microphone that joins a call).
    startWhenSendersReady(
        false,
        [done = std::move(done)](const EngineResult& r) {
            if (!r.ok) {
                done(r);
                return;
            }
            // Only the text given to App is changed, so the role takes effect when App passes this
            // description to setLocalDescription and sends it to the peer. The replacement covers
            // each media section.
            QVariantMap d = r.value.toMap();
            d.insert(QStringLiteral("sdp"), d.value(QStringLiteral("sdp"))
                                                .toString()
                                                .replace(QStringLiteral("a=setup:active"),
                                                         QStringLiteral("a=setup:passive")));
            done(EngineResult{true, d, {}});
        },
        150);
}

// Shared path of setLocalDescription and setRemoteDescription. No engine, an unknown type or
// unreadable SDP calls done at once and leaves the engine untouched; otherwise done runs when the
// promise is settled.
void PeerConnection::startDescriptionOp(bool local, const QString& type, const QString& sdp,
                                        EngineCallback done) {
    if (!webrtc_) {
        done(EngineResult{false, {}, QStringLiteral("The peer connection is closed")});
        return;
    }
    const auto t = sdpType(type);
    if (!t) {
        done(EngineResult{false, {}, QStringLiteral("Unknown description type: ") + type});
        return;
    }
    GstSDPMessage* msg = nullptr;
    // The parser may have allocated a message before it failed, so one that exists is freed on
    // this path.
    if (gst_sdp_message_new_from_text(sdp.toUtf8().constData(), &msg) != GST_SDP_OK || !msg) {
        if (msg)
            gst_sdp_message_free(msg);
        done(EngineResult{false, {}, QStringLiteral("The description is not valid SDP")});
        return;
    }
    // The description takes over msg, so freeing desc below frees both.
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(*t, msg);
    const quint64 op = addPending(std::move(done));
    auto* tap = new PromiseTap{relay_, this, op, PromiseTap::Description};
    GstPromise* promise = gst_promise_new_with_change_func(
        onPromiseReplied, tap, [](gpointer p) { delete static_cast<PromiseTap*>(p); });
    g_signal_emit_by_name(webrtc_, local ? "set-local-description" : "set-remote-description", desc,
                          promise);
    // The signal takes no ownership of desc, so this side frees it without waiting for the
    // promise.
    gst_webrtc_session_description_free(desc);
}

void PeerConnection::setLocalDescription(const QString& type, const QString& sdp,
                                         EngineCallback done) {
    const bool answer = type == QLatin1String("answer");
    // done is wrapped so that the follow-up work happens on the main thread before App hears the
    // result. If an applied answer leaves a sender held, a timer releases it after 1000 ms.
    startDescriptionOp(
        true, type, sdp, [this, answer, done = std::move(done)](const EngineResult& r) {
            if (r.ok)
                watchDtlsTransports();
            // A peer that only listens sends no RTP that would release a held sender.
            if (r.ok && answer && std::any_of(senders_.begin(), senders_.end(), [](const auto& s) {
                    return s->tap->held.load();
                }))
                hold_timer_ = clock_.singleShot(1000, [this] { releaseHeldSenders(); });
            done(r);
        });
}

void PeerConnection::setRemoteDescription(const QString& type, const QString& sdp,
                                          EngineCallback done) {
    // What webrtcbin 1.22 would fall over on never reaches it; the connection stays as it was.
    if (const std::optional<QString> refused = refuseRemoteDescription(type, sdp)) {
        log(QStringLiteral("remote description refused: ") + *refused);
        done(EngineResult{false, {}, *refused});
        return;
    }
    // The ufrag tells a restart from a plain renegotiation. With "aaaa" remembered, an offer
    // carrying "aaaa" goes to the running engine, while one carrying "bbbb" rebuilds it first.
    const QString ufrag = iceUfragOf(sdp);
    // An offer with new ICE credentials is the peer's ICE restart: webrtcbin 1.22 cannot follow
    // it on the old transport, so the answering side builds a new one too.
    if (type == QLatin1String("offer") && !closed_ && !remote_ufrag_.isEmpty() &&
        !ufrag.isEmpty() && ufrag != remote_ufrag_ && hasRemoteDescription())
        rebuildEngine(false);
    // Set after the rebuild, which clears it. A text without a ufrag leaves the remembered value
    // as it is.
    if (!ufrag.isEmpty())
        remote_ufrag_ = ufrag;
    // The peer's certificate is checked against these once a transport connects, which can
    // happen before this operation's completion reaches the main thread. (The engine itself
    // refuses a description without any.)
    const bool describes = type != QLatin1String("rollback");
    const QList<SdpFingerprint> fingerprints = sdpFingerprints(sdp);
    QList<SdpFingerprint> previous;
    if (describes && dtls_) {
        std::lock_guard lock(dtls_->mutex);
        // The old list is kept so that a refused description can be undone. The mutex guards
        // against the engine thread that checks a connecting transport.
        previous = std::exchange(dtls_->expected, fingerprints);
    }
    startDescriptionOp(false, type, sdp,
                       [this, sdp, describes, previous, guard = dtls_,
                        done = std::move(done)](const EngineResult& r) {
                           // The old fingerprints return if the engine refused the description,
                           // unless another guard has taken over. A rebuild fails this operation
                           // before it makes its new guard, so the list restored here is the one
                           // the new guard copies.
                           if (!r.ok && describes && guard == dtls_) {
                               std::lock_guard lock(guard->mutex);
                               guard->expected = previous;
                           }
                           if (r.ok) {
                               endReceiversNotSentBy(sdp);
                               watchDtlsTransports();
                           }
                           // Senders held back by a rebuilt transport go on the sections the
                           // offer made (or on their own when it failed).
                           if (webrtc_)
                               buildMissingSenderBranches();
                           done(r);
                       });
}

// True means the candidate was handed over or was an empty end mark, not that the engine could use
// it; the signal gives no answer. A leading "a=" is accepted and removed.
bool PeerConnection::addCandidate(const QString& candidate, int mlineIndex, QString* error) {
    if (!webrtc_) {
        if (error)
            *error = QStringLiteral("The peer connection is closed");
        return false;
    }
    QString line = candidate.trimmed();
    if (line.startsWith(QLatin1String("a=")))
        line = line.mid(2);
    if (line.isEmpty())
        return true;  // end of candidates: nothing to hand over
    // Foundation, component, transport, priority, address, port, the word "typ" and the type make
    // eight fields, so a shorter line cannot be a full candidate. A negative index is refused
    // before the cast would turn it into a huge unsigned one.
    if (!line.startsWith(QLatin1String("candidate:")) || line.split(QLatin1Char(' ')).size() < 8 ||
        mlineIndex < 0) {
        if (error)
            *error = QStringLiteral("Invalid candidate: ") + candidate;
        return false;
    }
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(mlineIndex),
                          line.toUtf8().constData());
    return true;
}

void PeerConnection::getStats(EngineCallback done) {
    if (!webrtc_) {
        done(EngineResult{false, {}, QStringLiteral("The peer connection is closed")});
        return;
    }
    // The bridge's own measurements join the engine's reports when they come back.
    auto withExtras = [this, done = std::move(done)](const EngineResult& r) {
        if (!r.ok) {
            done(r);
            return;
        }
        // This runs when the engine's reply arrives, on the main thread, so the channel records
        // can be read directly and show their counters at that moment.
        QVariantList reports = r.value.toList();
        SynthesisedStats extra;
        // Milliseconds become microseconds: 1500 ms gives 1500000.
        extra.timestampUs = static_cast<double>(clock_.nowMs()) * 1000.0;
        extra.roundTripSeconds = last_rtt_s_;
        for (const auto& record : channels_) {
            // Records that lost their engine are listed too, with identifier -1 and state
            // "closed", so their counters stay visible.
            extra.dataChannels.append(QVariantMap{
                {QStringLiteral("id"), QStringLiteral("data-channel-") + record->velmoId()},
                {QStringLiteral("type"), QStringLiteral("data-channel")},
                {QStringLiteral("timestamp"), extra.timestampUs},
                {QStringLiteral("values"),
                 QVariantMap{
                     {QStringLiteral("label"), record->label()},
                     {QStringLiteral("dataChannelIdentifier"), record->streamId()},
                     {QStringLiteral("state"), record->state()},
                     {QStringLiteral("messagesSent"), record->counters.messagesSent},
                     {QStringLiteral("bytesSent"), record->counters.bytesSent},
                     {QStringLiteral("messagesReceived"), record->counters.messagesReceived},
                     {QStringLiteral("bytesReceived"), record->counters.bytesReceived}}}});
        }
        addSynthesisedStats(reports, extra);
        addMediaStats(reports);
        done(EngineResult{true, reports, {}});
    };
    const quint64 op = addPending(std::move(withExtras));
    auto* tap = new PromiseTap{relay_, this, op, PromiseTap::Stats};
    GstPromise* promise = gst_promise_new_with_change_func(
        onPromiseReplied, tap, [](gpointer p) { delete static_cast<PromiseTap*>(p); });
    g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
}

void PeerConnection::setConfiguration(EngineConfiguration configuration) {
    // Stored even without an engine. buildEngine reads it again, which is when a changed STUN
    // server or relay-only setting takes effect.
    configuration_ = std::move(configuration);
    if (!webrtc_)
        return;
    // New TURN servers reach the running agent; the rest applies to the next transport.
    for (const QString& turn : configuration_.turnUrls()) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc_, "add-turn-server", turn.toUtf8().constData(), &ok);
    }
}

// Ends the connection for App, which gets its closing events from here. A second call does
// nothing.
void PeerConnection::close() {
    if (closed_)
        return;
    // Set before anything else, so that handlers and callbacks running during the steps below
    // already see a closed connection.
    closed_ = true;
    releaseSenders();
    // From here notices still on their way for these channels are dropped, and App gets no channel
    // events after the close.
    for (auto& record : channels_)
        record->delegateAttached = false;
    // A peer still being told that its certificate was refused hears it before the transport
    // goes (within the notice's own time limit).
    if (!dtls_notice_timer_.isActive())
        teardownEngine();
    failPending(QStringLiteral("The peer connection is closed"));
    // These events are posted by hand, because onEngineState ignores the engine once closed_ is
    // set.
    post({{QStringLiteral("event"), QStringLiteral("signalingState")},
          {QStringLiteral("state"), QStringLiteral("closed")}});
    post({{QStringLiteral("event"), QStringLiteral("iceConnectionState")},
          {QStringLiteral("state"), QStringLiteral("closed")}});
    reportConnectionState(QStringLiteral("closed"));
}

// Clears the data channels' event channels first, then the connection's own. The optional is empty
// afterwards, so the destructor may call this again.
void PeerConnection::detachEventChannels() {
    detachDataChannelEvents();
    if (channel_) {
        channel_->setStreamHandler(nullptr);
        channel_.reset();
    }
}

void PeerConnection::detachDataChannelEvents() {
    for (auto& record : channels_)
        record->detachEventChannel();
}

// The engine's property prefers a description still under negotiation to the current one, so
// midForMLine has text to search before the peer has answered. The property hands out a copy,
// which is freed here.
std::optional<SessionDescription> PeerConnection::localDescription() const {
    if (!webrtc_)
        return std::nullopt;
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc_, "local-description", &desc, nullptr);
    auto out = toDescription(desc);
    if (desc)
        gst_webrtc_session_description_free(desc);
    return out;
}

// Like localDescription, this may answer a remote offer that has not been answered yet, unlike
// hasRemoteDescription.
std::optional<SessionDescription> PeerConnection::remoteDescription() const {
    if (!webrtc_)
        return std::nullopt;
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc_, "remote-description", &desc, nullptr);
    auto out = toDescription(desc);
    if (desc)
        gst_webrtc_session_description_free(desc);
    return out;
}

QString PeerConnection::signalingState() const {
    if (closed_ || !webrtc_)
        return QStringLiteral("closed");
    GstWebRTCSignalingState s = GST_WEBRTC_SIGNALING_STATE_STABLE;
    g_object_get(webrtc_, "signaling-state", &s, nullptr);
    return signalingStateText(s);
}

QString PeerConnection::iceGatheringState() const {
    // Without an engine nothing more will be gathered, which "complete" expresses.
    if (!webrtc_)
        return QStringLiteral("complete");
    GstWebRTCICEGatheringState s = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc_, "ice-gathering-state", &s, nullptr);
    return iceGatheringStateText(s);
}

// A failed certificate check outranks the engine's view until App closes the connection; after
// that "closed" wins.
QString PeerConnection::iceConnectionState() const {
    if (dtls_failed_ && !closed_)
        return QStringLiteral("failed");
    if (closed_ || !webrtc_)
        return QStringLiteral("closed");
    GstWebRTCICEConnectionState s = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(webrtc_, "ice-connection-state", &s, nullptr);
    // webrtcbin leaves ICE at "new" for a session without RTP; the connection state tells more.
    if (s == GST_WEBRTC_ICE_CONNECTION_STATE_NEW) {
        if (reported_connection_ == QLatin1String("connecting"))
            return QStringLiteral("checking");
        // The remaining connection states have the same names among the ICE states, so they can be
        // returned as they are: engine ICE "new" with a reported "connected" gives "connected".
        if (reported_connection_ != QLatin1String("new"))
            return reported_connection_;
    }
    return iceConnectionStateText(s);
}

// Answers what App was last told, not the engine's property, so "disconnected" and "failed" from
// the liveness watch show here too.
QString PeerConnection::connectionState() const {
    return closed_ ? QStringLiteral("closed") : reported_connection_;
}

// Creates the engine's channel first and a record only if that worked. On failure it returns null
// with a reason, provided error is not null. The returned pointer is borrowed: channels_ owns the
// record, and closeDataChannel destroys it.
BridgeDataChannel* PeerConnection::createDataChannel(const QString& label,
                                                     const DataChannelOptions& o, QString* error) {
    if (closed_ || !webrtc_) {
        if (error)
            *error = QStringLiteral("Error: peerConnection is closed!");
        return nullptr;
    }
    // An App channel with this id would collide with the keep-alive channel, which both ends
    // create with it.
    if (o.id && *o.id == kKeepaliveStreamId) {
        if (error)
            *error = QStringLiteral("Error: data channel id is reserved!");
        return nullptr;
    }
    GstStructure* opts = dataChannelStructure(o);
    GstWebRTCDataChannel* engine = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.toUtf8().constData(), opts,
                          &engine);
    gst_structure_free(opts);
    if (!engine) {
        if (error)
            *error = QStringLiteral("Error: the engine created no data channel!");
        return nullptr;
    }
    auto record =
        std::make_unique<BridgeDataChannel>(messenger_, id_, randomUuid(true), label, o, false);
    // The record exists before the signals are connected, because the tap carries its velmoId and
    // the posted notices are matched by it.
    attachEngineChannel(record.get(), engine);
    g_object_unref(engine);
    channels_.push_back(std::move(record));
    return channels_.back().get();
}

void PeerConnection::attachEngineChannel(BridgeDataChannel* record, GstWebRTCDataChannel* channel) {
    // Stamps the record with the current generation. The tap below carries the same number, and
    // handlers act on a notice just when the two agree.
    record->setEngine(channel, generation_);
    auto* ct = new ChannelTap{relay_, this, generation_, record->velmoId(), inbound_, false};
    g_object_set_data_full(G_OBJECT(channel), "kelvo-tap", ct,
                           [](gpointer p) { delete static_cast<ChannelTap*>(p); });
    connectChannelSignals(channel, ct);
    // On an association that is already up the engine can open the channel inside
    // "create-data-channel" (a negotiated one always does), before the notice above was
    // connected; what it reached by now is told as if the notice had come.
    GstWebRTCDataChannelState now = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    g_object_get(channel, "ready-state", &now, nullptr);
    if (now != GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING && !record->openedByPeer())
        relay_->post([o = this, g = generation_, id = record->velmoId(), now] {
            o->onChannelState(g, id, static_cast<int>(now));
        });
}

// Null means no record has this id, for example because App closed the channel while a notice was
// on its way; the handlers then do nothing.
BridgeDataChannel* PeerConnection::dataChannel(const QString& velmoId) const {
    for (const auto& record : channels_)
        if (record->velmoId() == velmoId)
            return record.get();
    return nullptr;
}

void PeerConnection::closeDataChannel(const QString& velmoId) {
    for (auto it = channels_.begin(); it != channels_.end(); ++it) {
        if ((*it)->velmoId() != velmoId)
            continue;
        (*it)->close();
        // Erasing destroys the record with its event channel and engine reference. The engine's
        // later "closed" notice finds no record, so App gets no event for a channel it closed
        // itself. The iterator is invalid after this, hence the return.
        channels_.erase(it);
        return;
    }
}

// Turns a property change of the current engine into an App event. Signaling and ICE states pass
// straight through, while the connection state is filtered, because rebuilds and the liveness
// watch also have a say in it.
void PeerConnection::onEngineState(quint64 generation, const QString& property, int value) {
    // After a failed certificate check the engine's own "connected" is not the connection's.
    if (generation != generation_ || closed_ || dtls_failed_)
        return;
    if (property == QLatin1String("signaling-state")) {
        post({{QStringLiteral("event"), QStringLiteral("signalingState")},
              {QStringLiteral("state"), signalingStateText(value)}});
    } else if (property == QLatin1String("ice-connection-state")) {
        post({{QStringLiteral("event"), QStringLiteral("iceConnectionState")},
              {QStringLiteral("state"), iceConnectionStateText(value)}});
    } else if (property == QLatin1String("ice-gathering-state")) {
        post({{QStringLiteral("event"), QStringLiteral("iceGatheringState")},
              {QStringLiteral("state"), iceGatheringStateText(value)}});
    } else if (property == QLatin1String("connection-state")) {
        const QString state = peerConnectionStateText(value);
        // A rebuilt transport starts at "new"; App already saw the connection's life begin.
        if (state == QLatin1String("new") && rebuild_count_ > 0)
            return;
        // The engine never notices a dead link; while the watch says so, its "connected" stands.
        if (state == QLatin1String("connected") &&
            (reported_connection_ == QLatin1String("disconnected") ||
             reported_connection_ == QLatin1String("failed")) &&
            liveness_armed_)
            return;
        if (state == QLatin1String("connected") && !liveness_timer_.isActive()) {
            // Silence is measured from this moment. inbound_ is not reset by a rebuild, so its
            // present value is the baseline and messages of an earlier transport are not taken for
            // new life.
            last_inbound_ms_ = clock_.uptimeMs();
            last_inbound_count_ = inbound_->load();
            liveness_timer_ = clock_.repeating(bounds_.checkIntervalMs, [this] { livenessTick(); });
            keepalive_timer_ =
                clock_.repeating(bounds_.keepaliveIntervalMs, [this] { sendKeepalive(); });
            sendKeepalive();
        }
        reportConnectionState(state);
    }
}

// The engine, the liveness watch, rebuilds and close all report through here, so a repeated state
// is told once. reported_connection_ is also what those callers base their decisions on.
void PeerConnection::reportConnectionState(const QString& state) {
    if (state.isEmpty() || state == reported_connection_)
        return;
    reported_connection_ = state;
    post({{QStringLiteral("event"), QStringLiteral("peerConnectionState")},
          {QStringLiteral("state"), state}});
}

// Counts "m=" lines from 0 and returns the mid inside the wanted section. For mline 1, the second
// "m=" line raises index to 1 and the next "a=mid:" line is the answer. Gives an empty text
// without a local description or a mid.
QString PeerConnection::midForMLine(int mline) const {
    const auto local = localDescription();
    if (!local)
        return {};
    int index = -1;
    for (QString line : local->sdp.split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (line.startsWith(QLatin1String("m=")))
            ++index;
        if (index == mline && line.startsWith(QLatin1String("a=mid:")))
            return line.mid(6);
        if (index > mline)
            break;
    }
    return {};
}

void PeerConnection::onEngineCandidate(quint64 generation, int mline, const QString& candidate) {
    // An empty candidate text marks the end of gathering, which App learns from the gathering
    // state instead.
    if (generation != generation_ || closed_ || candidate.isEmpty())
        return;
    post({{QStringLiteral("event"), QStringLiteral("onCandidate")},
          {QStringLiteral("candidate"),
           QVariantMap{{QStringLiteral("candidate"), candidate},
                       {QStringLiteral("sdpMLineIndex"), mline},
                       {QStringLiteral("sdpMid"), midForMLine(mline)}}}});
}

void PeerConnection::onEngineNegotiationNeeded(quint64 generation) {
    if (generation != generation_ || closed_)
        return;
    post({{QStringLiteral("event"), QStringLiteral("onRenegotiationNeeded")}});
}

// Makes the record for a channel the peer opened. Its signals were already connected on the
// engine's thread under this velmoId, so creating the record is what lets their posts get through.
void PeerConnection::onEngineDataChannel(quint64 generation, GstWebRTCDataChannel* channel,
                                         const QString& velmoId) {
    if (generation != generation_ || closed_)
        return;
    gint streamId = -1;
    gchar* label = nullptr;
    DataChannelOptions o;
    gboolean ordered = TRUE, negotiated = FALSE;
    gint maxRetransmits = -1;
    gchar* protocol = nullptr;
    g_object_get(channel, "id", &streamId, "label", &label, "ordered", &ordered, "negotiated",
                 &negotiated, "max-retransmits", &maxRetransmits, "protocol", &protocol, nullptr);
    // g_object_get hands out copies of the two strings, so each is freed once converted.
    const QString labelText = QString::fromUtf8(label);
    g_free(label);
    o.ordered = ordered;
    o.negotiated = negotiated;
    // A negative value means no limit was set, and the option is left out.
    if (maxRetransmits >= 0)
        o.maxRetransmits = maxRetransmits;
    o.protocol = QString::fromUtf8(protocol);
    g_free(protocol);
    // A channel turned away here gets no record, so its later messages and states find none and
    // are dropped as well.
    if (streamId < 0 || streamId == kKeepaliveStreamId || !dtlsAllows())
        return;
    auto record = std::make_unique<BridgeDataChannel>(messenger_, id_, velmoId, labelText, o, true);
    // setEngine is used, not attachEngineChannel, because the tap and signals are in place;
    // connecting them again would deliver each message twice.
    record->setEngine(channel, generation);
    // The record is in the list before App hears of the channel, so App can look it up or send on
    // it straight from the event.
    channels_.push_back(std::move(record));
    post({{QStringLiteral("event"), QStringLiteral("didOpenDataChannel")},
          {QStringLiteral("id"), streamId},
          {QStringLiteral("label"), labelText},
          {QStringLiteral("velmoId"), velmoId}});
}

void PeerConnection::onChannelState(quint64 generation, const QString& velmoId, int state) {
    BridgeDataChannel* record = dataChannel(velmoId);
    // Drops notices for a channel App closed, for an earlier transport, after the connection was
    // closed, and while the certificate check does not allow traffic.
    if (!record || record->generation() != generation || !record->delegateAttached || !dtlsAllows())
        return;
    // attachEngineChannel can post "open" and the engine's notice can post it again. The second
    // has the same generation and state and stops here; a new transport has another generation, so
    // its "open" is told.
    if (record->toldGeneration == generation && record->toldState == state)
        return;
    record->toldGeneration = generation;
    record->toldState = state;
    record->post({{QStringLiteral("event"), QStringLiteral("dataChannelStateChanged")},
                  {QStringLiteral("id"), record->streamId()},
                  {QStringLiteral("state"), dataChannelStateText(state)}});
}

void PeerConnection::onChannelMessage(quint64 generation, const QString& velmoId, bool binary,
                                      const QVariant& data) {
    BridgeDataChannel* record = dataChannel(velmoId);
    if (!record || record->generation() != generation || !record->delegateAttached || !dtlsAllows())
        return;
    ++record->counters.messagesReceived;
    // Text is counted by its UTF-8 size, as send does, so a single "é" counts as 2 bytes. Text
    // that could not be decoded counts as a message with 0 bytes.
    record->counters.bytesReceived +=
        binary ? data.toByteArray().size() : data.toString().toUtf8().size();
    record->post(
        {{QStringLiteral("event"), QStringLiteral("dataChannelReceiveMessage")},
         {QStringLiteral("id"), record->streamId()},
         {QStringLiteral("type"), binary ? QStringLiteral("binary") : QStringLiteral("text")},
         {QStringLiteral("data"), data}});
}

void PeerConnection::onChannelBufferedLow(quint64 generation, const QString& velmoId) {
    BridgeDataChannel* record = dataChannel(velmoId);
    if (!record || record->generation() != generation || !record->delegateAttached)
        return;
    // This is the amount at the time of handling, which may differ from that at the signal.
    const auto amount = static_cast<qint64>(record->bufferedAmount());
    record->post({{QStringLiteral("event"), QStringLiteral("dataChannelBufferedAmountChange")},
                  {QStringLiteral("id"), record->streamId()},
                  {QStringLiteral("bufferedAmount"), amount},
                  {QStringLiteral("changedAmount"), amount}});
}

// Handles keep-alive texts on the main thread. The certificate notice is looked at first, even
// after close; everything else ends once the connection is closed.
void PeerConnection::onKeepalive(quint64 generation, const QString& text) {
    if (generation != generation_)
        return;
    // The refusal exchange goes on after App closed the connection (see onDtlsNotice).
    if (onDtlsNotice(generation, text) || closed_)
        return;
    // The peer speaks the keep-alive: from now on silence means a dead link.
    liveness_armed_ = true;
    if (text.startsWith(QLatin1String("pong:"))) {
        bool ok = false;
        const quint64 seq = text.mid(5).toULongLong(&ok);
        // With pings 4, 5 and 6 waiting and 5 sent at 2000 ms, "pong:5" at 2080 ms gives 0.08 s.
        // Pings 4 and 5 are then erased, as the channel is unreliable and an older answer may not
        // come; 6 keeps waiting. An unknown or unreadable number changes nothing.
        auto it = ok ? pings_.find(seq) : pings_.end();
        if (it != pings_.end()) {
            last_rtt_s_ = static_cast<double>(clock_.uptimeMs() - it->second) / 1000.0;
            pings_.erase(pings_.begin(), std::next(it));
        }
    }
}

void PeerConnection::onKeepaliveOpen(quint64 generation) {
    // The channel usually opens after the engine's "connected", when the first keep-alive found
    // it closed. Waiting a whole interval for the next one left the watch unarmed for that long,
    // and a link cut meanwhile went unreported for good: the first one goes now.
    if (generation == generation_ && keepalive_timer_.isActive())
        sendKeepalive();
}

// Sends one numbered ping and notes when it left. It does nothing until the channel is open, so
// the timer can call it at any moment.
void PeerConnection::sendKeepalive() {
    if (!keepalive_ || closed_)
        return;
    GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    g_object_get(keepalive_, "ready-state", &s, nullptr);
    if (s != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)
        return;
    const quint64 seq = ++ping_seq_;
    pings_[seq] = clock_.uptimeMs();
    // Answers can get lost, so the oldest entries are dropped beyond 32 and a silent peer cannot
    // make the map grow without end.
    while (pings_.size() > 32)
        pings_.erase(pings_.begin());
    const QByteArray ping = "ping:" + QByteArray::number(seq);
    gst_webrtc_data_channel_send_string_full(keepalive_, ping.constData(), nullptr);
}

// Compares the inbound count with that of the last tick. A change restarts the silence clock; no
// change lets the silence grow until it passes the two limits. The time is that of the tick which
// saw the change, so it is as exact as the check interval.
void PeerConnection::livenessTick() {
    if (closed_ || dtls_failed_)
        return;
    const qint64 now = clock_.uptimeMs();
    const quint64 count = inbound_->load();
    if (count != last_inbound_count_) {
        last_inbound_count_ = count;
        last_inbound_ms_ = now;
        // Traffic brings back "disconnected" but not "failed". After "failed" the way on is a
        // rebuilt transport, whose teardown disarms the watch.
        if (reported_connection_ == QLatin1String("disconnected"))
            reportConnectionState(QStringLiteral("connected"));
        return;
    }
    // A peer that has not spoken the keep-alive may simply be idle, so its silence proves nothing.
    if (!liveness_armed_)
        return;
    // If the limits were 5000 and 15000 ms, 4000 ms of silence would change nothing, 6000 would
    // report "disconnected" and 15000 "failed".
    const qint64 silent = now - last_inbound_ms_;
    if (silent >= bounds_.failedAfterMs) {
        if (reported_connection_ != QLatin1String("failed")) {
            // A late tick can pass both limits at once. App then still sees "disconnected" before
            // "failed", as it would with ticks on time.
            if (reported_connection_ == QLatin1String("connected"))
                reportConnectionState(QStringLiteral("disconnected"));
            reportConnectionState(QStringLiteral("failed"));
            // The ICE state is posted by hand, because the engine does not notice the dead link
            // and sends no change of its own.
            post({{QStringLiteral("event"), QStringLiteral("iceConnectionState")},
                  {QStringLiteral("state"), QStringLiteral("failed")}});
        }
    } else if (silent >= bounds_.disconnectedAfterMs &&
               reported_connection_ == QLatin1String("connected")) {
        reportConnectionState(QStringLiteral("disconnected"));
        post({{QStringLiteral("event"), QStringLiteral("iceConnectionState")},
              {QStringLiteral("state"), QStringLiteral("disconnected")}});
    }
}

}  // namespace kelvo::native
