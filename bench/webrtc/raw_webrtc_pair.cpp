/*
 * Drives webrtcbin directly in two ways: a pair whose two ends live in this process, and a single
 * end that talks to its peer through signal maps. Both follow the same path: the offerer creates
 * its data channel, descriptions are exchanged, ICE candidates are passed across, and then
 * messages flow while a received-bytes counter grows. Callbacks run on GStreamer's threads, so the
 * counters and open flags are atomic, and candidates or a late channel pass under a mutex. The
 * pair needs connect() to succeed before transfer(); the end needs start() on the offerer, and
 * onSignal() for whatever the peer sends.
 */
#include "raw_webrtc_pair.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "native/media_bridge/gst_runtime.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

namespace {

// Candidates wait here between the gathering callbacks and the loop in connect(). Each entry is a
// media line index and the candidate text, listed under the side that must receive it, not the
// side that found it.
struct Pending {
    std::mutex m;
    std::vector<std::pair<guint, std::string>> toA, toB;
};
// One instance serves the whole process, because the callbacks carry a side flag and no pair; this
// relies on one pair negotiating at a time.
Pending pending;

// Call sites put + before a captureless lambda to turn it into a plain function pointer, from
// which Fn can be deduced. State therefore reaches a callback through its user data pointer.
template <typename Fn>
GCallback cb(Fn* f) {
    return reinterpret_cast<GCallback>(f);
}

// Emits the action with a promise and blocks until it is answered. The description read from the
// reply is the caller's own copy, so it outlives the promise and the caller frees it. Null means
// there was no reply or it lacked the field.
GstWebRTCSessionDescription* waitDescription(GstElement* webrtc, const char* action,
                                             const char* field) {
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc, action, nullptr, p);
    gst_promise_wait(p);  // the bench's main thread may wait; webrtcbin's threads never do
    GstWebRTCSessionDescription* d = nullptr;
    if (const GstStructure* r = gst_promise_get_reply(p))
        gst_structure_get(r, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
    gst_promise_unref(p);
    return d;
}

// Waits for the promise so that the next negotiation step starts after this one has been
// processed. The caller keeps ownership of d, which lets connect() apply one offer to both sides
// before freeing it.
void setDescription(GstElement* webrtc, const char* action, GstWebRTCSessionDescription* d) {
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc, action, d, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
}

RawWebrtcPair::Side makeSide(bool isA) {
    RawWebrtcPair::Side s;
    s.pipeline = gst_pipeline_new(nullptr);
    s.webrtc = gst_element_factory_make("webrtcbin", nullptr);
    g_object_set(s.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    kelvo::native::switchOffUpnp(s.webrtc);
    // The bin takes over the element's floating reference, so s.webrtc is a borrowed pointer that
    // lives as long as the pipeline.
    gst_bin_add(GST_BIN(s.pipeline), s.webrtc);
    g_signal_connect(s.webrtc, "on-ice-candidate",
                     cb(+[](GstElement*, guint mline, gchar* c, gpointer d) {
                         // The user data is just a flag and is never dereferenced: A passes 1, so
                         // its candidates go to toB; B passes null, so its candidates go to toA.
                         std::lock_guard lock(pending.m);
                         (d ? pending.toB : pending.toA).emplace_back(mline, c);
                     }),
                     isA ? reinterpret_cast<gpointer>(1) : nullptr);
    // webrtcbin has to leave the NULL state before the constructor can create a data channel on
    // it.
    gst_element_set_state(s.pipeline, GST_STATE_PLAYING);
    return s;
}

}  // namespace

RawWebrtcPair::RawWebrtcPair() {
    kelvo::native::ensureGstreamer();
    a_ = makeSide(true);
    b_ = makeSide(false);
    // Connected before any negotiation, so B cannot miss the announcement of A's channel.
    g_signal_connect(
        b_.webrtc, "on-data-channel", cb(+[](GstElement*, GstWebRTCDataChannel* ch, gpointer d) {
            auto* self = static_cast<RawWebrtcPair*>(d);
            g_signal_connect(
                ch, "on-message-data", cb(+[](GstWebRTCDataChannel*, GBytes* b, gpointer d2) {
                    static_cast<std::atomic<quint64>*>(d2)->fetch_add(g_bytes_get_size(b));
                }),
                &self->received_);
            // Set after the message handler is attached, so once connect() has seen this flag,
            // every arriving message is counted.
            self->b_open_ = true;
        }),
        this);
    GstStructure* opts =
        gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
    // The channel must exist before create-offer, or the offer would have no data section to
    // negotiate. The reference stored in a_.channel is dropped by the destructor.
    g_signal_emit_by_name(a_.webrtc, "create-data-channel", "bulk", opts, &a_.channel);
    gst_structure_free(opts);
    g_signal_connect(a_.channel, "on-open", cb(+[](GstWebRTCDataChannel*, gpointer d) {
                         static_cast<std::atomic<bool>*>(d)->store(true);
                     }),
                     &a_open_);
}

RawWebrtcPair::~RawWebrtcPair() {
    for (Side* s : {&a_, &b_}) {
        // Stopping the pipeline comes first, because the callbacks point into this object. B's
        // channel is never stored in its Side, so the check below skips it.
        gst_element_set_state(s->pipeline, GST_STATE_NULL);
        if (s->channel)
            g_object_unref(s->channel);
        gst_object_unref(s->pipeline);
    }
}

// Runs the exchange in the order WebRTC requires: the offer is local on A and remote on B, then
// the answer is local on B and remote on A. Candidates gathered meanwhile stay queued until both
// remote descriptions are in place.
bool RawWebrtcPair::connect(int timeoutMs) {
    GstWebRTCSessionDescription* offer = waitDescription(a_.webrtc, "create-offer", "offer");
    if (!offer)
        return false;
    setDescription(a_.webrtc, "set-local-description", offer);
    setDescription(b_.webrtc, "set-remote-description", offer);
    GstWebRTCSessionDescription* answer = waitDescription(b_.webrtc, "create-answer", "answer");
    if (!answer)
        return false;
    setDescription(b_.webrtc, "set-local-description", answer);
    setDescription(a_.webrtc, "set-remote-description", answer);
    gst_webrtc_session_description_free(offer);
    gst_webrtc_session_description_free(answer);
    // The time limit starts here and covers the candidate loop, not the promise waits above.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end && !(a_open_ && b_open_)) {
        std::vector<std::pair<guint, std::string>> toA, toB;
        {
            // Swapping the lists out keeps the lock short and leaves it free while candidates are
            // added, so gathering callbacks can go on queueing.
            std::lock_guard lock(pending.m);
            toA.swap(pending.toA);
            toB.swap(pending.toB);
        }
        for (auto& [m, c] : toA)
            g_signal_emit_by_name(a_.webrtc, "add-ice-candidate", m, c.c_str());
        for (auto& [m, c] : toB)
            g_signal_emit_by_name(b_.webrtc, "add-ice-candidate", m, c.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return a_open_ && b_open_;
}

bool RawWebrtcPair::transfer(int count, int size, quint64 highWater, int timeoutMs) {
    const QByteArray chunk(size, 'r');
    // The counter is never reset, so the target builds on what has already arrived: two transfers
    // of 1000 messages of 1024 bytes aim for 1024000 and then 2048000. Widening before multiplying
    // keeps large products from overflowing int.
    const quint64 target = received_.load() + quint64(count) * quint64(size);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int sent = 0;
    while (std::chrono::steady_clock::now() < end && received_.load() < target) {
        guint64 buffered = 0;
        g_object_get(a_.channel, "buffered-amount", &buffered, nullptr);
        // The limit is checked before a send, so one message may overshoot it: with highWater 1000
        // and 999 bytes buffered, a 500-byte message still goes out.
        if (sent < count && buffered < highWater) {
            GBytes* b = g_bytes_new(chunk.constData(), gsize(chunk.size()));
            gst_webrtc_data_channel_send_data_full(a_.channel, b, nullptr);
            g_bytes_unref(b);
            ++sent;
        } else {
            // Reached when the buffer is full and also when everything is sent and only the
            // receiver is awaited.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return received_.load() >= target;
}

}  // namespace bench

namespace bench {

namespace {

// The SDP text is allocated by GStreamer and freed here once QString has copied it.
QVariantMap describe(GstWebRTCSessionDescription* d, const char* type) {
    gchar* text = gst_sdp_message_as_text(d->sdp);
    const QVariantMap m{{QStringLiteral("sdp"), QString::fromUtf8(text)},
                        {QStringLiteral("type"), QString::fromLatin1(type)}};
    g_free(text);
    return m;
}

// Returns null if no message could be made from the text; otherwise the new description owns the
// message and the caller frees the description.
GstWebRTCSessionDescription* parse(const QString& sdp, GstWebRTCSDPType type) {
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new_from_text(sdp.toUtf8().constData(), &message);
    return message ? gst_webrtc_session_description_new(type, message) : nullptr;
}

// The counter must outlive the callbacks, since the channel keeps only a bare pointer to it.
void watchReceived(GstWebRTCDataChannel* ch, std::atomic<quint64>* received) {
    g_signal_connect(ch, "on-message-data",
                     cb(+[](GstWebRTCDataChannel*, GBytes* b, gpointer d) {
                         static_cast<std::atomic<quint64>*>(d)->fetch_add(g_bytes_get_size(b));
                     }),
                     received);
}

}  // namespace

RawWebrtcEnd::RawWebrtcEnd(bool offerer, std::function<void(const QVariantMap&)> signal)
    : offerer_(offerer), signal_(std::move(signal)) {
    kelvo::native::ensureGstreamer();
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    kelvo::native::switchOffUpnp(webrtc_);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    // Candidates are handed on at once, on webrtcbin's own thread, so signal_ must cope with calls
    // from there.
    g_signal_connect(webrtc_, "on-ice-candidate",
                     cb(+[](GstElement*, guint mline, gchar* c, gpointer d) {
                         static_cast<RawWebrtcEnd*>(d)->signal_(
                             {{QStringLiteral("candidate"), QString::fromUtf8(c)},
                              {QStringLiteral("mline"), qint64(mline)}});
                     }),
                     this);
    // Only the answerer waits for a channel to be announced; the offerer creates its own in
    // start().
    if (!offerer_) {
        g_signal_connect(
            webrtc_, "on-data-channel",
            cb(+[](GstElement*, GstWebRTCDataChannel* ch, gpointer d) {
                auto* self = static_cast<RawWebrtcEnd*>(d);
                watchReceived(ch, &self->received_);
                {
                    std::lock_guard lock(self->channel_mutex_);
                    // The extra reference keeps the channel alive for send() and is released in
                    // the destructor.
                    self->channel_ = static_cast<GstWebRTCDataChannel*>(g_object_ref(ch));
                }
                // Set last, so that whoever sees open() return true also finds channel_ filled in.
                self->open_ = true;
            }),
            this);
    }
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
}

RawWebrtcEnd::~RawWebrtcEnd() {
    // Stops the callbacks that use this object before its channel and pipeline are released.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    if (channel_)
        g_object_unref(channel_);
    gst_object_unref(pipeline_);
}

void RawWebrtcEnd::start() {
    if (!offerer_)
        return;
    GstStructure* opts =
        gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
    g_signal_emit_by_name(webrtc_, "create-data-channel", "bulk", opts, &channel_);
    gst_structure_free(opts);
    watchReceived(channel_, &received_);
    g_signal_connect(channel_, "on-open", cb(+[](GstWebRTCDataChannel*, gpointer d) {
                         static_cast<std::atomic<bool>*>(d)->store(true);
                     }),
                     &open_);
    GstWebRTCSessionDescription* offer = waitDescription(webrtc_, "create-offer", "offer");
    if (!offer)
        return;
    // This starts candidate gathering, so candidates can reach the peer ahead of the offer itself;
    // the peer's onSignal() holds them until then.
    setDescription(webrtc_, "set-local-description", offer);
    signal_(describe(offer, "offer"));
    gst_webrtc_session_description_free(offer);
}

void RawWebrtcEnd::answerOffer(const QString& sdp) {
    GstWebRTCSessionDescription* offer = parse(sdp, GST_WEBRTC_SDP_TYPE_OFFER);
    if (!offer)
        return;
    setDescription(webrtc_, "set-remote-description", offer);
    gst_webrtc_session_description_free(offer);
    GstWebRTCSessionDescription* answer = waitDescription(webrtc_, "create-answer", "answer");
    if (!answer)
        return;
    setDescription(webrtc_, "set-local-description", answer);
    signal_(describe(answer, "answer"));
    gst_webrtc_session_description_free(answer);
}

void RawWebrtcEnd::addCandidate(guint mline, const QByteArray& candidate) {
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate.constData());
}

// remote_set_ and held_ have no lock, so all calls must come from one thread.
void RawWebrtcEnd::onSignal(const QVariantMap& m) {
    if (m.contains(QStringLiteral("candidate"))) {
        const auto mline = guint(m.value(QStringLiteral("mline")).toLongLong());
        const QByteArray c = m.value(QStringLiteral("candidate")).toString().toUtf8();
        // webrtcbin needs the remote description before it can use a candidate, so early ones are
        // held in arrival order.
        if (remote_set_)
            addCandidate(mline, c);
        else
            held_.emplace_back(mline, c);
        return;
    }
    const QString type = m.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("offer")) {
        answerOffer(m.value(QStringLiteral("sdp")).toString());
    } else if (type == QLatin1String("answer")) {
        GstWebRTCSessionDescription* answer =
            parse(m.value(QStringLiteral("sdp")).toString(), GST_WEBRTC_SDP_TYPE_ANSWER);
        if (!answer)
            return;
        setDescription(webrtc_, "set-remote-description", answer);
        gst_webrtc_session_description_free(answer);
    } else {
        return;
    }
    remote_set_ = true;
    // The exchange empties held_ as it hands the list over, so each held candidate is added once.
    for (auto& [mline, c] : std::exchange(held_, {}))
        addCandidate(mline, c);
}

// Returns when the last message is queued, not when the peer has it, and has no time limit.
// Without a channel it returns at once.
void RawWebrtcEnd::send(int count, int size, quint64 highWater) {
    GstWebRTCDataChannel* channel = nullptr;
    {
        // On the answerer channel_ is filled in from a webrtcbin thread. The pointer is copied
        // under the lock so that the long send loop runs without it.
        std::lock_guard lock(channel_mutex_);
        channel = channel_;
    }
    if (!channel)
        return;
    const QByteArray chunk(size, 'r');
    for (int sent = 0; sent < count;) {
        guint64 buffered = 0;
        g_object_get(channel, "buffered-amount", &buffered, nullptr);
        if (buffered < highWater) {
            GBytes* b = g_bytes_new(chunk.constData(), gsize(chunk.size()));
            gst_webrtc_data_channel_send_data_full(channel, b, nullptr);
            g_bytes_unref(b);
            ++sent;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

}  // namespace bench
