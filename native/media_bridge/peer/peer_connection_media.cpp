// The media half of a peer connection: senders fed by local video tracks and the receive
// branches that decode the peer's video into remote tracks.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "native/media_bridge/capture/audio_capture.h"
#include "native/media_bridge/peer/peer_connection.h"
#include "native/media_bridge/tracks/audio_playout.h"
#include "native/media_bridge/tracks/audio_processing.h"
#include "native/media_bridge/tracks/encoder_settings.h"
#include "toolkit/secure_random.h"

namespace kelvo::native {

namespace {

// More tracks than a session ever carries; beyond it the queue would only grow.
constexpr std::size_t kMaxQueuedTracks = 16;

QString padMid(GstPad* pad) {
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    if (pad && g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "transceiver"))
        g_object_get(pad, "transceiver", &transceiver, nullptr);
    QString mid;
    if (transceiver) {
        gchar* m = nullptr;
        g_object_get(transceiver, "mid", &m, nullptr);
        mid = QString::fromUtf8(m ? m : "");
        g_free(m);
        gst_object_unref(transceiver);
    }
    return mid;
}

GstPadProbeReturn countBuffers(GstPad*, GstPadProbeInfo* info, gpointer data) {
    std::atomic<quint64>* counter =
        static_cast<std::shared_ptr<std::atomic<quint64>>*>(data)->get();
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
        counter->fetch_add(1);
    else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST)
        counter->fetch_add(gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info)));
    return GST_PAD_PROBE_OK;
}

// Keeps a counter alive for as long as the probe that bumps it.
void addCountingProbe(GstElement* element, const char* padName,
                      const std::shared_ptr<std::atomic<quint64>>& counter) {
    GstPad* pad = gst_element_get_static_pad(element, padName);
    if (!pad)
        return;
    gst_pad_add_probe(
        pad,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        countBuffers, new std::shared_ptr<std::atomic<quint64>>(counter),
        [](gpointer p) { delete static_cast<std::shared_ptr<std::atomic<quint64>>*>(p); });
    gst_object_unref(pad);
}

struct ReceiveTap {
    std::shared_ptr<VideoFrameSource> frames;
    std::shared_ptr<std::atomic<quint64>> decoded;
    std::shared_ptr<std::atomic<quint64>> level;  // audio: RMS of the last buffer, in millionths
};

GstFlowReturn onDecodedAudio(GstAppSink* sink, gpointer data) {
    auto* tap = static_cast<ReceiveTap*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    tap->decoded->fetch_add(1);
    // The render hooks see decoded remote audio before anything measures or plays it.
    sample =
        processAudioSample(AudioManager::sharedInstance().renderPreProcessingAdapter(), sample);
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const auto* pcm = reinterpret_cast<const qint16*>(map.data);
        const gsize n = map.size / 2;
        double sum = 0;
        for (gsize i = 0; i < n; ++i)
            sum += static_cast<double>(pcm[i]) * pcm[i];
        const double rms = n ? std::sqrt(sum / static_cast<double>(n)) / 32768.0 : 0.0;
        tap->level->store(static_cast<quint64>(rms * 1e6));
        gst_buffer_unmap(buffer, &map);
    }
    tap->frames->deliver(VideoFrame::fromAudioSample(sample));
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

GstFlowReturn onDecodedSample(GstAppSink* sink, gpointer data) {
    auto* tap = static_cast<ReceiveTap*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    tap->decoded->fetch_add(1);
    const VideoFrame frame = VideoFrame::fromSample(sample);
    if (frame.isValid())
        tap->frames->deliver(frame);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// What the sender's scale capsfilter lets through: I420, halved or more when asked.
QString scaleCapsText(double scaleDown, int width, int height) {
    QString caps = QStringLiteral("video/x-raw,format=I420");
    if (scaleDown > 1.0 && width > 0 && height > 0)
        caps += QStringLiteral(",width=%1,height=%2")
                    .arg(static_cast<int>(width / scaleDown) & ~1)
                    .arg(static_cast<int>(height / scaleDown) & ~1);
    return caps;
}

// A track's pictures carry the times of their producer (a capture counts from its own start),
// while a sender branch counts from the moment its engine started: the first engine of a
// connection starts before the capture, so the pictures look late and pass at once, but an
// engine rebuilt by an ICE restart (or another track with an older capture) sees them seconds
// ahead of its clock, and the synchronising elements behind the encoder hold them back until the
// video nearly stops. The branch's source pad is therefore shifted once so the first picture it
// takes lands at the branch's present; the steps between pictures stay as the producer made them.
// Says false while the branch has no running time yet (its engine is still starting): nothing
// could be shifted, so that picture is not taken and the next one aligns.
bool alignSenderClock(GstElement* appsrc, GstClockTime pts) {
    if (!GST_CLOCK_TIME_IS_VALID(pts))
        return true;
    const GstClockTime now = gst_element_get_current_running_time(appsrc);
    if (!GST_CLOCK_TIME_IS_VALID(now))
        return false;
    GstPad* pad = gst_element_get_static_pad(appsrc, "src");
    if (!pad)
        return true;
    gst_pad_set_offset(pad, static_cast<gint64>(now) - static_cast<gint64>(pts));
    gst_object_unref(pad);
    return true;
}

std::vector<std::pair<QString, QString>> stringToParameters(const QString& text) {
    std::vector<std::pair<QString, QString>> out;
    for (const QString& piece : text.split(QLatin1Char(';'))) {
        const QStringList kv = piece.split(QLatin1Char('='));
        if (kv.size() == 2)
            out.emplace_back(kv[0], kv[1]);
        else if (kv.size() == 1)
            out.emplace_back(QString(), kv[0]);
    }
    return out;
}

}  // namespace

// Capture frames enter through a one-buffer leaky queue, so a slow encoder drops frames instead
// of building delay; videorate caps the frame rate when "maxFramerate" asks for it (passing
// everything otherwise), before the scaler, so dropped frames cost no scaling.
QString PeerConnection::videoSenderDescription(const Sender& sender) {
    const QString head =
        QStringLiteral(
            "appsrc name=src is-live=true format=time do-timestamp=true max-buffers=2 "
            "leaky-type=downstream ! queue max-size-buffers=1 max-size-time=0 max-size-bytes=0 "
            "leaky=downstream ! videorate name=rate drop-only=true skip-to-first=true max-rate=%1 "
            "! videoscale ! capsfilter name=scale caps=\"%2\" ! ")
            .arg(sender.maxFramerate.value_or(G_MAXINT))
            .arg(scaleCapsText(sender.scaleDown,
                               sender.track ? sender.track->frames()->lastWidth() : 0,
                               sender.track ? sender.track->frames()->lastHeight() : 0));
    if (sender.codec == QLatin1String("VP8"))
        // Realtime libvpx: no look-ahead, constant bit rate, keyframes every two seconds and
        // error-resilient frames so a lost packet does not break the following ones.
        return head + QStringLiteral(
                          "vp8enc name=enc deadline=1 cpu-used=8 threads=4 lag-in-frames=0 "
                          "end-usage=cbr error-resilient=default keyframe-max-dist=60 "
                          "token-partitions=2 target-bitrate=%1 "
                          "! rtpvp8pay picture-id-mode=15-bit "
                          "! capsfilter caps=\"application/x-rtp,media=video,encoding-name=VP8,"
                          "payload=96,clock-rate=90000\"")
                          .arg(static_cast<qint64>(sender.bitrateKbps) * 1000);
    return head + QStringLiteral("x264enc name=enc ") + x264ScreenOptions(sender.bitrateKbps) +
           QStringLiteral(
               " ! video/x-h264,profile=constrained-baseline "
               "! rtph264pay config-interval=-1 aggregate-mode=zero-latency "
               "! capsfilter caps=\"application/x-rtp,media=video,encoding-name=H264,"
               "payload=96,clock-rate=90000\"");
}

