// The DTLS certificate check webrtcbin 1.22 leaves out: it completes a handshake with whatever
// certificate the other end presents. The bridge compares that certificate with the fingerprint
// of the remote description, so a description rewritten on the way fails the connection instead
// of carrying media and data to an end nobody vouched for.
#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "native/media_bridge/peer/dtls_fingerprint.h"
#include "native/media_bridge/peer/peer_connection.h"

namespace kelvo::native {

namespace {

// What the bridges say on the liveness channel when one refused the other's certificate: the
// refusing end repeats its notice until the other end answers (the channel drops rather than
// resends), the other end answers a few times; then each transport goes.
constexpr int kDtlsAnswerCopies = 3;
constexpr qint64 kDtlsNoticeIntervalMs = 10;
// How long a failed end keeps its transport for that exchange at most.
constexpr qint64 kDtlsNoticeDeadlineMs = 3000;

struct DtlsWatch {
    RelayPtr relay;
    PeerConnection* owner;
    quint64 generation;
    std::shared_ptr<DtlsGuard> guard;
};

// Runs on whichever thread reports the transport connected (or on the main thread for a
// transport that was connected before it was watched). The verdict is stored before anything
// else can pass the transport, so nothing it carries is handed on before the check.
void checkTransport(GObject* transport, DtlsWatch* w) {
    if (w->guard->verdict.load() == DtlsGuard::Failed)
        return;
    gchar* pem = nullptr;
    g_object_get(transport, "remote-certificate", &pem, nullptr);
    const QByteArray certificate(pem ? pem : "");
    g_free(pem);
    QList<SdpFingerprint> expected;
    {
        std::lock_guard lock(w->guard->mutex);
        expected = w->guard->expected;
    }
    QString detail;
    if (checkCertificate(certificate, expected, &detail) == FingerprintVerdict::Match) {
        int unchecked = DtlsGuard::Unchecked;
        w->guard->verdict.compare_exchange_strong(unchecked, DtlsGuard::Passed);
        return;
    }
    if (w->guard->verdict.exchange(DtlsGuard::Failed) == DtlsGuard::Failed)
        return;
    w->relay->post(
        [o = w->owner, g = w->generation, detail] { o->onDtlsMismatch(g, detail, true); });
}

bool isConnected(GObject* transport) {
    GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
    g_object_get(transport, "state", &state, nullptr);
    return state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED;
}

void onDtlsState(GObject* transport, GParamSpec*, gpointer data) {
    if (isConnected(transport))
        checkTransport(transport, static_cast<DtlsWatch*>(data));
}

// The DTLS transport an engine object names in its "transport" property (a new reference).
GObject* transportOf(gpointer object) {
    if (!object || !g_object_class_find_property(G_OBJECT_GET_CLASS(object), "transport"))
        return nullptr;
    GObject* transport = nullptr;
    g_object_get(object, "transport", &transport, nullptr);
    if (transport && !GST_IS_WEBRTC_DTLS_TRANSPORT(transport)) {
        g_object_unref(transport);
        return nullptr;
    }
    return transport;
}

}  // namespace

void PeerConnection::watchDtlsTransports() {
    if (!webrtc_ || !dtls_ || dtls_failed_)
        return;
    std::vector<GObject*> transports;
    GObject* sctp = nullptr;
    g_object_get(webrtc_, "sctp-transport", &sctp, nullptr);
    if (sctp) {
        if (GObject* t = transportOf(sctp))
            transports.push_back(t);
        g_object_unref(sctp);
    }
    GArray* list = nullptr;
    g_signal_emit_by_name(webrtc_, "get-transceivers", &list);
    for (guint i = 0; list && i < list->len; ++i) {
        auto* transceiver = g_array_index(list, GstWebRTCRTPTransceiver*, i);
        for (const char* end : {"sender", "receiver"}) {
            GObject* side = nullptr;
            g_object_get(transceiver, end, &side, nullptr);
            if (GObject* t = transportOf(side))
                transports.push_back(t);
            if (side)
                g_object_unref(side);
        }
    }
    if (list)
        g_array_unref(list);
    for (GObject* transport : transports) {
        auto* watch = static_cast<DtlsWatch*>(g_object_get_data(transport, "kelvo-dtls-watch"));
        if (!watch) {
            watch = new DtlsWatch{relay_, this, generation_, dtls_};
            g_object_set_data_full(transport, "kelvo-dtls-watch", watch,
                                   [](gpointer p) { delete static_cast<DtlsWatch*>(p); });
            g_signal_connect(transport, "notify::state", G_CALLBACK(onDtlsState), watch);
        }
        if (isConnected(transport))
            checkTransport(transport, watch);
        g_object_unref(transport);
    }
}

bool PeerConnection::dtlsAllows() {
    if (dtls_failed_)
        return false;
    if (!dtls_ || dtls_->verdict.load() == DtlsGuard::Passed)
        return true;
    if (dtls_->verdict.load() == DtlsGuard::Unchecked)
        watchDtlsTransports();
    return dtls_->verdict.load() != DtlsGuard::Failed;
}

void PeerConnection::onDtlsMismatch(quint64 generation, const QString& detail, bool tellPeer) {
    if (generation != generation_ || closed_ || dtls_failed_)
        return;
    dtls_failed_ = true;
    if (dtls_)
        dtls_->verdict.store(DtlsGuard::Failed);
    dtls_failed_at_ms_ = clock_.uptimeMs();
    log(QStringLiteral("DTLS: %1; the connection is failed").arg(detail));
    // Nothing more goes out to this peer: the senders stop taking frames at once, and App's
    // channels end as they would on a closed transport (none of them carried a message past
    // the check, nor was reported open).
    releaseSenders();
    for (auto& record : channels_) {
        if (record->engine() && record->delegateAttached)
            for (const char* s : {"closing", "closed"})
                record->post({{QStringLiteral("event"), QStringLiteral("dataChannelStateChanged")},
                              {QStringLiteral("id"), record->streamId()},
                              {QStringLiteral("state"), QString::fromLatin1(s)}});
        record->dropEngine();
    }
    // The other end completed its handshake and would only find out from the liveness watch,
    // so the two bridges settle it over the channel they share: the refusing end repeats its
    // notice until the other end answers, the other end answers a few times. Each end's App
    // hears of the failure once its peer's bridge has (or is about to have) it.
    dtls_notice_ = QByteArray(tellPeer ? kDtlsRefusedNotice : kDtlsRefusedAnswer);
    dtls_waiting_answer_ = tellPeer;
    dtls_notices_sent_ = 0;
    dtls_notice_timer_ = clock_.repeating(kDtlsNoticeIntervalMs, [this] { sendDtlsNotice(); });
    sendDtlsNotice();
}

bool PeerConnection::onDtlsNotice(quint64 generation, const QString& text) {
    const bool refused = text == QLatin1String(kDtlsRefusedNotice);
    if (!refused && text != QLatin1String(kDtlsRefusedAnswer))
        return false;
    if (generation != generation_)
        return true;
    if (!dtls_failed_) {
        if (refused && !closed_)
            onDtlsMismatch(generation,
                           QStringLiteral("the peer's bridge found that this side's certificate "
                                          "does not match the fingerprint it was given"),
                           false);
        return true;
    }
    // Our own refusal is answered (or crossed the peer's own refusal): the peer knows.
    if (dtls_waiting_answer_) {
        dtls_waiting_answer_ = false;
        log(QStringLiteral("DTLS: the peer's bridge took the refusal"));
        finishDtlsFailure();
    }
    return true;
}

void PeerConnection::sendDtlsNotice() {
    if (!webrtc_) {
        dtls_notice_timer_.cancel();
        return;
    }
    GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    if (keepalive_)
        g_object_get(keepalive_, "ready-state", &s, nullptr);
    if (s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
        gst_webrtc_data_channel_send_string_full(keepalive_, dtls_notice_.constData(), nullptr);
        ++dtls_notices_sent_;
        if (!dtls_waiting_answer_)
            reportDtlsFailure();
    }
    const bool answered = !dtls_waiting_answer_ && dtls_notices_sent_ >= kDtlsAnswerCopies;
    if (answered || clock_.uptimeMs() - dtls_failed_at_ms_ >= kDtlsNoticeDeadlineMs) {
        if (dtls_waiting_answer_)
            log(QStringLiteral("DTLS: the peer's bridge did not answer the refusal"));
        finishDtlsFailure();
    }
}

void PeerConnection::finishDtlsFailure() {
    dtls_notice_timer_.cancel();
    teardownEngine();
    reportDtlsFailure();
}

void PeerConnection::reportDtlsFailure() {
    if (dtls_reported_ || closed_)
        return;
    dtls_reported_ = true;
    failPending(QStringLiteral("The connection's DTLS certificate did not match its fingerprint"));
    post({{QStringLiteral("event"), QStringLiteral("iceConnectionState")},
          {QStringLiteral("state"), QStringLiteral("failed")}});
    reported_connection_ = QStringLiteral("failed");
    post({{QStringLiteral("event"), QStringLiteral("peerConnectionState")},
          {QStringLiteral("state"), QStringLiteral("failed")},
          {QStringLiteral("reason"), QString::fromLatin1(kDtlsFingerprintMismatch)}});
}

}  // namespace kelvo::native