QString PeerConnection::addTrack(const TrackPtr& track, const QStringList& streamIds,
                                 QString* error) {
    if (!track || !track->frames()) {
        *error = QStringLiteral("Error: peerConnection.addTrack failed!");
        return {};
    }
    if (!webrtc_) {
        *error = QStringLiteral("Error: peerConnection.addTrack failed!");
        return {};
    }
    auto sender = std::make_unique<Sender>();
    sender->id = randomUuid(true);
    sender->kind = track->kind();
    sender->track = track;
    sender->streamIds = streamIds;
    if (sender->kind == QLatin1String("audio"))
        sender->codec = QStringLiteral("OPUS");
    sender->rtp.transactionId = randomUuid(false);
    sender->rtp.codecs = {rtp::senderCodec(sender->codec)};
    // While an offer without a section of the track's kind is being answered, the sender has no
    // place in the answer; its branch waits for an offer that brings one (or for this side's own
    // next offer), so no packet of it goes out unannounced.
    if (senderWaitsForSection(sender->kind)) {
        log(QStringLiteral("sender %1: the offer being answered has no %2 section; it waits")
                .arg(sender->id, sender->kind));
    } else {
        buildSenderBranch(*sender);
        if (!sender->bin) {
            *error = QStringLiteral("Error: peerConnection.addTrack failed!");
            return {};
        }
    }
    attachSenderSink(*sender);
    const QString id = sender->id;
    senders_.push_back(std::move(sender));
    return id;
}

void PeerConnection::attachSenderSink(Sender& sender) {
    if (!sender.track || !sender.track->frames())
        return;
    // The same buffer the capture converted goes to the encoder: no copy, no second conversion.
    std::shared_ptr<SenderTap> tap = sender.tap;
    {
        std::lock_guard lock(tap->mutex);
        tap->aligned = false;  // another track's pictures count from another start
    }
    sender.sinkId = sender.track->frames()->addSink([tap](const VideoFrame& frame) {
        if (!tap->active.load() || !tap->encodingActive.load())
            return;
        std::lock_guard lock(tap->mutex);
        if (!tap->appsrc)
            return;
        if (!tap->aligned) {
            GstBuffer* buffer = gst_sample_get_buffer(frame.sample.get());
            // A picture pushed unshifted would set the branch counting from the producer's
            // clock, and every later one would be held back as early.
            if (!alignSenderClock(tap->appsrc,
                                  buffer ? GST_BUFFER_PTS(buffer) : GST_CLOCK_TIME_NONE))
                return;
            tap->aligned = true;
        }
        gst_app_src_push_sample(GST_APP_SRC(tap->appsrc), frame.sample.get());
    });
}

bool PeerConnection::replaceSenderTrack(const QString& senderId, const TrackPtr& track,
                                        QString* error) {
    for (auto& s : senders_) {
        if (s->id != senderId)
            continue;
        if (track && track->kind() != s->kind) {
            *error = QStringLiteral("Error: a %1 track cannot replace the %2 track of a sender")
                         .arg(track->kind(), s->kind);
            return false;
        }
        if (s->track == track)
            return true;
        if (s->track && s->track->frames())
            s->track->frames()->removeSink(s->sinkId);
        s->sinkId = 0;
        s->track = track;
        // The branch and the engine's pad stay: the peer keeps its track, frames come from the
        // new source (or stop).
        attachSenderSink(*s);
        applyEncoding(*s);
        return true;
    }
    *error = QStringLiteral("Error: sender not found!");
    return false;
}

bool PeerConnection::setSenderStreams(const QString& senderId, const QStringList& streamIds) {
    for (auto& s : senders_)
        if (s->id == senderId) {
            s->streamIds = streamIds;
            return true;
        }
    return false;
}

QStringList PeerConnection::senderIdsOfStream(const QString& streamId) const {
    QStringList out;
    for (const auto& s : senders_)
        if (s->streamIds.contains(streamId))
            out.append(s->id);
    return out;
}

void PeerConnection::buildSenderBranch(Sender& sender) {
    if (!pipeline_ || !webrtc_)
        return;
    const QString description = sender.kind == QLatin1String("audio")
                                    ? QStringLiteral(
                                          "appsrc name=src is-live=true format=time "
                                          "do-timestamp=true max-buffers=8 "
                                          "leaky-type=downstream ! audioconvert ! audioresample "
                                          "! opusenc name=enc ! rtpopuspay ! capsfilter "
                                          "caps=\"application/x-rtp,media=audio,"
                                          "encoding-name=OPUS,payload=111,clock-rate=48000\"")
                                    : videoSenderDescription(sender);
    GError* parseError = nullptr;
    GstElement* bin =
        gst_parse_bin_from_description(description.toUtf8().constData(), TRUE, &parseError);
    if (!bin || parseError) {
        qWarning("media bridge: the sender branch could not be made: %s",
                 parseError ? parseError->message : "unknown");
        if (parseError)
            g_error_free(parseError);
        if (bin)
            gst_object_unref(bin);
        return;
    }
    gst_bin_add(GST_BIN(pipeline_), bin);
    GstPad* src = gst_element_get_static_pad(bin, "src");
    // A codec change keeps the engine's pad (and with it the transceiver); a new sender or a
    // rebuilt transport asks for a new one.
    GstPad* sink =
        sender.enginePad ? GST_PAD(gst_object_ref(sender.enginePad)) : requestEnginePad(sender);
    const bool linked = sink && gst_pad_link(src, sink) == GST_PAD_LINK_OK;
    if (!linked) {
        gst_object_unref(src);
        if (sink) {
            if (!sender.enginePad)
                gst_element_release_request_pad(webrtc_, sink);
            gst_object_unref(sink);
        }
        gst_bin_remove(GST_BIN(pipeline_), bin);
        qWarning("media bridge: the sender branch could not be linked to the engine");
        return;
    }
    if (!sender.enginePad)
        sender.enginePad = GST_PAD(gst_object_ref(sink));
    gst_object_unref(sink);
    if (sender.codecPending->load()) {
        // Cleared when the new codec's caps pass on their way into the engine.
        gst_pad_add_probe(
            src, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
            [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
                if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
                    return GST_PAD_PROBE_OK;
                static_cast<std::shared_ptr<std::atomic<bool>>*>(data)->get()->store(false);
                return GST_PAD_PROBE_REMOVE;
            },
            new std::shared_ptr<std::atomic<bool>>(sender.codecPending),
            [](gpointer p) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(p); });
    }
    gst_pad_add_probe(
        src,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            return static_cast<std::shared_ptr<SenderTap>*>(data)->get()->held.load()
                       ? GST_PAD_PROBE_DROP
                       : GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<SenderTap>(sender.tap),
        [](gpointer p) { delete static_cast<std::shared_ptr<SenderTap>*>(p); });
    attachRtpTransformProbe(src, sender.rtpTransform);
    gst_object_unref(src);
    sender.mid = padMid(sender.enginePad);
    sender.bin = bin;
    sender.encoder = gst_bin_get_by_name(GST_BIN(bin), "enc");
    sender.scaleCaps = gst_bin_get_by_name(GST_BIN(bin), "scale");
    sender.rate = gst_bin_get_by_name(GST_BIN(bin), "rate");
    addCountingProbe(sender.encoder, "src", sender.framesSent);
    gst_element_sync_state_with_parent(bin);
    {
        GstElement* appsrc = gst_bin_get_by_name(GST_BIN(bin), "src");
        std::lock_guard lock(sender.tap->mutex);
        if (sender.tap->appsrc)
            gst_object_unref(sender.tap->appsrc);
        sender.tap->appsrc = appsrc;  // owns the reference taken by get_by_name
        sender.tap->aligned = false;
    }
}

// Takes the branch out of the pipeline (the engine's pad stays unless asked to go).
void PeerConnection::unlinkSenderBranch(Sender& s, bool releaseEnginePad) {
    {
        std::lock_guard lock(s.tap->mutex);
        if (s.tap->appsrc)
            gst_object_unref(s.tap->appsrc);
        s.tap->appsrc = nullptr;
    }
    if (s.bin && pipeline_) {
        gst_element_set_locked_state(s.bin, TRUE);
        gst_element_set_state(s.bin, GST_STATE_NULL);
        GstPad* src = gst_element_get_static_pad(s.bin, "src");
        if (s.enginePad)
            gst_pad_unlink(src, s.enginePad);
        gst_object_unref(src);
        gst_bin_remove(GST_BIN(pipeline_), s.bin);
    }
    if (s.enginePad && releaseEnginePad) {
        if (webrtc_)
            gst_element_release_request_pad(webrtc_, s.enginePad);
        gst_object_unref(s.enginePad);
        s.enginePad = nullptr;
    }
    for (GstElement** e : {&s.encoder, &s.scaleCaps, &s.rate}) {
        if (*e)
            gst_object_unref(*e);
        *e = nullptr;
    }
    s.bin = nullptr;
}

void PeerConnection::dropSenderBranches() {
    for (auto& sender : senders_) {
        {
            std::lock_guard lock(sender->tap->mutex);
            if (sender->tap->appsrc)
                gst_object_unref(sender->tap->appsrc);
            sender->tap->appsrc = nullptr;
        }
        for (GstElement** e : {&sender->encoder, &sender->scaleCaps, &sender->rate}) {
            if (*e)
                gst_object_unref(*e);
            *e = nullptr;
        }
        if (sender->enginePad)
            gst_object_unref(sender->enginePad);
        sender->enginePad = nullptr;
        sender->bin = nullptr;  // owned by the pipeline, which goes with the transport
    }
    for (auto& receiver : receivers_)
        receiver->track->end();
    receivers_.clear();
    queued_tracks_.clear();
}

bool PeerConnection::removeTrack(const QString& senderId) {
    for (auto it = senders_.begin(); it != senders_.end(); ++it) {
        if ((*it)->id != senderId)
            continue;
        Sender& s = **it;
        s.tap->active.store(false);
        if (s.track && s.track->frames())
            s.track->frames()->removeSink(s.sinkId);
        // The transceiver stops sending, so the next offer tells the peer its track has ended.
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        if (s.enginePad)
            g_object_get(s.enginePad, "transceiver", &transceiver, nullptr);
        if (transceiver) {
            g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE,
                         nullptr);
            gst_object_unref(transceiver);
        }
        unlinkSenderBranch(s, true);
        senders_.erase(it);
        return true;
    }
    return false;
}

void PeerConnection::releaseSenders() {
    for (auto& s : senders_) {
        s->tap->active.store(false);
        if (s->track && s->track->frames())
            s->track->frames()->removeSink(s->sinkId);
    }
}

bool PeerConnection::hasSender(const QString& senderId) const {
    for (const auto& s : senders_)
        if (s->id == senderId)
            return true;
    return false;
}

bool PeerConnection::setSenderParameters(const QString& senderId, const QVariantMap& parameters,
                                         QString* error) {
    Sender* sender = nullptr;
    for (auto& s : senders_)
        if (s->id == senderId)
            sender = s.get();
    if (!sender) {
        *error = QStringLiteral("Error: sender not found!");
        return false;
    }
    const rtp::Parameters next = rtp::updateParameters(sender->rtp, parameters);
    if (const QString why = rtp::unsupportedValue(next, sender->kind); !why.isEmpty()) {
        *error = QStringLiteral("Error: ") + why;
        return false;
    }
    sender->rtp = next;
    applyEncoding(*sender);
    return true;
}

// What the branch can follow of the sender's one encoding: "active" gates the frames, the bit
// rate goes to the encoder, the scale to the scaler's caps and the frame-rate cap to videorate.
// Priorities and the degradation preference have no counterpart in the branch and are kept.
void PeerConnection::applyEncoding(Sender& sender) {
    const rtp::Encoding& e = sender.rtp.encodings.front();
    sender.tap->encodingActive.store(e.active);
    if (e.maxBitrate) {
        sender.bitrateKbps = std::max<int>(1, static_cast<int>(*e.maxBitrate / 1000));
        if (sender.encoder && sender.codec == QLatin1String("VP8"))
            g_object_set(sender.encoder, "target-bitrate",
                         static_cast<gint>(std::min<qint64>(*e.maxBitrate, G_MAXINT)), nullptr);
        else if (sender.encoder && sender.codec == QLatin1String("OPUS"))
            g_object_set(sender.encoder, "bitrate",
                         static_cast<gint>(std::clamp<qint64>(*e.maxBitrate, 4000, 650000)),
                         nullptr);
        else if (sender.encoder)
            g_object_set(sender.encoder, "bitrate", static_cast<guint>(sender.bitrateKbps),
                         nullptr);
    }
    if (sender.kind != QLatin1String("video"))
        return;
    sender.scaleDown = e.scaleResolutionDownBy;
    if (sender.scaleCaps) {
        GstCaps* caps = gst_caps_from_string(
            scaleCapsText(sender.scaleDown, sender.track ? sender.track->frames()->lastWidth() : 0,
                          sender.track ? sender.track->frames()->lastHeight() : 0)
                .toUtf8()
                .constData());
        g_object_set(sender.scaleCaps, "caps", caps, nullptr);
        gst_caps_unref(caps);
    }
    if (e.maxFramerate) {
        sender.maxFramerate = static_cast<int>(std::min<double>(*e.maxFramerate, G_MAXINT));
        // videorate renegotiates its output rate, and the encoder follows the new caps.
        if (sender.rate)
            g_object_set(sender.rate, "max-rate", *sender.maxFramerate, nullptr);
    }
}

namespace {

// Whether webrtcbin has the caps of the branch that feeds `pad`, with the stream's SSRC in them.
// The sink pad keeps its caps only once the engine's own caps handler (which records them for
// the next offer) has taken them, so there is no window in which the offer could miss them.
bool engineHasSenderCaps(GstPad* pad) {
    if (!pad)
        return true;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
        return false;
    const GstStructure* s = gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    const bool named = s && gst_structure_has_field(s, "ssrc");
    gst_caps_unref(caps);
    return named;
}

}  // namespace

// An offer or answer takes a sending section's codec and SSRC from the caps that reached the
// engine. A description made before a new branch's caps arrive has no "a=ssrc" line for that
// section, and the receiving webrtcbin 1.22 then cannot tell which section a bundled stream
// belongs to: it takes the bundle's first section, and when that is the data channel (a
// renegotiation that adds the first video to a connection that began with the data channel
// alone, or an answer that adds the answerer's microphone) it crashes in its pad-added handler.
// After a codec change an offer would still name the old codec. So the description waits for
// the caps of every sender that has frames to send (a few frame intervals), never longer than the
// attempts allow.
void PeerConnection::startWhenSendersReady(bool offer, EngineCallback done, int attemptsLeft) {
    const bool pending = std::any_of(senders_.begin(), senders_.end(), [](const auto& s) {
        if (!s->bin)
            return false;
        if (s->codecPending->load())
            return true;
        const bool sending = s->track && s->tap->active.load() && s->tap->encodingActive.load();
        return sending && !engineHasSenderCaps(s->enginePad);
    });
    if (!pending || attemptsLeft <= 0 || !webrtc_) {
        if (pending)
            log(QStringLiteral("%1: made before every sender's caps reached the engine")
                    .arg(offer ? QStringLiteral("offer") : QStringLiteral("answer")));
        startOfferOrAnswer(offer, std::move(done));
        return;
    }
    // Parked with the other pending operations, so a close or a rebuilt transport answers it.
    const quint64 op = addPending(std::move(done));
    offer_waits_[op] = clock_.singleShot(20, [this, op, offer, attemptsLeft] {
        // Erasing the timer destroys this callback: only locals are used after it.
        PeerConnection* self = this;
        const quint64 id = op;
        const bool isOffer = offer;
        const int left = attemptsLeft - 1;
        self->offer_waits_.erase(id);
        auto it = self->pending_.find(id);
        if (it == self->pending_.end())
            return;
        EngineCallback cb = std::move(it->second);
        self->pending_.erase(it);
        self->startWhenSendersReady(isOffer, std::move(cb), left);
    });
}

void PeerConnection::releaseHeldSenders() {
    hold_timer_.cancel();
    for (auto& s : senders_)
        s->tap->held.store(false);
}

void PeerConnection::buildMissingSenderBranches() {
    for (auto& sender : senders_)
        if (!sender->bin && !senderWaitsForSection(sender->kind)) {
            buildSenderBranch(*sender);
            applyEncoding(*sender);
        }
}

QVariantList PeerConnection::codecCapabilities(const QString& kind) {
    if (kind == QLatin1String("video"))
        return {QVariantMap{{QStringLiteral("clockRate"), 90000},
                            {QStringLiteral("mimeType"), QStringLiteral("video/H264")},
                            {QStringLiteral("sdpFmtpLine"),
                             QStringLiteral("level-asymmetry-allowed=1;packetization-mode=1;"
                                            "profile-level-id=42e01f")}},
                QVariantMap{{QStringLiteral("clockRate"), 90000},
                            {QStringLiteral("mimeType"), QStringLiteral("video/VP8")},
                            {QStringLiteral("sdpFmtpLine"), QString()}}};
    return {
        QVariantMap{{QStringLiteral("channels"), 2},
                    {QStringLiteral("clockRate"), 48000},
                    {QStringLiteral("mimeType"), QStringLiteral("audio/opus")},
                    {QStringLiteral("sdpFmtpLine"), QStringLiteral("minptime=10;useinbandfec=1")}}};
}

PeerConnection::CodecPreferenceResult PeerConnection::setCodecPreferences(
    const QString& transceiverId, const QVariantList& codecs, QString* error) {
    Sender* sender = nullptr;
    for (auto& s : senders_)
        if (padMid(s->enginePad) == transceiverId) {
            sender = s.get();
            break;
        }
    Receiver* receiver = nullptr;
    if (!sender)
        for (auto& r : receivers_)
            if (r->mid == transceiverId) {
                receiver = r.get();
                break;
            }
    if (!sender && !receiver)
        return CodecPreferenceResult::NoTransceiver;
    const QString transceiverKind = sender ? sender->kind : receiver->track->kind();

    // Each wanted codec is matched against the capabilities: same name, same kind, and every
    // format parameter the capability has is wanted with the same value.
    QStringList chosen;
    for (const QVariant& entry : codecs) {
        const QVariantMap c = entry.toMap();
        const QStringList mime =
            c.value(QStringLiteral("mimeType")).toString().split(QLatin1Char('/'));
        if (mime.size() != 2)
            continue;  // no kind/name to match
        const QString kind = mime[0].toLower();
        const QString name = mime[1];
        const QString fmtp = c.value(QStringLiteral("sdpFmtpLine")).toString();
        const auto wanted =
            fmtp.isEmpty() ? std::vector<std::pair<QString, QString>>{} : stringToParameters(fmtp);
        for (const QVariant& capability :
             codecCapabilities(kind == QLatin1String("video") ? kind : QStringLiteral("audio"))) {
            const QVariantMap cap = capability.toMap();
            const QStringList capMime =
                cap.value(QStringLiteral("mimeType")).toString().split(QLatin1Char('/'));
            if (capMime.value(0) != kind || capMime.value(1) != name)
                continue;
            const QString capFmtp = cap.value(QStringLiteral("sdpFmtpLine")).toString();
            bool matches = true;
            if (!capFmtp.isEmpty())
                for (const auto& [key, value] : stringToParameters(capFmtp))
                    matches =
                        matches && std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) {
                            return w.first == key && w.second == value;
                        });
            if (matches) {
                chosen.append(name.toUpper());
                break;
            }
        }
    }
    if (!sender)
        return CodecPreferenceResult::Applied;  // a receiver decodes whatever was negotiated
    if (transceiverKind != QLatin1String("video"))
        return CodecPreferenceResult::Applied;  // audio has one codec
    for (const QString& codec : chosen)
        if (codec != QLatin1String("H264") && codec != QLatin1String("VP8")) {
            *error = QStringLiteral("A video sender cannot use ") + codec;
            return CodecPreferenceResult::Refused;
        }
    // An empty list goes back to the default.
    const QString codec = chosen.isEmpty() ? QStringLiteral("H264") : chosen.first();
    if (codec == sender->codec)
        return CodecPreferenceResult::Applied;
    // The peer's decoder was chosen when the first negotiation named the codec; it cannot follow
    // a change of codec on the same transceiver.
    if (hasRemoteDescription()) {
        *error = QStringLiteral("The codec of a negotiated sender cannot change");
        return CodecPreferenceResult::Refused;
    }
    sender->codec = codec;
    sender->rtp.codecs = {rtp::senderCodec(codec)};
    if (sender->bin) {
        sender->codecPending->store(true);
        unlinkSenderBranch(*sender, false);
        buildSenderBranch(*sender);
        if (!sender->bin) {
            sender->codecPending->store(false);
            *error = QStringLiteral("The engine cannot encode ") + codec;
            return CodecPreferenceResult::Refused;
        }
    }
    return CodecPreferenceResult::Applied;
}

QVariantMap PeerConnection::senderMap(const Sender& s) const {
    return {{QStringLiteral("senderId"), s.id},
            {QStringLiteral("ownsTrack"), true},
            {QStringLiteral("rtpParameters"), rtp::parametersToMap(s.rtp)},
            {QStringLiteral("track"), s.track ? s.track->toMap() : QVariantMap{}},
            {QStringLiteral("dtmfSender"), QVariantMap{{QStringLiteral("dtmfSenderId"), s.id},
                                                       {QStringLiteral("interToneGap"), 0.0},
                                                       {QStringLiteral("duration"), 0.0}}}};
}

QVariantList PeerConnection::senderMaps() const {
    QVariantList out;
    for (const auto& s : senders_)
        out.append(senderMap(*s));
    return out;
}

QVariantList PeerConnection::receiverMaps() const {
    QVariantList out;
    for (const auto& r : receivers_)
        out.append(QVariantMap{{QStringLiteral("receiverId"), r->id},
                               {QStringLiteral("rtpParameters"), QVariantMap{}},
                               {QStringLiteral("track"), r->track->toMap()}});
    return out;
}

namespace {

QString directionText(GstWebRTCRTPTransceiverDirection d) {
    switch (d) {
        case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV:
            return QStringLiteral("sendrecv");
        case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY:
            return QStringLiteral("sendonly");
        case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY:
            return QStringLiteral("recvonly");
        default:
            return QStringLiteral("inactive");
    }
}

GstWebRTCRTPTransceiverDirection directionOf(const QString& text) {
    if (text == QLatin1String("sendrecv"))
        return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
    if (text == QLatin1String("sendonly"))
        return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
    if (text == QLatin1String("recvonly"))
        return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
    return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
}

QString midOf(GstWebRTCRTPTransceiver* t) {
    gchar* m = nullptr;
    g_object_get(t, "mid", &m, nullptr);
    const QString mid = QString::fromUtf8(m ? m : "");
    g_free(m);
    return mid;
}

// The engine's transceivers in its order, each with a reference the caller drops.
std::vector<GstWebRTCRTPTransceiver*> engineTransceivers(GstElement* webrtc) {
    std::vector<GstWebRTCRTPTransceiver*> out;
    if (!webrtc)
        return out;
    GArray* list = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceivers", &list);
    if (!list)
        return out;
    for (guint i = 0; i < list->len; ++i)
        out.push_back(static_cast<GstWebRTCRTPTransceiver*>(
            gst_object_ref(g_array_index(list, GstWebRTCRTPTransceiver*, i))));
    g_array_unref(list);
    return out;
}

}  // namespace

GstWebRTCRTPTransceiver* PeerConnection::transceiverFor(const QString& mid) const {
    GstWebRTCRTPTransceiver* found = nullptr;
    for (GstWebRTCRTPTransceiver* t : engineTransceivers(webrtc_)) {
        if (!found && midOf(t) == mid)
            found = t;
        else
            gst_object_unref(t);
    }
    return found;
}

namespace {

// Whether the peer's offered section takes media from us: neither "sendonly" nor "inactive".
bool sectionReceives(const GstSDPMedia* media) {
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
        const char* key = gst_sdp_media_get_attribute(media, a)->key;
        if (g_strcmp0(key, "sendonly") == 0 || g_strcmp0(key, "inactive") == 0)
            return false;
    }
    return true;
}

}  // namespace

std::optional<unsigned int> PeerConnection::sectionForSender(const QString& kind) const {
    if (!webrtc_)
        return std::nullopt;
    GstWebRTCSignalingState state = GST_WEBRTC_SIGNALING_STATE_STABLE;
    g_object_get(webrtc_, "signaling-state", &state, nullptr);
    if (state != GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER)
        return std::nullopt;
    GstWebRTCSessionDescription* remote = nullptr;
    g_object_get(webrtc_, "remote-description", &remote, nullptr);
    if (!remote)
        return std::nullopt;
    const std::vector<GstWebRTCRTPTransceiver*> transceivers = engineTransceivers(webrtc_);
    std::optional<unsigned int> found;
    for (guint i = 0; remote->sdp && !found && i < gst_sdp_message_medias_len(remote->sdp); ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(remote->sdp, i);
        // Port 0 rejects a section unless it only rides on the bundle (webrtcbin's later
        // sections).
        const bool rejected = gst_sdp_media_get_port(media) == 0 &&
                              !gst_sdp_media_get_attribute_val(media, "bundle-only");
        if (kind != QString::fromUtf8(gst_sdp_media_get_media(media)) || rejected ||
            !sectionReceives(media))
            continue;
        // A section negotiated before keeps its direction: webrtcbin 1.22 refuses to change a
        // negotiated direction ("transceiver direction changes are not implemented"), so only a
        // section new in this offer can take the track.
        const bool negotiated = std::any_of(transceivers.begin(), transceivers.end(), [&](auto* t) {
            guint line = G_MAXUINT;
            g_object_get(t, "mlineindex", &line, nullptr);
            return line == i;
        });
        if (!negotiated)
            found = i;
    }
    for (GstWebRTCRTPTransceiver* t : transceivers)
        gst_object_unref(t);
    gst_webrtc_session_description_free(remote);
    return found;
}

bool PeerConnection::senderWaitsForSection(const QString& kind) const {
    if (!webrtc_)
        return false;
    GstWebRTCSignalingState state = GST_WEBRTC_SIGNALING_STATE_STABLE;
    g_object_get(webrtc_, "signaling-state", &state, nullptr);
    if (state != GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER)
        return false;
    return !sectionForSender(kind).has_value();
}

// A sender App adds while the peer's offer is being answered goes on the first section of its
// kind that is new in that offer and takes media from us: the engine's pad is asked for by the
// section's line ("sink_N"), and the answer waits until the branch's caps reached that pad, so
// the answering webrtcbin 1.22 takes the pad's transceiver for the offered section (it matches an
// unassociated transceiver by its caps) and names its SSRC. A pad without caps when the answer is
// made gets a transceiver of its own, which no description names; its packets still go out on the
// bundle, and the offering webrtcbin 1.22, finding their SSRC in no section, takes them for the
// bundle's first one (with a data channel there, its engine stops).
//
// Such a sender's RTP is held back when the connection carried no RTP section before this
// answer: the offering webrtcbin 1.22 links its transport's RTP path only while it applies the
// answer, and an SSRC whose first packet reaches that transport a moment earlier is never passed
// on (its SRTP stream is set up, its RTP session never sees it: the peer hears nothing for good).
// The RTP goes out once the peer's own RTP arrives (its engine has applied the answer), or a
// second after the answer was applied here for a peer that only listens.
GstPad* PeerConnection::requestEnginePad(Sender& sender) {
    const std::optional<unsigned int> mline = sectionForSender(sender.kind);
    if (!mline)
        return gst_element_request_pad_simple(webrtc_, "sink_%u");
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc_, "current-local-description", &local, nullptr);
    bool carriedRtp = false;
    for (guint i = 0; local && local->sdp && i < gst_sdp_message_medias_len(local->sdp); ++i) {
        const QString media =
            QString::fromUtf8(gst_sdp_media_get_media(gst_sdp_message_get_media(local->sdp, i)));
        carriedRtp =
            carriedRtp || media == QLatin1String("audio") || media == QLatin1String("video");
    }
    if (local)
        gst_webrtc_session_description_free(local);
    sender.tap->held.store(!carriedRtp);
    const QByteArray name = QByteArray("sink_") + QByteArray::number(*mline);
    if (GstPad* pad = gst_element_request_pad_simple(webrtc_, name.constData()))
        return pad;
    // The engine refused the line: the sender gets a pad as any other.
    log(QStringLiteral("sender: the engine refused pad %1").arg(QString::fromLatin1(name)));
    return gst_element_request_pad_simple(webrtc_, "sink_%u");
}

bool PeerConnection::hasTransceiver(const QString& mid) const {
    GstWebRTCRTPTransceiver* t = transceiverFor(mid);
    if (t)
        gst_object_unref(t);
    return t != nullptr;
}

bool PeerConnection::setTransceiverDirection(const QString& mid, const QString& direction) {
    GstWebRTCRTPTransceiver* t = transceiverFor(mid);
    if (!t)
        return false;
    if (!stopped_mids_.contains(mid))
        g_object_set(t, "direction", directionOf(direction), nullptr);
    gst_object_unref(t);
    return true;
}

std::optional<QString> PeerConnection::transceiverCurrentDirection(const QString& mid) const {
    GstWebRTCRTPTransceiver* t = transceiverFor(mid);
    if (!t)
        return std::nullopt;
    GstWebRTCRTPTransceiverDirection d = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE;
    g_object_get(t, "current-direction", &d, nullptr);
    gst_object_unref(t);
    if (stopped_mids_.contains(mid))
        return QStringLiteral("stopped");
    if (d == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE)
        return std::nullopt;
    return directionText(d);
}

QString PeerConnection::transceiverDirection(const QString& mid) const {
    if (stopped_mids_.contains(mid))
        return QStringLiteral("stopped");
    GstWebRTCRTPTransceiver* t = transceiverFor(mid);
    if (!t)
        return {};
    GstWebRTCRTPTransceiverDirection d = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE;
    g_object_get(t, "direction", &d, nullptr);
    gst_object_unref(t);
    return directionText(d);
}

bool PeerConnection::stopTransceiver(const QString& mid) {
    GstWebRTCRTPTransceiver* t = transceiverFor(mid);
    if (!t)
        return false;
    // webrtcbin 1.22 has no stop: the transceiver goes inactive for good, so the next
    // negotiation tells the peer that nothing flows on it any more.
    g_object_set(t, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
    gst_object_unref(t);
    if (!stopped_mids_.contains(mid))
        stopped_mids_.append(mid);
    for (auto& s : senders_)
        if (padMid(s->enginePad) == mid)
            s->tap->encodingActive.store(false);
    return true;
}

QVariantMap PeerConnection::addTransceiver(const QString& kind, const QString& direction) {
    if (!webrtc_)
        return {};
    const bool audio = kind == QLatin1String("audio");
    GstCaps* caps = gst_caps_from_string(
        audio ? "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000"
              : "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000");
    GstWebRTCRTPTransceiver* t = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", directionOf(direction), caps, &t);
    gst_caps_unref(caps);
    if (!t)
        return {};
    const QVariantMap map = transceiverMap(t);
    gst_object_unref(t);
    return map;
}

QVariantMap PeerConnection::transceiverMap(GstWebRTCRTPTransceiver* t) const {
    const QString mid = midOf(t);
    QVariantMap sender;
    for (const auto& s : senders_) {
        GstWebRTCRTPTransceiver* own = nullptr;
        if (s->enginePad)
            g_object_get(s->enginePad, "transceiver", &own, nullptr);
        if (own == t)
            sender = senderMap(*s);
        if (own)
            gst_object_unref(own);
    }
    QVariantMap receiver;
    for (const auto& r : receivers_)
        if (!mid.isEmpty() && r->mid == mid)
            receiver = QVariantMap{{QStringLiteral("receiverId"), r->id},
                                   {QStringLiteral("rtpParameters"), QVariantMap{}},
                                   {QStringLiteral("track"), r->track->toMap()}};
    GstWebRTCRTPTransceiverDirection d = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE;
    g_object_get(t, "direction", &d, nullptr);
    return {{QStringLiteral("transceiverId"), mid},
            {QStringLiteral("mid"), mid},
            {QStringLiteral("direction"),
             stopped_mids_.contains(mid) ? QStringLiteral("stopped") : directionText(d)},
            {QStringLiteral("sender"), sender},
            {QStringLiteral("receiver"), receiver}};
}

QVariantList PeerConnection::transceiverMaps() const {
    QVariantList out;
    for (GstWebRTCRTPTransceiver* t : engineTransceivers(webrtc_)) {
        out.append(transceiverMap(t));
        gst_object_unref(t);
    }
    return out;
}

void PeerConnection::endReceiversNotSentBy(const QString& remoteSdp) {
    // Each media section's mid and whether the peer still sends on it.
    QString mid;
    bool sends = true;
    auto finish = [&] {
        if (mid.isEmpty() || sends)
            return;
        for (auto& r : receivers_)
            if (r->mid == mid)
                r->track->end();
    };
    for (QString line : remoteSdp.split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (line.startsWith(QLatin1String("m="))) {
            finish();
            mid.clear();
            sends = true;
        } else if (line.startsWith(QLatin1String("a=mid:"))) {
            mid = line.mid(6);
        } else if (line == QLatin1String("a=inactive") || line == QLatin1String("a=recvonly")) {
            sends = false;
        }
    }
    finish();
}

TrackPtr PeerConnection::remoteTrack(const QString& trackId) const {
    for (const auto& r : receivers_)
        if (r->track->id() == trackId)
            return r->track;
    return {};
}

bool PeerConnection::carriesTrack(const QString& trackId) const {
    for (const auto& s : senders_)
        if (s->track && s->track->id() == trackId)
            return true;
    return static_cast<bool>(remoteTrack(trackId));
}

std::vector<TrackPtr> PeerConnection::remoteTracksOfStream(const QString& streamId) const {
    std::vector<TrackPtr> out;
    if (streamId != id_)
        return out;
    for (const TrackPtr& t : remoteTracks())
        if (t->readyState() == QLatin1String("live"))
            out.push_back(t);
    return out;
}

std::vector<TrackPtr> PeerConnection::remoteTracks() const {
    std::vector<TrackPtr> out;
    for (const auto& r : receivers_)
        out.push_back(r->track);
    return out;
}

// On a streaming thread (or the engine's): the decoding branch is linked here at once, so no
// early packet is lost; the track itself is registered on the main thread.
void PeerConnection::onEnginePadAdded(GstElement* webrtc, GstPad* pad, void* data) {
    auto* t = static_cast<Tap*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const GstStructure* s = caps ? gst_caps_get_structure(caps, 0) : nullptr;
    const QString media = QString::fromUtf8(s ? gst_structure_get_string(s, "media") : "");
    const QString encoding =
        QString::fromUtf8(s ? gst_structure_get_string(s, "encoding-name") : "").toUpper();
    if (caps)
        gst_caps_unref(caps);

    GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(webrtc));
    if (!pipeline)
        return;
    QString description;
    const bool video = media == QLatin1String("video");
    // The decoder follows the negotiated encoding. x264's zerolatency output carries one slice
    // per encoder thread, so slice threads decode a frame in parallel without the frames of delay
    // that frame threading adds. The decoded I420 planes go on as they are (the videoconvert
    // passes them through; it only works for a decoder that gives another layout): the views
    // draw I420 themselves, so no frame is converted that nobody shows.
    if (video && encoding == QLatin1String("H264"))
        description = QStringLiteral(
            "queue ! rtph264depay ! h264parse ! avdec_h264 name=dec thread-type=slice "
            "max-threads=4 ! videoconvert n-threads=4 ! video/x-raw,format=I420 "
            "! appsink name=sink sync=false drop=true max-buffers=1");
    else if (video && encoding == QLatin1String("VP8"))
        description = QStringLiteral(
            "queue ! rtpvp8depay ! vp8dec name=dec threads=4 ! videoconvert n-threads=4 "
            "! video/x-raw,format=I420 ! appsink name=sink sync=false drop=true max-buffers=1");
    else if (media == QLatin1String("audio") && encoding == QLatin1String("OPUS"))
        description = QStringLiteral(
            "queue ! rtpopusdepay ! opusdec ! audioconvert ! audioresample "
            "! audio/x-raw,format=S16LE,channels=1,rate=48000 "
            "! appsink name=sink sync=false drop=true max-buffers=4");
    else
        description = QStringLiteral("fakesink sync=false");
    const bool audio = media == QLatin1String("audio") && encoding == QLatin1String("OPUS");
    GError* parseError = nullptr;
    GstElement* bin =
        gst_parse_bin_from_description(description.toUtf8().constData(), TRUE, &parseError);
    if (parseError)
        g_error_free(parseError);
    if (!bin) {
        gst_object_unref(pipeline);
        return;
    }
    auto frames = std::make_shared<VideoFrameSource>();
    auto decoded = std::make_shared<std::atomic<quint64>>(0);
    auto level = std::make_shared<std::atomic<quint64>>(0);
    if (GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "sink")) {
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = audio ? onDecodedAudio : onDecodedSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks,
                                   new ReceiveTap{frames, decoded, level},
                                   [](gpointer p) { delete static_cast<ReceiveTap*>(p); });
        gst_object_unref(sink);
    }
    gst_bin_add(GST_BIN(pipeline), bin);
    gst_element_sync_state_with_parent(bin);
    // Before the link, so no packet of the track passes untransformed.
    auto rtpSlot = std::make_shared<RtpTransformSlot>();
    if (video || audio)
        attachRtpTransformProbe(pad, rtpSlot);
    GstPad* sinkPad = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
    gst_object_unref(pipeline);
    if (!video && !audio)
        return;
    const QString mid = padMid(pad);
    const QString trackId = randomUuid(true);
    const QString kind = video ? QStringLiteral("video") : QStringLiteral("audio");
    t->relay->post([o = t->owner, g = t->generation, mid, kind, trackId, frames, decoded, level] {
        o->onEngineTrack(g, mid, kind, trackId, frames, decoded, level);
    });
    t->relay->post([o = t->owner, g = t->generation, trackId, rtpSlot] {
        o->adoptReceiverRtpSlot(g, trackId, rtpSlot);
    });
}

void PeerConnection::onEngineTrack(quint64 generation, const QString& mid, const QString& kind,
                                   const QString& trackId, std::shared_ptr<VideoFrameSource> frames,
                                   std::shared_ptr<std::atomic<quint64>> decoded,
                                   std::shared_ptr<std::atomic<quint64>> level) {
    if (generation != generation_ || closed_ || !dtlsAllows())
        return;
    // The peer's RTP arrives: its engine has applied our answer and takes ours too.
    releaseHeldSenders();
    auto track = std::make_shared<MediaTrack>(trackId, kind, true);
    track->setFrames(std::move(frames));
    if (kind == QLatin1String("audio")) {
        // Heard on this machine as the engine of a call would play it; without a sound server
        // the track is only measured and handed to the hooks.
        QString why;
        if (auto playout =
                AudioPlayout::start(track->frames(), audio_output_ ? audio_output_() : QString(),
                                    track->volume(), &why))
            track->setPlayout(std::move(playout));
        else if (AudioCapture::soundServerAvailable())
            qWarning("media bridge: remote audio is not played: %s", qPrintable(why));
    }
    auto receiver = std::make_unique<Receiver>();
    receiver->id = randomUuid(true);
    receiver->mid = mid;
    receiver->track = track;
    receiver->framesDecoded = std::move(decoded);
    receiver->audioLevel = std::move(level);
    const QVariantMap receiverMap{{QStringLiteral("receiverId"), receiver->id},
                                  {QStringLiteral("rtpParameters"), QVariantMap{}},
                                  {QStringLiteral("track"), track->toMap()}};
    receivers_.push_back(std::move(receiver));
    // Registered whether or not App listens, so a late listener still finds it in the
    // receivers; the event itself follows the connection's event rules.
    const QVariantMap stream{
        {QStringLiteral("streamId"), id_},
        {QStringLiteral("ownerTag"), id_},
        {QStringLiteral("audioTracks"),
         kind == QLatin1String("audio") ? QVariantList{track->toMap()} : QVariantList{}},
        {QStringLiteral("videoTracks"),
         kind == QLatin1String("video") ? QVariantList{track->toMap()} : QVariantList{}}};
    QVariantMap event{{QStringLiteral("event"), QStringLiteral("onTrack")},
                      {QStringLiteral("track"), track->toMap()},
                      {QStringLiteral("receiver"), receiverMap},
                      {QStringLiteral("streams"), QVariantList{stream}},
                      {QStringLiteral("transceiver"),
                       QVariantMap{{QStringLiteral("transceiverId"), mid},
                                   {QStringLiteral("mid"), mid},
                                   {QStringLiteral("direction"), QStringLiteral("recvonly")},
                                   {QStringLiteral("sender"), QVariantMap{}},
                                   {QStringLiteral("receiver"), receiverMap}}}};
    // A track that arrives before App listens would otherwise be lost for good (connected, no
    // picture): the event waits, like a data channel's, until a listener attaches.
    if (events_->hasListener()) {
        post(event);
        return;
    }
    if (queued_tracks_.size() >= kMaxQueuedTracks) {
        qWarning("media bridge: too many tracks wait for a listener; the oldest is dropped");
        queued_tracks_.erase(queued_tracks_.begin());
    }
    queued_tracks_.push_back(std::move(event));
}

void PeerConnection::flushQueuedTracks() {
    for (QVariantMap& event : std::exchange(queued_tracks_, {})) {
        // Tracks that ended meanwhile (a rebuilt transport) are not announced.
        const QString trackId =
            event.value(QStringLiteral("track")).toMap().value(QStringLiteral("id")).toString();
        if (remoteTrack(trackId))
            post(event);
    }
}

void PeerConnection::addMediaStats(QVariantList& reports) {
    const qint64 now = clock_.nowMs();
    auto rate = [&](const QString& key, quint64 frames) {
        RateSample& last = rate_samples_[key];
        double fps = 0;
        if (last.atMs > 0 && now > last.atMs)
            fps = static_cast<double>(frames - last.frames) * 1000.0 /
                  static_cast<double>(now - last.atMs);
        last = {frames, now};
        return std::round(fps * 10.0) / 10.0;
    };
    auto attach = [&](const QString& type, const QString& idPrefix, const QString& key,
                      const QVariantMap& values) {
        // Into the engine's own report of that type when there is one per direction, else new.
        for (QVariant& entry : reports) {
            QVariantMap r = entry.toMap();
            if (r.value(QStringLiteral("type")).toString() != type)
                continue;
            QVariantMap v = r.value(QStringLiteral("values")).toMap();
            if (v.contains(QStringLiteral("framesDecoded")) ||
                v.contains(QStringLiteral("framesSent")) ||
                v.contains(QStringLiteral("audioLevel")))
                continue;
            if (v.contains(QStringLiteral("kind")) &&
                v.value(QStringLiteral("kind")) != values.value(QStringLiteral("kind")))
                continue;
            for (auto it = values.begin(); it != values.end(); ++it)
                v.insert(it.key(), it.value());
            r.insert(QStringLiteral("values"), v);
            entry = r;
            return;
        }
        reports.append(QVariantMap{{QStringLiteral("id"), idPrefix + key},
                                   {QStringLiteral("type"), type},
                                   {QStringLiteral("timestamp"), static_cast<double>(now) * 1000.0},
                                   {QStringLiteral("values"), values}});
    };
    for (const auto& s : senders_) {
        if (s->kind != QLatin1String("video"))
            continue;
        const quint64 sent = s->framesSent->load();
        attach(QStringLiteral("outbound-rtp"), QStringLiteral("outbound-rtp-video-"), s->id,
               {{QStringLiteral("kind"), QStringLiteral("video")},
                {QStringLiteral("mediaType"), QStringLiteral("video")},
                {QStringLiteral("trackIdentifier"), s->track ? s->track->id() : QString()},
                {QStringLiteral("framesSent"), static_cast<qulonglong>(sent)},
                {QStringLiteral("framesEncoded"), static_cast<qulonglong>(sent)},
                {QStringLiteral("framesPerSecond"), rate(s->id, sent)},
                {QStringLiteral("qualityLimitationReason"), QStringLiteral("none")}});
    }
    for (const auto& r : receivers_) {
        if (r->track->kind() == QLatin1String("audio")) {
            attach(
                QStringLiteral("inbound-rtp"), QStringLiteral("inbound-rtp-audio-"), r->id,
                {{QStringLiteral("kind"), QStringLiteral("audio")},
                 {QStringLiteral("mediaType"), QStringLiteral("audio")},
                 {QStringLiteral("trackIdentifier"), r->track->id()},
                 {QStringLiteral("audioLevel"), static_cast<double>(r->audioLevel->load()) / 1e6}});
            continue;
        }
        const quint64 decoded = r->framesDecoded->load();
        QVariantMap values{{QStringLiteral("kind"), QStringLiteral("video")},
                           {QStringLiteral("mediaType"), QStringLiteral("video")},
                           {QStringLiteral("trackIdentifier"), r->track->id()},
                           {QStringLiteral("framesDecoded"), static_cast<qulonglong>(decoded)},
                           {QStringLiteral("framesPerSecond"), rate(r->id, decoded)},
                           // Replaced undrawn in a view by a newer frame: the viewer fell behind.
                           {QStringLiteral("framesDropped"),
                            static_cast<qulonglong>(r->track->frames()->framesDropped())}};
        if (const int w = r->track->frames()->lastWidth(); w > 0) {
            values.insert(QStringLiteral("frameWidth"), w);
            values.insert(QStringLiteral("frameHeight"), r->track->frames()->lastHeight());
        }
        attach(QStringLiteral("inbound-rtp"), QStringLiteral("inbound-rtp-video-"), r->id, values);
    }
}

}  // namespace kelvo::native
